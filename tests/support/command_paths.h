// The four ways the program reaches a controller, as the simulated world builds them: the
// attachment, the vendor frame layout and the slot value identification gives it.
#pragma once

#include <cstdint>
#include <ostream>

#include "device/discovery.h"
#include "sim/sim_world.h"

namespace caspira::testing {

struct PathCase {
  const char* name;
  sim::Attachment attachment;
  sim::VendorLayout layout;
  DeviceSlot slot;
};

inline constexpr PathCase kCommandPaths[] = {
    {"VendorOnePrefix", sim::Attachment::Usb, sim::VendorLayout::OnePrefix, 0xA1},
    {"VendorTwoPrefixes", sim::Attachment::Usb, sim::VendorLayout::TwoPrefix, 0x21},
    {"Mailbox", sim::Attachment::Sata, sim::VendorLayout::OnePrefix, 0x51},
    {"Ata", sim::Attachment::AtaOnly, sim::VendorLayout::OnePrefix, 0x11},
};
inline const PathCase& VendorPath() {
  return kCommandPaths[0];
}
inline const PathCase& MailboxPath() {
  return kCommandPaths[2];
}
inline const PathCase& AtaPath() {
  return kCommandPaths[3];
}
inline void PrintTo(const PathCase& path, std::ostream* os) {
  *os << path.name;
}

// An enclosure on `drive` reached on `path`, as identification will find it. A controller that
// keeps its information sector only in IDENTIFY shows no model at 58: its volume holds its
// identity there (untagged), so that identification records it.
inline void AddEnclosureOn(sim::SimWorld& world, unsigned drive, const PathCase& path,
                           std::uint32_t flashSize = 0x80000) {
  sim::EnclosureConfig config;
  config.attachment = path.attachment;
  config.vendorLayout = path.layout;
  config.flashSize = flashSize;
  world.AddEnclosure(drive, config);
  if (path.attachment != sim::Attachment::AtaOnly) return;
  sim::SectorBytes identity{};
  AtaRequest identify;
  identify.registers[AtaRegisters::Device] = 0xE0;
  identify.registers[AtaRegisters::Command] = 0xEC;
  identify.sectors = 1;
  identify.data = identity.data();
  world.OpenPhysicalDrive(drive)->ExecuteAta(identify);
  identity[258] = identity[259] = 0;
  world.PresetSector(drive, 58, identity);
}

}  // namespace caspira::testing
