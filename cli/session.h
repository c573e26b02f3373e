// One run's view of the enclosures: detection as the window does it, the enclosures found
// with their names on this host, the command set and the firmware job.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "application/enclosures.h"
#include "application/firmware_job.h"
#include "cli/context.h"
#include "controller/enclosure_commands.h"
#include "device/discovery.h"
#include "device/reporter.h"
#include "device/result.h"
#include "platform/dialogs.h"
#include "platform/random.h"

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

  // A detection run over the volumes and disks present now, adopted as the window adopts it.
  void Detect();
  // Counts the volumes and disks again; true when the counts differ from the last ones.
  bool CountsChanged();

  const EnclosureRegistry& registry() const { return enclosures_.registry(); }
  EnclosureCommands& commands() { return commands_; }
  FirmwareJob& job() { return job_; }
  CliDialogs& dialogs() { return dialogs_; }
  // Status texts go to LastStatus(), boxes to the dialogs.
  Reporter& reporter() { return reporter_; }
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

  // The status record of the enclosure in `slot`, waiting half a second for another
  // program's command to it; the error when it did not answer or another program keeps it.
  Result<Sector> ReadRecord(std::size_t slot);
  // The last status text a device operation reported ("Read Error for LBA = 33 ..."), if any.
  const std::string& LastStatus() const { return lastStatus_; }
  void ClearStatus() { lastStatus_.clear(); }

 private:
  Environment& env_;
  DeviceHost& host_;
  std::function<DriveName(unsigned)> names_;
  Transport transport_;
  StdRandom random_;
  CliDialogs dialogs_;
  std::string lastStatus_;
  Reporter reporter_;
  caspira::Enclosures enclosures_;
  EnclosureCommands commands_;
  FirmwareJob job_;
  std::vector<unsigned> inUseDisks_;
  std::vector<unsigned> unconfirmedDisks_;
};

}  // namespace caspira::cli
