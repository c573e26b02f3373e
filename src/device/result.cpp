/*
 * Names error kinds, maps how a request ended to an error kind, and builds the Error for a request
 * that did not succeed. RequestError takes its kind from KindOf, keeps the outcome as the cause
 * and adds a box only for a NoMemory outcome.
 */
#include "device/result.h"

namespace caspira {

const char* ErrorKindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NoDevice: return "no-device";
    case ErrorKind::InvalidDrive: return "invalid-drive";
    case ErrorKind::NoUpgradeTarget: return "no-upgrade-target";
    case ErrorKind::InUse: return "in-use";
    case ErrorKind::Busy: return "busy";
    case ErrorKind::NotSent: return "not-sent";
    case ErrorKind::Refused: return "refused";
    case ErrorKind::Transport: return "transport";
    case ErrorKind::Os: return "os";
    case ErrorKind::NoMemory: return "no-memory";
    case ErrorKind::NotAnswering: return "not-answering";
    case ErrorKind::NoUpgradeMode: return "no-upgrade-mode";
    case ErrorKind::RecordUnreadable: return "record-unreadable";
    case ErrorKind::NoImage: return "no-image";
    case ErrorKind::ShortImage: return "short-image";
    case ErrorKind::VersionMismatch: return "version-mismatch";
    case ErrorKind::DeviceBusy: return "device-busy";
    case ErrorKind::FlashFailed: return "flash-failed";
    case ErrorKind::VerifyFailed: return "verify-failed";
    case ErrorKind::IncompleteFlash: return "incomplete-flash";
    case ErrorKind::BackupFailed: return "backup-failed";
    case ErrorKind::Declined: return "declined";
  }
  // Reached only for a value outside the listed kinds, which is named "failed".
  return "failed";
}

ErrorKind KindOf(const RequestOutcome& outcome) {
  switch (outcome.category) {
    case RequestCategory::Good:
    // Good shares Refused with DeviceStatus; the mapping is meant for outcomes that did not
    // succeed.
    case RequestCategory::DeviceStatus: return ErrorKind::Refused;
    case RequestCategory::TransportError: return ErrorKind::Transport;
    case RequestCategory::OsError: return ErrorKind::Os;
    case RequestCategory::NoMemory: return ErrorKind::NoMemory;
    case RequestCategory::NotSent: return ErrorKind::NotSent;
  }
  // A category outside the listed ones also counts as refused.
  return ErrorKind::Refused;
}

Error RequestError(const RequestOutcome& outcome, std::string text) {
  // The boxes start empty; only the memory case below adds one.
  Error error{KindOf(outcome), std::move(text), {}, outcome};
  // Without a request block nothing was sent; the system says so in a box of its own.
  if (outcome.category == RequestCategory::NoMemory)
    error.messages.push_back(SystemMessage(kRequestMemoryMessage));
  return error;
}

}  // namespace caspira
