// Firmware work on one enclosure, for either front end: the busy guard that keeps firmware
// actions from overlapping, the image loaded for them, the enclosure being worked on, and
// the upgrade and direct programming run on it. Around the flash work it holds off shutdown
// and sleep, keeps a copy of the flash before writing (where asked) and records each attempt
// in the history.
//
// While an action holds the guard, a second one started from the front end's message pump
// returns at once. While flash work runs, Target() names its enclosure: a detection run
// keeps that enclosure unprobed and the monitor leaves it alone.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include <string>
#include <vector>

#include "application/flash_records.h"
#include "controller/enclosure_commands.h"
#include "device/enclosure.h"
#include "device/progress.h"
#include "device/reporter.h"
#include "device/result.h"
#include "firmware/firmware_image.h"
#include "firmware/flash_procedures.h"
#include "platform/inhibitor.h"

namespace caspira {

class FirmwareJob {
 public:
  FirmwareJob(EnclosureCommands& commands, const EnclosureRegistry& registry)
      : commands_(commands), registry_(registry) {}

  // Holds the busy guard for one firmware action and releases it (and the target) on every
  // way out.
  class Action {
   public:
    explicit Action(FirmwareJob& job) : job_(&job) { job.busy_ = true; }
    Action(Action&& other) noexcept : job_(std::exchange(other.job_, nullptr)) {}
    Action& operator=(Action&&) = delete;
    Action(const Action&) = delete;
    Action& operator=(const Action&) = delete;
    ~Action() {
      if (job_ == nullptr) return;
      job_->busy_ = false;
      job_->target_.reset();
    }

   private:
    FirmwareJob* job_;
  };

  // The guard, or nothing while another action holds it.
  std::optional<Action> Begin();
  bool Busy() const { return busy_; }

  LoadedFirmware& Firmware() { return firmware_; }
  const LoadedFirmware& Firmware() const { return firmware_; }

  // The enclosure flash work is aimed at, while it runs.
  const std::optional<EnclosureDescription>& Target() const { return target_; }

  // What the job keeps of each write (a copy of the flash before it, when `backups` is set;
  // the history), and what holds off shutdown and sleep meanwhile. Either may be left out.
  void SetRecords(FlashRecords* records, bool backups) {
    records_ = records;
    backups_ = backups;
  }
  void SetInhibitor(Inhibitor* inhibitor) { inhibitor_ = inhibitor; }
  // Asked, once the image passed its checks and the enclosure is known, before anything is
  // sent: `how` says what will be written. False: nothing is sent (Declined). Unset: not asked.
  using Confirmation = std::function<bool(const EnclosureDescription& target, const std::string& how)>;
  void SetConfirmation(Confirmation confirm) { confirm_ = std::move(confirm); }

  // How an upgrade is to run: the procedure, recovery of an incomplete flash, and how the user
  // names the enclosure (for the history and the advice on a flash left incomplete).
  struct UpgradeRequest {
    UpgradeMethod method = UpgradeMethod::Full;
    bool recover = false;
    std::string device;
  };

  // Within an action: the upgrade of the enclosure at `position` in the registry (the device
  // selector's position); "Start Upgrade" by default. The error's kind says how it failed
  // (see RunUpgrade; NoUpgradeMode also when there is no such enclosure).
  Status Upgrade(std::int32_t position, Reporter& reporter, Progress& progress);
  Status Upgrade(std::int32_t position, const UpgradeRequest& request, Reporter& reporter,
                 Progress& progress);
  // Within an action: direct programming of the enclosure at `position` from `startOffset`.
  Status DirectProgram(std::int32_t position, std::uint32_t startOffset, Reporter& reporter,
                       Progress& progress, const std::string& device = {});

  // Within an action: a copy of the whole flash of the enclosure at `position`.
  Result<std::vector<std::uint8_t>> ReadFlash(std::int32_t position, Reporter& reporter, Progress& progress);

  // What the last upgrade did to the flash, and the copy it kept before writing.
  const FlashWriteReport& LastReport() const { return report_; }
  const std::string& LastBackup() const { return backup_; }
  // Why the last flash work ran without holding off shutdown and sleep; empty when it held
  // them off (or was not asked to).
  const std::string& InhibitProblem() const { return inhibitProblem_; }
  // Why the last attempt could not be added to the history; empty when it was.
  const std::string& HistoryProblem() const { return historyProblem_; }

 private:
  // The enclosure at `position`, or the failure to report: none at all, or none there.
  Result<EnclosureDescription> Resolve(std::int32_t position) const;

  // Holds off shutdown and sleep while it lives, and records the attempt in the history when
  // it ends.
  class Work;

  EnclosureCommands& commands_;
  const EnclosureRegistry& registry_;
  LoadedFirmware firmware_;
  bool busy_ = false;
  std::optional<EnclosureDescription> target_;
  Confirmation confirm_;
  FlashRecords* records_ = nullptr;
  bool backups_ = false;
  Inhibitor* inhibitor_ = nullptr;
  FlashWriteReport report_;
  std::string backup_;
  std::string inhibitProblem_;
  std::string historyProblem_;
};

// The question before a write, naming the enclosure (as the user knows it, its model, serial
// and firmware) and the image (file, size, SHA-256), and `how` it will be written.
Message FirmwareWriteQuestion(const std::string& device, const EnclosureDescription& target,
                              const LoadedFirmware& firmware, const std::string& how);

// What each procedure writes, in the question's words.
inline constexpr const char* kWritesWholeFlash = "The whole flash is erased and written.";
inline constexpr const char* kWritesChangedSectors =
    "Only the sectors that differ from the image are written.";
inline constexpr const char* kWritesRecovery =
    "The flash reads as left incomplete: the sectors that differ are written without the usual checks.";

}  // namespace caspira
