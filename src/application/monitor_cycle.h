// The monitor: what the program remembers of the enclosures it watches, and one poll cycle
// over them, for any number of enclosures. The window watches the first four (its tabs);
// caspira-cli watches all it found.
//
// A cycle reads each enabled enclosure's status record (not the one being upgraded, nor
// one another program holds), keeps the last good copy, rests a device for one cycle after
// a failed read and drops it at its sixth failure in a row; then the event recorder turns
// the records into event lines. What a front end does with an answered, failed or dropped
// enclosure (a tab shown, a check box cleared, a journal entry) comes back through hooks.
// For each enclosure it then offers the status view, and it keeps the settings a user chose
// on a page until they are written, and the few seconds after a write during which the
// device may still report its old state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "controller/enclosure_commands.h"
#include "device/enclosure.h"
#include "raid/device_event_state.h"
#include "raid/event_recorder.h"
#include "raid/progress_estimate.h"
#include "raid/settings_choice.h"
#include "raid/status_view.h"

namespace caspira {

// A device whose reads fail is dropped when its failure count passes this: failed reads
// leave the count odd (1, 3, ..., 11), so the sixth failure in a row drops it.
inline constexpr std::uint8_t kPollFailureLimit = 10;

// What the monitor remembers of one enclosure, by its place in the registry.
struct WatchedEnclosure {
  Sector record{};          // the last record read whole
  bool recordRead = false;  // one has been read since the program started
  std::uint8_t pollFailures = 0;
  DeviceEventState events;  // what the event recorder has reported of it
  std::uint8_t settingsCooldown = 0;
  // Settings a click on its page asked for, not written yet: both boxes as the user left
  // them. The write goes to this enclosure with these states, whatever page is shown when it
  // goes out.
  std::optional<SettingsChoice> pendingSettings;
  // The pace of its running rebuild or scan, from the percents of successive cycles.
  ProgressEstimate progress;
};

struct PollHooks {
  // The enclosure in `slot` is to be polled (its check box is ticked, say).
  std::function<bool(std::size_t slot)> enabled;
  // Its record was read in this cycle.
  std::function<void(std::size_t slot)> answered;
  // Its record could not be read: the system's words for it.
  std::function<void(std::size_t slot, const Error& error)> failed;
  // It failed once too often and is no longer polled.
  std::function<void(std::size_t slot)> dropped;
};

struct PollResult {
  // Bit i is set when slot i's record was read in this cycle.
  std::uint32_t answeredMask = 0;
  // Some enclosure is still working through its retries.
  bool retrying = false;
  // Some enclosure was left alone because another program holds it: it is still watched.
  bool held = false;
  // The last slot the cycle came to (polled, rested or held), if any.
  std::optional<std::size_t> lastVisited;
};

class MonitorCycle {
 public:
  // `watched`: how many of the registry's enclosures are watched, at most.
  MonitorCycle(EnclosureCommands& commands, const EnclosureRegistry& registry, EventRecorder& recorder,
               std::size_t watched = kMaxDeviceSlots);

  // The flash size the vendor path's record search assumes.
  void SetFlashSize(std::uint32_t size) { flashSize_ = size; }
  // The enclosure the front end shows: its firmware tells the recorder scans from rebuilds.
  void SetShown(std::size_t slot) { shown_ = slot; }
  std::size_t Watched() const;

  // Reads the records of the enabled enclosures, `upgrading` left out. Does not record.
  PollResult Poll(const PollHooks& hooks,
                  const std::optional<EnclosureDescription>& upgrading = std::nullopt);
  // Turns this cycle's records into event lines (always, also when none answered).
  void Record(const PollResult& result);

  // The status view of `slot` from its last record. Presenting ends the program's start-up
  // state once a whole record is shown after the first records were recorded.
  RaidStatusView View(std::size_t slot) const;
  RaidStatusView Present(std::size_t slot);
  // The program has not yet shown a whole record: the next cycle records its first lines.
  bool StartupPending() const { return startupPending_; }
  // The event states were restored from an earlier run (caspira-cli monitor --oneshot): the
  // next cycle records only what changed since, without a start banner.
  void ResumeRecording() { startupPending_ = false; }

  WatchedEnclosure& Watch(std::size_t slot) { return watches_.at(slot); }
  const WatchedEnclosure& Watch(std::size_t slot) const { return watches_.at(slot); }
  void ResetFailures();

  // The buzzer and auto-scan settings, and a scan start or stop, for the enclosure in
  // `slot`: written, then its page's controls rest for a few seconds (its cooldown). A stop
  // that reached the device is later logged as the user's abort.
  Status WriteSettings(std::size_t slot, const SettingsChoice& choice,
                       const std::function<void()>& sending = {});
  Status SendScan(std::size_t slot, const ScanRequest& request, const std::function<void()>& sending = {});
  // One second passed: every cooldown counts down.
  void TickCooldowns();

 private:
  bool AutoScanSupportedOf(std::size_t slot) const;

  EnclosureCommands& commands_;
  const EnclosureRegistry& registry_;
  EventRecorder& recorder_;
  std::size_t watched_;
  std::uint32_t flashSize_;
  std::size_t shown_ = 0;
  bool startupPending_ = true;
  std::array<WatchedEnclosure, kMaxDeviceSlots> watches_{};
};

}  // namespace caspira
