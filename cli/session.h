// One run's view of the enclosures: detection as the window does it, the enclosures found
// with their names on this host, and the vendor command set aimed at them.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/context.h"
#include "controller/command_set.h"
#include "device/discovery.h"
#include "platform/dialogs.h"
#include "platform/random.h"
#include "shell/app_state.h"

namespace caspira::cli {

// How the host names physical drive N: kernel name ("sdb") and SCSI generic node ("sg1",
// empty where there is none).
struct DriveName {
  std::string kernelName;
  std::string genericNode;
};

// One enclosure found by detection.
struct EnclosureInfo {
  std::size_t slot = 0;  // its place in the slot table
  unsigned drive = 0;    // physical drive number
  std::string name;      // kernel name
  std::string genericNode;
  std::vector<std::string> paths;  // "vendor-scsi", "sector", "ata"
  std::string frameLayout;         // vendor path only: "one-prefix" or "two-prefix"
  std::string model;               // Latin-1 as the device reports it
  std::string revision;
  std::string serial;
  std::vector<std::string> volumes;
  bool autoScanSupported = false;
};

struct SkippedDisk {
  std::string name;
  std::string reason;  // "not an enclosure", "no access", "in use"
  // Why, when there is more to say: what to do about missing access (the same for every disk
  // without it), or this disk's own story (`ownDetail`).
  std::string detail;
  bool ownDetail = false;
};

// The dialogs of the core's procedures, on a terminal or in a script: boxes are printed on
// the error output (and kept), questions are answered by --yes, by the user on a terminal,
// or refused.
class CliDialogs final : public Dialogs {
 public:
  explicit CliDialogs(Environment& env) : env_(env) {}

  void ShowMessage(const Message& message) override;
  bool AskYesNo(const Message& message) override;
  std::vector<std::string> OpenFiles(const FileDialogOptions&) override { return {}; }
  std::string SaveFile(const FileDialogOptions&) override { return {}; }

  // --yes: every question is answered Yes.
  void AssumeYes(bool yes) { assumeYes_ = yes; }
  // Boxes are kept but not printed (the caller prints them its own way).
  void SetQuiet(bool quiet) { quiet_ = quiet; }
  const std::vector<Message>& Shown() const { return shown_; }
  // Whether the last question went unasked because nobody could answer it.
  bool Unanswerable() const { return unanswerable_; }

 private:
  Environment& env_;
  bool assumeYes_ = false;
  bool quiet_ = false;
  bool unanswerable_ = false;
  std::vector<Message> shown_;
};

class Session {
 public:
  Session(Environment& env, DeviceHost& host, std::function<DriveName(unsigned)> names);

  // A detection run over the volumes and disks present now, adopted as the window adopts
  // it. The device of slot 0 is the one shown, as on the window's first page.
  void Detect();
  // Counts the volumes and disks again; true when the counts differ from the last ones.
  bool CountsChanged();

  AppState& state() { return state_; }
  VendorCommandSet& commands() { return commands_; }
  CliDialogs& dialogs() { return dialogs_; }
  DeviceHost& host() { return host_; }
  const Transport& transport() const { return transport_; }

  std::size_t DeviceCount() const;
  EnclosureInfo Info(std::size_t slot) const;
  std::vector<EnclosureInfo> Enclosures() const;
  std::vector<SkippedDisk> Skipped();
  // Disks the last detection did not probe because another Caspira program kept them.
  const std::vector<unsigned>& InUseDisks() const { return inUseDisks_; }
  // The names of those that are not among the enclosures found (known from a run before).
  std::vector<std::string> UnprobedInUse() const;
  // Disks whose stored sectors look like an enclosure's but whose controller did not answer
  // (a copy of an enclosure's sectors): never enclosures.
  const std::vector<unsigned>& UnconfirmedDisks() const { return unconfirmedDisks_; }

  // The slot of DEVICE: a kernel name, a /dev path (disk or generic node) or the
  // enclosure's serial number. Throws CliFailure: no enclosure at all, no such one, a disk
  // that only looks like one, or a serial that more than one enclosure reports.
  std::size_t Resolve(const std::string& device) const;

  // The status record of the device in `slot`; false when it did not answer, or when another
  // Caspira program keeps it (InUse() then says so).
  bool ReadRecord(std::size_t slot, Sector& record);
  // The last device operation was not sent: another Caspira program keeps the device.
  bool InUse() const;
  // The last status text of a device operation ("Read Error for LBA = 33 ..."), if any.
  const std::string& LastStatus() const { return lastStatus_; }
  void SetStatus(const std::string& text) { lastStatus_ = text; }
  void ClearStatus() { lastStatus_.clear(); }
  // Called once per step of a flash operation (the window processes its messages there).
  void SetPump(std::function<void()> pump) { pump_ = std::move(pump); }

 private:
  Environment& env_;
  DeviceHost& host_;
  std::function<DriveName(unsigned)> names_;
  Transport transport_;
  AppState state_;
  StdRandom random_;
  CliDialogs dialogs_;
  std::string lastStatus_;
  std::function<void()> pump_;
  VendorCommandSet commands_;
  DetectionTables tables_;
  std::vector<std::string> letters_;
  std::vector<unsigned> inUseDisks_;
  std::vector<unsigned> unconfirmedDisks_;
};

}  // namespace caspira::cli
