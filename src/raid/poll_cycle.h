// One poll cycle over the enclosures being watched, and the RAID panel of one of them.
//
// Both front ends watch devices the same way: the window on its polling timer, caspira-cli
// monitor in its loop. Reading each record, resting a device that failed and dropping one
// that keeps failing are decided here, so the two cannot drift apart; what a front end does
// with an answered or dropped device (a tab shown, a check box cleared, a journal entry)
// comes back through the hooks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/device_host.h"
#include "raid/status_presentation.h"
#include "shell/app_state.h"

namespace caspira {

// A device whose reads fail is dropped when its failure count passes this: failed reads
// leave the count odd (1, 3, ..., 11), so the sixth failure in a row drops it.
inline constexpr std::uint8_t kPollFailureLimit = 10;

struct PollHooks {
  // The device in `slot` is to be polled (its check box is ticked, say).
  std::function<bool(std::size_t slot)> enabled;
  // Reads the status record of the device in AppState::CurrentSlot.
  std::function<bool(Sector& record)> readRecord;
  // Holds the device in `slot` against other programs while its record is read (see
  // DriveLock); null when another program is at work on it (a firmware upgrade): the device
  // is then left alone this cycle, and no failure is counted. Unset: nothing is held.
  std::function<std::unique_ptr<DriveLock>(std::size_t slot)> hold;
  // The device's record was read in this cycle.
  std::function<void(std::size_t slot)> answered;
  // The device failed once too often and is no longer polled.
  std::function<void(std::size_t slot)> dropped;
};

struct PollResult {
  // Bit i is set when slot i's record was read in this cycle.
  std::uint8_t answeredMask = 0;
  // Some device is still working through its retries.
  bool retrying = false;
  // Some device was left alone because another program holds it: it is still watched.
  bool held = false;
};

// Reads the record of every enabled device among the first four found (not the one being
// upgraded, nor one another program is upgrading) into StatusRecords. A failed read keeps
// the last good copy; the device then rests for one cycle, and its sixth failure in a row
// drops it.
PollResult PollDeviceRecords(AppState& state, const PollHooks& hooks);

// The RAID panel for the device in `slot` (0..3) from its stored record, with the
// presentation state, pending settings and cooldown of that slot. Keeps the presentation
// state for the next call and clears FirstStatusPending once a whole record was drawn after
// the first records were read (and so recorded).
StatusPanelUpdate PresentSlotStatus(AppState& state, std::size_t slot, bool force);

}  // namespace caspira
