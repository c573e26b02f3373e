#include "raid/poll_cycle.h"

#include <algorithm>

#include "raid/raid_status_record.h"

namespace caspira {

PollResult PollDeviceRecords(AppState& s, const PollHooks& hooks) {
  PollResult result;
  for (int d = 0; d < kShownDevices; ++d) {
    const auto slot = static_cast<std::size_t>(d);
    if (s.DeviceCount <= d || !hooks.enabled(slot) || s.IsUpgradeTarget(slot)) continue;
    s.CurrentSlot = d;
    std::uint8_t& failures = s.PollFailures[slot];
    // A device that failed its last read rests for one cycle, so a dead device costs a
    // read (and its timeout) only every other cycle.
    if (failures % 2 == 1) {
      ++failures;
      continue;
    }
    std::unique_ptr<DriveLock> held = hooks.hold ? hooks.hold(slot) : nullptr;
    if (hooks.hold && !held) {
      result.held = true;
      continue;
    }
    Sector record{};
    const bool read = hooks.readRecord(record);
    // What the hooks run (a program per event, a window's redraw) must not keep others out.
    held.reset();
    if (read) {
      // A failed read keeps the last good copy: the panel goes on showing it.
      s.StatusRecords[slot] = record;
      s.RecordRead[slot] = true;
      s.ViewData = &s.StatusRecords[slot];
      result.answeredMask = static_cast<std::uint8_t>(result.answeredMask | (1u << d));
      if (hooks.answered) hooks.answered(slot);
      failures = 0;
    } else if (++failures > kPollFailureLimit) {
      if (hooks.dropped) hooks.dropped(slot);
      failures = 0;
    }
  }
  result.retrying = std::any_of(s.PollFailures.begin(), s.PollFailures.end(), [](std::uint8_t failures) {
    return failures >= 1 && failures <= kPollFailureLimit;
  });
  return result;
}

StatusPanelUpdate PresentSlotStatus(AppState& s, std::size_t slot, bool force) {
  s.ViewData = &s.StatusRecords[slot];
  PresentStatusInput input;
  input.firmwareRevisionText = s.FirmwareRevisionText;
  input.autoScanSupported = s.AutoScanSupported;
  input.lastPercent = s.EventStates[slot].lastPercent;
  input.force = force;
  input.pendingSettings = s.PendingSettings[slot];
  input.settingsCooldown = s.SettingsCooldown[slot];
  input.state = s.Presentation;
  StatusPanelUpdate update = PresentRaidStatus(DecodeRaidStatusRecord(*s.ViewData), input);
  s.Presentation = update.state;
  // A page drawn before any record was read (the user chose a tab before the first poll)
  // shows an empty record. The start-up state ends only once the recorder has had a cycle
  // with records (each poll records before it draws), or the log would lose its start line
  // and report every disk as newly initialized.
  const bool recorded = std::any_of(s.RecordRead.begin(), s.RecordRead.end(), [](bool read) { return read; });
  if (update.clearFirstStatusPending && recorded) s.FirstStatusPending = false;
  return update;
}

}  // namespace caspira
