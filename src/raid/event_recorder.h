// EventRecorder: turns each poll cycle's status records into time-stamped event lines in
// the LogBuffer and adds them to today's log file, which ends with the buffer's lines.
//
// RecordEvents runs once at the end of every poll cycle with the enclosures watched: each
// one's last record, its information sector (for the information blocks), what has been
// reported of it (which the call updates) and whether it answered in this cycle.
//
// When the file cannot be read or written the lines stay in the buffer; the problem is
// reported once (until a write succeeds again) and every later call that adds lines tries
// again. A file that exists but cannot be read is never written over: its lines are joined
// with the buffer's once it can be read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "device/transport.h"
#include "platform/clock.h"
#include "raid/device_event_state.h"
#include "raid/log_buffer.h"
#include "raid/log_file_store.h"
#include "raid/raid_status_record.h"

namespace caspira {

// What an event line reports, for readers that need it as data rather than text (the
// systemd journal, a program run for each event).
enum class RaidEventKind : std::uint8_t {
  DiskRemoved,      // " P0 was removed, "
  DiskInitialized,  // " P0 was initialized (SATA2), "
  DiskFailed,       // " P0 was failed, Capacity too small."
  DiskInserted,     // " P0 was inserted, "
  RebuildProgress,  // " P0 --> P1 35%, "
  ScanProgress,     // " P0 Scan 12%, "
  RebuildDone,      // " P0 --> P1 Done, "
  ScanDone,         // " P0 Scan Done, "
  ScanAborted,      // " P0 Scan User Abort, "
  ActivityEnded,    // " P0 OK, P1 OK, ": a rebuild or scan ended before its last percent
  BadSector,        // " P0 Bad Sector was found. " and one "  LBA: n" line per sector
};

// The stable name of a kind: "disk-removed", "rebuild-progress", "bad-sector", ...
std::string_view RaidEventKindName(RaidEventKind kind);

struct RaidEvent {
  RaidEventKind kind = RaidEventKind::DiskRemoved;
  std::size_t slot = 0;              // the device: 0, 1, ..., "D1", "D2", ... in the lines
  std::optional<DiskPort> disk;      // the disk it is about, when the line names one
  std::optional<unsigned> percent;   // progress events
  std::optional<std::uint32_t> lba;  // BadSector: one event per sector
  std::string line;                  // the event line it came with
  // ActivityEnded: what ended, which its line does not say (a rebuild's end matters to a
  // user, a scan's much less).
  bool rebuildEnded = false;
};

// One enclosure as the recorder sees it in a cycle; its place in the list is its slot.
struct RecordedEnclosure {
  const Sector& record;          // its last record read whole
  const Sector& controllerInfo;  // its information sector
  DeviceEventState& state;       // what has been reported of it
  bool answered = false;         // its record was read in this cycle
};

class EventRecorder {
 public:
  // `programTitle` opens the start line ("Caspira v0.22 RAID Manager has started from ...");
  // `reportProblem` receives a one-line text for status panel 4.
  EventRecorder(std::string programTitle, Clock& clock, LogFileStore& store,
                std::function<void(const std::string&)> reportProblem = {});

  // One cycle. `startup`: the program's first records (today's file is read in first, and
  // the start banner written). `autoScanSupported`: the shown enclosure's firmware tells
  // scans from rebuilds, for every enclosure alike.
  void RecordEvents(std::span<RecordedEnclosure> enclosures, bool startup, bool autoScanSupported);

  // Today's lines.
  const LogBuffer& Log() const { return log_; }
  // The time of the lines, in seconds (the clock's days times 86400).
  double NowSeconds() const { return clock_.Now() * 86400.0; }

  // Receives each event of a call as data, in the order of its lines, once the call has
  // written the lines (or tried to). The lines themselves do not change.
  void SetEventSink(std::function<void(const RaidEvent&)> sink) { eventSink_ = std::move(sink); }

  // True while the buffer holds lines that today's file does not have yet.
  bool HasUnsavedLines() const;
  const LogFileStore& Store() const { return store_; }

 private:
  // Fills the buffer from today's file at start-up, keeping lines not saved yet.
  void Reload(const std::string& path);
  // Empties the buffer for a file that does not exist yet. Lines of an earlier file that
  // could not be written get one last try first.
  void StartFile(const std::string& path);
  // Adds the lines the file does not have yet (a file not there yet gets all of them).
  bool Save();
  void Report(const std::string& text);

  std::string programTitle_;
  LogBuffer log_;
  Clock& clock_;
  LogFileStore& store_;
  std::function<void(const std::string&)> reportProblem_;
  std::function<void(const RaidEvent&)> eventSink_;

  // The file whose content the buffer holds, and how many leading lines of the buffer that
  // file is known to have.
  std::string bufferPath_;
  std::size_t savedCount_ = 0;
  // The file exists but could not be read: the buffer lacks its lines, so it must not be
  // written over until it has been read.
  bool fileUnread_ = false;
  bool problemReported_ = false;
};

}  // namespace caspira
