/*
 * Interprets a decoded status record once. ViewOfRecord derives each disk's state, the array
 * state, any running rebuild or scan, the settings and the last bad-sector LBAs. HealthOf reduces
 * such a view to the flags a monitor acts on. The name functions give fixed strings for the enums
 * and ports, so printed and JSON output stay stable.
 */
#include "raid/status_view.h"

#include <algorithm>

namespace caspira {
namespace {

// The lastPercent value that means no percent is being followed.
constexpr std::uint8_t kNoPercent = 0xFF;

}  // namespace

DiskState DiskStateOf(std::uint8_t portState) {
  // Order decides when bits overlap: absent beats initialized, which beats failed and inserted;
  // 0x03 gives Initialized, and 0 gives None.
  if ((portState & PortFlag::P0Absent) != 0) return DiskState::Absent;
  if ((portState & PortFlag::P0Initialized) != 0) return DiskState::Initialized;
  if ((portState & PortFlag::P0Failed) != 0) return DiskState::Failed;
  if ((portState & PortFlag::P0Inserted) != 0) return DiskState::Inserted;
  return DiskState::None;
}

const char* DiskStateName(DiskState state) {
  switch (state) {
    case DiskState::Absent: return "absent";
    case DiskState::Initialized: return "initialized";
    case DiskState::Failed: return "failed";
    case DiskState::Inserted: return "inserted";
    case DiskState::None: return "none";
  }
  // Reached only for a value outside the enumerators.
  return "none";
}

const char* ArrayStateName(ArrayState state) {
  switch (state) {
    case ArrayState::Normal: return "normal";
    case ArrayState::SingleDisk: return "single-disk";
    case ArrayState::Failure: return "failure";
    case ArrayState::Rebuilding: return "rebuilding";
    case ArrayState::Scanning: return "scanning";
  }
  return "failure";
}

const char* PortName(DiskPort port) {
  return port == DiskPort::P0 ? "P0" : "P1";
}

RaidStatusView ViewOfRecord(const RaidStatusRecord& record, bool autoScanSupported,
                            std::uint8_t lastPercent) {
  RaidStatusView view;
  view.record = record;
  // The view is not whole only when no port bit is set and a percent is being followed: portFlags
  // 0 with lastPercent 40 gives false, and with 0xFF gives true.
  view.whole = !(record.portFlags == 0 && lastPercent != kNoPercent);
  view.autoScanSupported = autoScanSupported;
  view.firmwareCode = FirmwareSuffixText(record);
  view.modeName = std::string(RaidModeName(record.systemRaidMode));
  view.capacitySectors = record.configuredSectors;
  for (const DiskPort port : {DiskPort::P0, DiskPort::P1}) {
    const DiskStatus status = DiskStatusOf(record, port);
    // DiskPort's values 0 and 1 index the disks array.
    DiskView& disk = view.disks[static_cast<std::size_t>(port)];
    disk.port = port;
    disk.state = DiskStateOf(status.portState);
    disk.portBits = status.portState;
    disk.sataGeneration = status.sataGeneration;
    disk.serial = status.serial;
    disk.model = status.model;
    disk.sectors = status.sectors;
    const std::uint8_t bit = port == DiskPort::P0 ? ActivityFlag::P0BadSector : ActivityFlag::P1BadSector;
    disk.badSector = (record.activityFlags & bit) != 0;
  }
  const std::uint8_t flags = record.activityFlags;
  if ((flags & ActivityFlag::Running) != 0) {
    ActivityView activity;
    // Firmware without auto-scan support knows only rebuilds, whatever bit 0x80 says.
    activity.scan = autoScanSupported && (flags & ActivityFlag::Scan) != 0;
    // When both side bits are set, the activity counts as P0's.
    activity.disk = (flags & ActivityFlag::P0Side) != 0 ? DiskPort::P0 : DiskPort::P1;
    activity.percent = record.progressPercent;
    view.state = activity.scan ? ArrayState::Scanning : ArrayState::Rebuilding;
    view.activity = activity;
  } else {
    // With nothing running, the number of initialized disks decides: portFlags 0x23 gives Normal,
    // 0x03 gives SingleDisk and 0x05 gives Failure.
    const std::uint8_t initialized = record.portFlags & (PortFlag::P0Initialized | PortFlag::P1Initialized);
    view.state = initialized == 0 ? ArrayState::Failure
                 : initialized == (PortFlag::P0Initialized | PortFlag::P1Initialized)
                     ? ArrayState::Normal
                     : ArrayState::SingleDisk;
  }
  view.buzzerMuted = BuzzerMuted(record);
  view.autoScanOn = AutoScanOn(record);
  view.badSectorCount = record.badSectorCount;
  const unsigned count = record.badSectorCount;
  // Only the last ten survive in the ring: count 13 gives k 3..12, read from slots 3..9 and then
  // 0..2, so the oldest comes first.
  const unsigned first = count > kBadSectorRingSize ? count - static_cast<unsigned>(kBadSectorRingSize) : 0;
  for (unsigned k = first; k < count; ++k) view.badSectorLbas.push_back(BadSectorLbaOf(record, k));
  return view;
}

RaidHealth HealthOf(const RaidStatusView& view) {
  RaidHealth health;
  for (const DiskView& disk : view.disks)
    if (disk.state == DiskState::Absent || disk.state == DiskState::Failed) health.diskMissing = true;
  // SingleDisk or Failure with nothing running also counts as missing; while a rebuild or scan
  // runs, only a disk's own absent or failed state does.
  if (!view.activity && view.state != ArrayState::Normal) health.diskMissing = true;
  health.rebuilding = view.state == ArrayState::Rebuilding;
  health.scanning = view.state == ArrayState::Scanning;
  health.badSectors = view.badSectorCount > 0 || std::any_of(view.disks.begin(), view.disks.end(),
                                                             [](const DiskView& d) { return d.badSector; });
  return health;
}

}  // namespace caspira
