// What an enclosure's status record means, once: its state, each disk's state, the running
// rebuild or scan, the settings and the bad sectors. The window maps it to its labels;
// caspira-cli prints it and writes it as JSON; neither reads the record's bits itself.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "raid/raid_status_record.h"

namespace caspira {

// A disk's state: the first of its port bits present, in the order absent, initialized,
// failed (capacity too small), inserted.
enum class DiskState : std::uint8_t { None, Absent, Initialized, Failed, Inserted };
// The state of the RAID: what runs, or else how many disks are initialized.
enum class ArrayState : std::uint8_t { Normal, SingleDisk, Failure, Rebuilding, Scanning };

struct DiskView {
  DiskPort port = DiskPort::P0;
  DiskState state = DiskState::None;
  std::uint8_t portBits = 0;  // its four port bits: 0x01 inserted, 0x02 initialized, 0x04 absent, 0x08 failed
  std::uint8_t sataGeneration = 0;
  std::string serial;  // as the record holds it, padding kept
  std::string model;   // as the record holds it, padding kept
  std::uint64_t sectors = 0;
  bool badSector = false;  // the record marks a bad sector found on this disk
};

struct ActivityView {
  bool scan = false;             // a surface scan; else a rebuild
  DiskPort disk = DiskPort::P0;  // the disk scanned, or the disk being rebuilt
  unsigned percent = 0;
};

struct RaidStatusView {
  RaidStatusRecord record;  // the decoded record the view was made from
  // False for a record caught in the middle of a change (no disk flags while a rebuild or
  // scan is being followed): nothing but the firmware code can be taken from it.
  bool whole = true;
  bool autoScanSupported = false;  // the firmware tells scans from rebuilds and has the setting
  std::string firmwareCode;        // the firmware suffix: "B07", or "C00" when unreadable
  std::string modeName;            // "Mirror", ... "Undefine"
  std::uint64_t capacitySectors = 0;
  ArrayState state = ArrayState::Failure;
  std::optional<ActivityView> activity;
  std::array<DiskView, 2> disks;
  bool buzzerMuted = false;
  bool autoScanOn = false;
  unsigned badSectorCount = 0;
  std::vector<std::uint32_t> badSectorLbas;  // the last ten at most, oldest first
};

// What a monitoring system asks of an enclosure's status: does it need someone.
struct RaidHealth {
  // A disk failed or is absent, or fewer disks are initialized than the array had, with no
  // rebuild running to bring one back: the array runs without its second disk.
  bool diskMissing = false;
  bool rebuilding = false;  // redundancy is being restored, and is not there yet
  bool scanning = false;
  bool badSectors = false;  // the controller has found bad sectors on a disk
};
RaidHealth HealthOf(const RaidStatusView& view);

// `lastPercent` is the percent the event recorder follows for this enclosure (0xFF: none).
RaidStatusView ViewOfRecord(const RaidStatusRecord& record, bool autoScanSupported, std::uint8_t lastPercent);

DiskState DiskStateOf(std::uint8_t portState);
// Stable names: "absent", "initialized", "failed", "inserted", "none"; "normal",
// "single-disk", "failure", "rebuilding", "scanning"; "P0", "P1".
const char* DiskStateName(DiskState state);
const char* ArrayStateName(ArrayState state);
const char* PortName(DiskPort port);

}  // namespace caspira
