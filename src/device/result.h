// One error type for device work and the procedures built on it.
//
// An operation returns a Result: its value, or an Error that says what kind of failure it
// was, in the system's own words (the text status panel 4 shows, byte for byte), with the
// boxes the system raises for it and the request outcome that caused it. Front ends decide
// from the kind (an exit code, a JSON outcome) and show the words; nothing decides from the
// words.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "device/transport.h"
#include "platform/dialogs.h"

namespace caspira {

enum class ErrorKind : std::uint8_t {
  NoDevice,          // no enclosure was found at all
  InvalidDrive,      // the enclosure named cannot be opened: gone, or another disk now
  NoUpgradeTarget,   // flash work with no enclosure to work on
  InUse,             // another Caspira program is at work on the enclosure
  Busy,              // this program is already at such work (one flash operation at a time)
  NotSent,           // the program's own request could not be sent (a buffer short of its steps)
  Refused,           // the device answered with an error (CHECK CONDITION, an aborted ATA command)
  Transport,         // the bus, adapter or driver lost the request
  Os,                // the operating system refused the request (see cause->osError)
  NoMemory,          // a request block could not be obtained
  NotAnswering,      // the enclosure's status record could not be read
  NoUpgradeMode,     // the controller did not enter upgrade mode
  RecordUnreadable,  // the record checked before an upgrade could not be read
  NoImage,           // no firmware image is loaded
  ShortImage,        // the image does not cover the flash
  VersionMismatch,   // the image's configuration version is not the device's
  DeviceBusy,        // the enclosure rebuilds or scans
  FlashFailed,       // an erase, program or read of the flash failed
  VerifyFailed,      // the flash read back differs from the image
  IncompleteFlash,   // the device's record area reads erased: an earlier write did not finish
  BackupFailed,      // the flash read before writing could not be kept; nothing was written
  Declined,          // the user said no to the write; nothing was sent
};

struct Error {
  ErrorKind kind = ErrorKind::Refused;
  std::string text;                     // the system's words for status panel 4; may be empty
  std::vector<Message> messages;        // the boxes the system raises for it, in order
  std::optional<RequestOutcome> cause;  // the request that failed, when one did

  // The same failure seen from a procedure: another kind, the words and boxes kept.
  Error As(ErrorKind procedureKind) const {
    Error e = *this;
    e.kind = procedureKind;
    return e;
  }
};

// The kind's name in files and machine-readable output: "no-device", "in-use", ...
const char* ErrorKindName(ErrorKind kind);

// The kind of a request that did not succeed, from how it ended.
ErrorKind KindOf(const RequestOutcome& outcome);
// An Error for a request that did not succeed, with the words to show for it.
Error RequestError(const RequestOutcome& outcome, std::string text);

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}      // NOLINT: a value converts
  Result(Error error) : value_(std::move(error)) {}  // NOLINT: so does an error

  bool ok() const { return value_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(value_); }
  const T& value() const { return std::get<0>(value_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  const Error& error() const { return std::get<1>(value_); }

 private:
  std::variant<T, Error> value_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: an error converts

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

// `first`, unless `then` (a step that runs whatever `first` gave, such as closing an access)
// failed too: its words are the last the user saw, so they stand, under `first`'s kind.
inline Status Then(Status first, Status then) {
  if (then.ok()) return first;
  if (first.ok()) return then;
  Error e = then.error();
  e.kind = first.error().kind;
  if (first.error().cause) e.cause = first.error().cause;
  std::vector<Message> messages = first.error().messages;
  messages.insert(messages.end(), e.messages.begin(), e.messages.end());
  e.messages = std::move(messages);
  return e;
}

}  // namespace caspira
