// The enclosures a detection run found, as the rest of the program addresses them.
//
// An EnclosureDescription says which disk an enclosure is (its drive number, and the disk's
// identity as identification opened it), which paths its controller answers on and what its
// information sector holds. It describes; OpenEnclosure opens what was described, and fails
// when the drive number now belongs to another disk. Every operation names the description
// it acts on, so nothing program-wide decides where a command goes.
//
// The registry is a finished detection run adopted: the drive table of the volumes, the
// counts the run started from, and the enclosures in the order identification found them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "device/device_slot.h"
#include "device/transport.h"

namespace caspira {

inline constexpr int kDriveTableRows = 20;
inline constexpr int kMaxDriveLetters = 24;
inline constexpr int kMaxDeviceSlots = 8;

// One row of the drive table: a volume, its drive type and the disk it lives on.
struct DriveEntry {
  std::string name;             // the volume's name (a letter in the simulated world)
  std::uint8_t driveType = 0;   // DriveType, or 255 when the volume could not be opened
  std::uint8_t diskNumber = 0;  // low byte of the physical disk of its first extent

  friend bool operator==(const DriveEntry&, const DriveEntry&) = default;
};

using DriveTableRows = std::array<DriveEntry, kDriveTableRows>;

// One enclosure found: disk number in bits 0..3, the paths its controller answers on in
// bits 4..7 (see device/device_slot.h).
using DeviceSlot = std::uint32_t;

struct EnclosureDescription {
  DeviceSlot slot = 0;      // the disk and the paths its controller answers on
  DeviceIdentity identity;  // the disk as identification opened it; empty where the host
                            // does not tell disks apart
  Sector info{};            // the controller's information sector

  unsigned Drive() const { return SlotDisk(slot); }
  // The same enclosure: the same disk, answering on the same paths.
  bool SameAs(const EnclosureDescription& other) const {
    return slot == other.slot && identity == other.identity;
  }
};

struct EnclosureRegistry {
  DriveTableRows DriveTable{};
  std::int32_t DriveLetterCount = 0;
  std::int32_t PhysicalDriveCount = 0;
  std::array<DeviceSlot, kMaxDeviceSlots> DeviceSlots{};
  std::int32_t DeviceCount = 0;
  // Each physical drive's information sector as identification last read it.
  std::array<Sector, kMaxPhysicalDrives> DriveSectorBuffers{};
  // Each slot's disk as identification opened it (or, left unprobed, as the host described
  // it then).
  std::array<DeviceIdentity, kMaxDeviceSlots> SlotIdentities{};

  // The number of enclosures, 0..kMaxDeviceSlots.
  std::size_t Count() const;
  // The enclosure in `slot`; nothing past the count.
  std::optional<EnclosureDescription> At(std::size_t slot) const;
  // Where `enclosure` sits now; nothing when this registry does not hold it.
  std::optional<std::size_t> Find(const EnclosureDescription& enclosure) const;
};

// Opens the disk of `enclosure` with the vendor frame layout its controller expects; a closed
// handle when it cannot be opened or the drive number now belongs to another disk.
DeviceHandle OpenEnclosure(const Transport& transport, const EnclosureDescription& enclosure);

}  // namespace caspira
