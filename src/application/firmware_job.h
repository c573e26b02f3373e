// Firmware work on one enclosure, for either front end: the busy guard that keeps firmware
// actions from overlapping, the image loaded for them, the enclosure being worked on, and
// the upgrade and direct programming run on it.
//
// While an action holds the guard, a second one started from the front end's message pump
// returns at once. While flash work runs, Target() names its enclosure: a detection run
// keeps that enclosure unprobed and the monitor leaves it alone.
#pragma once

#include <cstdint>
#include <optional>

#include "controller/enclosure_commands.h"
#include "device/enclosure.h"
#include "device/progress.h"
#include "device/reporter.h"
#include "device/result.h"
#include "firmware/firmware_image.h"
#include "firmware/flash_procedures.h"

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

  // Within an action: "Start Upgrade" on the enclosure at `position` in the registry (the
  // device selector's position). The error's kind says how it failed (see RunFirmwareUpgrade;
  // NoUpgradeMode also when there is no such enclosure).
  Status Upgrade(std::int32_t position, Reporter& reporter, Progress& progress);
  // Within an action: direct programming of the enclosure at `position` from `startOffset`.
  Status DirectProgram(std::int32_t position, std::uint32_t startOffset, Reporter& reporter,
                       Progress& progress);

 private:
  // The enclosure at `position`, or the failure to report: none at all, or none there.
  Result<EnclosureDescription> Resolve(std::int32_t position) const;

  EnclosureCommands& commands_;
  const EnclosureRegistry& registry_;
  LoadedFirmware firmware_;
  bool busy_ = false;
  std::optional<EnclosureDescription> target_;
};

}  // namespace caspira
