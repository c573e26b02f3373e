#include "application/monitor_cycle.h"

#include <algorithm>
#include <vector>

#include "controller/controller_models.h"
#include "device/device_info.h"

namespace caspira {

MonitorCycle::MonitorCycle(EnclosureCommands& commands, const EnclosureRegistry& registry,
                           EventRecorder& recorder, std::size_t watched)
    : commands_(commands),
      registry_(registry),
      recorder_(recorder),
      watched_(std::min<std::size_t>(watched, kMaxDeviceSlots)),
      flashSize_(DefaultFlashGeometry().flashSize) {}

std::size_t MonitorCycle::Watched() const {
  return std::min(registry_.Count(), watched_);
}

bool MonitorCycle::AutoScanSupportedOf(std::size_t slot) const {
  const auto enclosure = registry_.At(slot);
  return enclosure && AutoScanSupportedFor(FirmwareRevisionOf(enclosure->info));
}

PollResult MonitorCycle::Poll(const PollHooks& hooks, const std::optional<EnclosureDescription>& upgrading) {
  PollResult result;
  const std::optional<std::size_t> upgraded = upgrading ? registry_.Find(*upgrading) : std::nullopt;
  for (std::size_t slot = 0; slot < Watched(); ++slot) {
    if ((hooks.enabled && !hooks.enabled(slot)) || upgraded == slot) continue;
    result.lastVisited = slot;
    WatchedEnclosure& watch = watches_[slot];
    std::uint8_t& failures = watch.pollFailures;
    // A device that failed its last read rests for one cycle, so a dead device costs a
    // read (and its timeout) only every other cycle.
    if (failures % 2 == 1) {
      ++failures;
      continue;
    }
    const EnclosureDescription enclosure = *registry_.At(slot);
    // Not between the steps of another program's firmware work: the enclosure is left alone
    // this cycle, and no failure is counted.
    std::unique_ptr<DriveLock> held =
        commands_.Hold(enclosure, DriveLockMode::Shared, std::chrono::milliseconds(0));
    if (!held) {
      result.held = true;
      continue;
    }
    Sector record{};
    Status read = commands_.ReadStatusRecord(enclosure, record, flashSize_);
    // What the hooks run (a program per event, a window's redraw) must not keep others out.
    held.reset();
    if (read) {
      // A failed read keeps the last good copy: the panel goes on showing it.
      watch.record = record;
      watch.recordRead = true;
      result.answeredMask |= 1u << slot;
      if (hooks.answered) hooks.answered(slot);
      failures = 0;
      continue;
    }
    if (hooks.failed) hooks.failed(slot, read.error());
    if (++failures > kPollFailureLimit) {
      if (hooks.dropped) hooks.dropped(slot);
      failures = 0;
    }
  }
  result.retrying = std::any_of(watches_.begin(), watches_.end(), [](const WatchedEnclosure& watch) {
    return watch.pollFailures >= 1 && watch.pollFailures <= kPollFailureLimit;
  });
  return result;
}

void MonitorCycle::Record(const PollResult& result) {
  static const Sector kNoInfo{};
  std::vector<RecordedEnclosure> enclosures;
  for (std::size_t slot = 0; slot < Watched(); ++slot) {
    const unsigned disk = SlotDisk(registry_.DeviceSlots[slot]);
    const Sector& info =
        disk < registry_.DriveSectorBuffers.size() ? registry_.DriveSectorBuffers[disk] : kNoInfo;
    enclosures.push_back(RecordedEnclosure{watches_[slot].record, info, watches_[slot].events,
                                           (result.answeredMask >> slot & 1u) != 0});
  }
  const double seconds = recorder_.NowSeconds();
  for (std::size_t slot = 0; slot < Watched(); ++slot)
    if ((result.answeredMask >> slot & 1u) != 0)
      watches_[slot].progress.Observe(seconds, View(slot).activity);
  recorder_.RecordEvents(enclosures, startupPending_, AutoScanSupportedOf(shown_));
  // A stop request counts only in the cycle right after it was sent.
  for (WatchedEnclosure& watch : watches_) watch.events.stopRequested = false;
}

RaidStatusView MonitorCycle::View(std::size_t slot) const {
  const WatchedEnclosure& watch = watches_.at(slot);
  return ViewOfRecord(DecodeRaidStatusRecord(watch.record), AutoScanSupportedOf(slot),
                      watch.events.lastPercent);
}

RaidStatusView MonitorCycle::Present(std::size_t slot) {
  RaidStatusView view = View(slot);
  // A page shown before any record was read (a tab chosen before the first poll) shows an
  // empty record. The start-up state ends only once the recorder has had a cycle with
  // records (each cycle records before its page is shown), or the log would lose its start
  // line and report every disk as newly initialized.
  const bool recorded = std::any_of(watches_.begin(), watches_.end(),
                                    [](const WatchedEnclosure& watch) { return watch.recordRead; });
  if (view.whole && recorded) startupPending_ = false;
  return view;
}

void MonitorCycle::ResetFailures() {
  for (WatchedEnclosure& watch : watches_) watch.pollFailures = 0;
}

Status MonitorCycle::WriteSettings(std::size_t slot, const SettingsChoice& choice,
                                   const std::function<void()>& sending) {
  const auto enclosure = registry_.At(slot);
  if (!enclosure) return registry_.Count() == 0 ? NoDeviceError() : InvalidDriveError();
  Status written = commands_.WriteSettings(*enclosure, choice.buzzerMute, choice.autoScan, sending);
  // Once the write was tried, the device may report its old settings for a while.
  if (written || written.error().cause) watches_[slot].settingsCooldown = kSettingsCooldownSeconds;
  return written;
}

Status MonitorCycle::SendScan(std::size_t slot, const ScanRequest& request,
                              const std::function<void()>& sending) {
  const auto enclosure = registry_.At(slot);
  if (!enclosure) return registry_.Count() == 0 ? NoDeviceError() : InvalidDriveError();
  Status sent = commands_.SendScan(*enclosure, request, sending);
  if (sent || sent.error().cause) watches_[slot].settingsCooldown = kSettingsCooldownSeconds;
  if (sent && !request.start) watches_[slot].events.stopRequested = true;
  return sent;
}

void MonitorCycle::TickCooldowns() {
  for (WatchedEnclosure& watch : watches_)
    if (watch.settingsCooldown != 0) --watch.settingsCooldown;
}

}  // namespace caspira
