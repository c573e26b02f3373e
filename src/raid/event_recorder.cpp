#include "raid/event_recorder.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "raid/start_banner.h"

namespace caspira {
namespace {

constexpr std::uint8_t kNoPercent = 0xFF;

const char* PortName(DiskPort port) {
  return port == DiskPort::P0 ? "P0" : "P1";
}

bool BothDisksPresent(const RaidStatusRecord& record) {
  constexpr std::uint8_t kBoth = PortFlag::P0Initialized | PortFlag::P1Initialized;
  return (record.portFlags & kBoth) == kBoth;
}

// The lines one device adds in one call, the events they report, and whether the file
// must be rewritten.
struct DeviceLines {
  LogBuffer& log;
  std::vector<RaidEvent>& events;
  const std::size_t slot;
  const std::string device;  // "D1" .. "D4"
  const std::string& stamp;
  bool dirty = false;

  void Event(const std::string& text, RaidEventKind kind, std::optional<DiskPort> disk = std::nullopt,
             std::optional<unsigned> percent = std::nullopt) {
    std::string line = device + text + stamp;
    log.Append(line);
    events.push_back(RaidEvent{kind, slot, disk, percent, std::nullopt, std::move(line)});
    dirty = true;
  }
  void Detail(std::string text) { log.Append(std::move(text)); }
};

DiskPort SideDisk(std::uint8_t side) {
  return side == 0 ? DiskPort::P0 : DiskPort::P1;
}

// One disk's port change: the first of the rows absent, initialized, failed and inserted
// whose bit the new flags carry decides, and it writes only when that bit is new.
void RecordPortChange(DeviceLines& out, const RaidStatusRecord& record, std::uint8_t oldFlags,
                      DiskPort port) {
  const DiskStatus disk = DiskStatusOf(record, port);
  const std::uint8_t oldState = PortStateOf(oldFlags, port);
  const std::string name = PortName(port);
  const auto details = [&] {
    out.Detail(SerialLine(kEventDetailIndent, disk));
    out.Detail(CapacityLine(kEventDetailIndent, disk));
  };
  for (const std::uint8_t bit :
       {PortFlag::P0Absent, PortFlag::P0Initialized, PortFlag::P0Failed, PortFlag::P0Inserted}) {
    if ((disk.portState & bit) == 0) continue;
    if ((oldState & bit) != 0) return;
    const std::string generation = std::to_string(disk.sataGeneration);
    switch (bit) {
      case PortFlag::P0Absent:
        out.Event(" " + name + " was removed, ", RaidEventKind::DiskRemoved, port);
        break;
      case PortFlag::P0Initialized:
        // P1's text carries a comma after "initialized" that P0's does not.
        out.Event(port == DiskPort::P0 ? " P0 was initialized (SATA" + generation + "), "
                                       : " P1 was initialized, (SATA" + generation + "), ",
                  RaidEventKind::DiskInitialized, port);
        details();
        break;
      case PortFlag::P0Failed:
        out.Event(" " + name + " was failed, Capacity too small.", RaidEventKind::DiskFailed, port);
        details();
        break;
      default: out.Event(" " + name + " was inserted, ", RaidEventKind::DiskInserted, port); break;
    }
    return;
  }
}

void RecordPortChanges(DeviceLines& out, const RaidStatusRecord& record, DeviceEventState& st) {
  const std::uint8_t old = st.prevPortFlags == 0xFF ? 0 : st.prevPortFlags;
  st.prevPortFlags = record.portFlags;
  // The new flags are stored even when no line follows (0x22 to 0x23, say).
  out.dirty = true;
  RecordPortChange(out, record, old, DiskPort::P0);
  RecordPortChange(out, record, old, DiskPort::P1);
}

// The percent of a running rebuild or scan, and how a tracked one ended.
void RecordProgress(DeviceLines& out, const RaidStatusRecord& record, DeviceEventState& st,
                    bool autoScanSupported) {
  const std::uint8_t activity = record.activityFlags;
  if ((activity & ActivityFlag::Running) != 0) {
    const bool scan = autoScanSupported && (activity & ActivityFlag::Scan) != 0;
    st.scanActive = scan;
    if (st.lastPercent != kNoPercent && st.lastPercent == record.progressPercent) return;
    st.lastPercent = record.progressPercent;
    st.progressSide = (activity & ActivityFlag::P0Side) != 0 ? 0 : 1;
    const std::string percent = std::to_string(record.progressPercent) + "%, ";
    // A scan names the disk it reads; a rebuild the disk it writes.
    const DiskPort disk = SideDisk(st.progressSide);
    if (scan) {
      out.Event((st.progressSide == 0 ? " P0 Scan " : " P1 Scan ") + percent, RaidEventKind::ScanProgress,
                disk, record.progressPercent);
    } else {
      out.Event((st.progressSide == 0 ? " P1 --> P0 " : " P0 --> P1 ") + percent,
                RaidEventKind::RebuildProgress, disk, record.progressPercent);
    }
    return;
  }

  const bool side0 = st.progressSide == 0;
  const DiskPort disk = SideDisk(st.progressSide);
  if (st.scanActive) {
    // A stop request counts only in the call right after it was sent.
    if (st.stopRequested) {
      out.Event(std::string(side0 ? " P0 Scan " : " P1 Scan ") + "User Abort, ", RaidEventKind::ScanAborted,
                disk);
    } else if (st.lastPercent != kNoPercent && BothDisksPresent(record)) {
      if (st.lastPercent == 99) {
        out.Event(std::string(side0 ? " P0 Scan " : " P1 Scan ") + "Done, ", RaidEventKind::ScanDone, disk);
      } else {
        out.Event(" P0 OK, P1 OK, ", RaidEventKind::ActivityEnded);
      }
    }
  } else if (st.lastPercent != kNoPercent && BothDisksPresent(record)) {
    if (st.lastPercent == 99) {
      out.Event(std::string(side0 ? " P1 --> P0 " : " P0 --> P1 ") + "Done, ", RaidEventKind::RebuildDone,
                disk);
    } else {
      out.Event(" P0 OK, P1 OK, ", RaidEventKind::ActivityEnded);
      out.events.back().rebuildEnded = true;
    }
  }
  st.lastPercent = kNoPercent;
  st.scanActive = false;
}

// The side a bad-sector headline names, if any.
std::optional<DiskPort> BadSectorSide(const RaidStatusRecord& record, bool scanActive) {
  const std::uint8_t activity = record.activityFlags;
  switch (activity & (ActivityFlag::P0BadSector | ActivityFlag::P1BadSector)) {
    case ActivityFlag::P0BadSector: return DiskPort::P0;
    case ActivityFlag::P1BadSector: return DiskPort::P1;
    default: break;
  }
  // Both bits: from the running activity, else from the disk that is present. A rebuild
  // on one side reads the other disk, where the bad sectors are.
  if ((activity & ActivityFlag::P0Side) != 0) return scanActive ? DiskPort::P0 : DiskPort::P1;
  if ((activity & ActivityFlag::P1Side) != 0) return scanActive ? DiskPort::P1 : DiskPort::P0;
  if ((record.portFlags & PortFlag::P0Initialized) != 0) return DiskPort::P0;
  if ((record.portFlags & PortFlag::P1Initialized) != 0) return DiskPort::P1;
  return std::nullopt;
}

void RecordBadSectors(DeviceLines& out, const RaidStatusRecord& record, DeviceEventState& st) {
  if ((record.activityFlags & (ActivityFlag::P0BadSector | ActivityFlag::P1BadSector)) == 0) return;
  const unsigned count = record.badSectorCount;
  const unsigned seen = st.badSectorsSeen;
  if (count == 0 || count == seen) return;
  if (count < seen) {  // the device started counting again
    st.badSectorsSeen = record.badSectorCount;
    return;
  }
  // The ring keeps only the last ten LBAs.
  const unsigned first =
      count - seen > kBadSectorRingSize ? count - static_cast<unsigned>(kBadSectorRingSize) : seen;
  const auto side = BadSectorSide(record, st.scanActive);
  std::string headline;
  if (side) {
    headline = out.device + " " + PortName(*side) + " Bad Sector was found. " + out.stamp;
    out.log.Append(headline);
  }
  for (unsigned k = first; k < count; ++k) {
    const std::uint32_t lba = BadSectorLbaOf(record, k);
    std::string detail = "  LBA: " + std::to_string(lba);
    out.events.push_back(RaidEvent{RaidEventKind::BadSector, out.slot, side, std::nullopt, lba,
                                   headline.empty() ? detail : headline + "\n" + detail});
    out.Detail(std::move(detail));
  }
  out.dirty = true;
  st.badSectorsSeen = record.badSectorCount;
}

}  // namespace

std::string_view RaidEventKindName(RaidEventKind kind) {
  switch (kind) {
    case RaidEventKind::DiskRemoved: return "disk-removed";
    case RaidEventKind::DiskInitialized: return "disk-initialized";
    case RaidEventKind::DiskFailed: return "disk-failed";
    case RaidEventKind::DiskInserted: return "disk-inserted";
    case RaidEventKind::RebuildProgress: return "rebuild-progress";
    case RaidEventKind::ScanProgress: return "scan-progress";
    case RaidEventKind::RebuildDone: return "rebuild-done";
    case RaidEventKind::ScanDone: return "scan-done";
    case RaidEventKind::ScanAborted: return "scan-aborted";
    case RaidEventKind::ActivityEnded: return "activity-ended";
    case RaidEventKind::BadSector: return "bad-sector";
  }
  return "unknown";
}

EventRecorder::EventRecorder(std::string programTitle, Clock& clock, LogFileStore& store,
                             std::function<void(const std::string&)> reportProblem)
    : programTitle_(std::move(programTitle)),
      clock_(clock),
      store_(store),
      reportProblem_(std::move(reportProblem)) {}

bool EventRecorder::HasUnsavedLines() const {
  return !bufferPath_.empty() && (fileUnread_ || savedCount_ < log_.Count());
}

void EventRecorder::RecordEvents(std::span<RecordedEnclosure> enclosures, bool startup,
                                 bool autoScanSupported) {
  LogBuffer& log = log_;
  const std::size_t n = enclosures.size();
  const DateTime now = clock_.Now();
  const std::string path = store_.DailyPath(now);
  const std::string stamp = FormatDateTimeC(now);
  const auto answered = [&enclosures](std::size_t slot) { return enclosures[slot].answered; };

  std::vector<RaidStatusRecord> records;
  for (const RecordedEnclosure& enclosure : enclosures)
    records.push_back(DecodeRaidStatusRecord(enclosure.record));

  // Lines of today that could not be written yet make today's file as good as present:
  // starting it afresh would throw them away.
  const bool heldForToday = path == bufferPath_ && HasUnsavedLines();
  bool banner = false;
  if (heldForToday || store_.Exists(path)) {
    // At start-up the buffer takes the file's lines. So does a buffer that does not hold
    // this file yet, so that an existing file is never written over with less than it had.
    if (startup || path != bufferPath_) Reload(path);
  } else {
    banner = true;
    StartFile(path);
    if (!startup) log.Append(kLogSeparator);  // a new day: no start line
  }
  if (startup) {
    WriteStartBanner(log, programTitle_, stamp);
    banner = true;
    // Disks that were there before the start are not reported as changes.
    for (std::size_t i = 0; i < n; ++i) enclosures[i].state.prevPortFlags = records[i].portFlags;
  }
  bool dirty = false;
  if (banner) {
    for (std::size_t i = 0; i < n; ++i)
      if (answered(i)) WriteDeviceInformation(log, i, records[i], enclosures[i].controllerInfo);
    log.Append(kLogSeparator);
    dirty = true;
  }

  std::vector<RaidEvent> events;
  for (std::size_t i = 0; i < n; ++i) {
    DeviceEventState& st = enclosures[i].state;
    const RaidStatusRecord& record = records[i];
    // A record with no disk flags while an activity is tracked is caught mid-change: the
    // device is left alone until a whole record arrives.
    if (!answered(i) || (record.portFlags == 0 && st.lastPercent != kNoPercent)) continue;
    DeviceLines out{log, events, i, "D" + std::to_string(i + 1), stamp};
    if (!banner && record.portFlags != st.prevPortFlags) RecordPortChanges(out, record, st);
    RecordProgress(out, record, st, autoScanSupported);
    RecordBadSectors(out, record, st);
    dirty = dirty || out.dirty;
  }

  for (RecordedEnclosure& enclosure : enclosures) enclosure.state.stopRequested = false;
  if (dirty) Save();
  if (eventSink_)
    for (const RaidEvent& event : events) eventSink_(event);
}

void EventRecorder::Reload(const std::string& path) {
  LogBuffer& log = log_;
  std::vector<std::string> unsaved;
  if (path == bufferPath_) {
    const auto from = log.Lines().begin() + static_cast<std::ptrdiff_t>(std::min(savedCount_, log.Count()));
    unsaved.assign(from, log.Lines().end());
  } else {
    StartFile(path);
  }
  std::vector<std::string> lines;
  std::string error;
  if (store_.Load(path, lines, error)) {
    savedCount_ = lines.size();
    fileUnread_ = false;
    lines.insert(lines.end(), std::make_move_iterator(unsaved.begin()),
                 std::make_move_iterator(unsaved.end()));
    log.Assign(std::move(lines));
    return;
  }
  // A file that is gone holds nothing to keep; the buffer is written in its place.
  if (!store_.Exists(path)) return;
  // The buffer stays as it is. Nothing of this file has been read or written yet, so the
  // buffer lacks its lines: the file is not written over until they can be read.
  if (savedCount_ == 0) fileUnread_ = true;
  Report("Event log kept in memory: cannot read " + path + ": " + error);
}

void EventRecorder::StartFile(const std::string& path) {
  if (!bufferPath_.empty() && bufferPath_ != path && HasUnsavedLines()) Save();
  log_.Clear();
  bufferPath_ = path;
  savedCount_ = 0;
  fileUnread_ = false;
}

bool EventRecorder::Save() {
  LogBuffer& log = log_;
  std::string error;
  if (fileUnread_) {
    if (store_.Exists(bufferPath_)) {
      std::vector<std::string> lines;
      if (!store_.Load(bufferPath_, lines, error)) {
        Report("Event log kept in memory: cannot read " + bufferPath_ + ": " + error);
        return false;
      }
      savedCount_ = lines.size();
      lines.insert(lines.end(), log.Lines().begin(), log.Lines().end());
      log.Assign(std::move(lines));
    }
    fileUnread_ = false;
  }
  // A file that is there only ever has lines added at its end: one write a cycle whatever
  // its size, and a failure cannot take an earlier line with it. Only a file that is not
  // there yet (a new day) is written whole.
  const std::span<const std::string> lines = log.Lines();
  const bool saved =
      store_.Exists(bufferPath_)
          ? store_.Append(bufferPath_, lines.subspan(std::min(savedCount_, lines.size())), error)
          : store_.Save(bufferPath_, lines, error);
  if (!saved) {
    Report("Event log kept in memory: cannot save " + bufferPath_ + ": " + error);
    return false;
  }
  savedCount_ = log.Count();
  problemReported_ = false;
  return true;
}

void EventRecorder::Report(const std::string& text) {
  if (problemReported_) return;
  problemReported_ = true;
  if (reportProblem_) reportProblem_(text);
}

}  // namespace caspira
