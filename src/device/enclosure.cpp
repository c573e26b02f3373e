/*
 * Reads a registry's parallel tables back as enclosure descriptions and opens what they describe.
 * Count bounds DeviceCount so At and Find never index past the slot arrays; At gathers one slot
 * from three tables; OpenEnclosure refuses a disk whose identity differs from the described one
 * and only then sets the slot's frame layout.
 */
#include "device/enclosure.h"

#include <algorithm>

namespace caspira {

std::size_t EnclosureRegistry::Count() const {
  // A negative DeviceCount gives 0 and one above 8 gives 8.
  return static_cast<std::size_t>(std::clamp(DeviceCount, 0, kMaxDeviceSlots));
}

std::optional<EnclosureDescription> EnclosureRegistry::At(std::size_t slot) const {
  if (slot >= Count()) return std::nullopt;
  EnclosureDescription enclosure;
  enclosure.slot = DeviceSlots[slot];
  enclosure.identity = SlotIdentities[slot];
  // The modulo keeps the index inside DriveSectorBuffers whatever the slot's disk bits hold.
  enclosure.info = DriveSectorBuffers[SlotDisk(enclosure.slot) % kMaxPhysicalDrives];
  return enclosure;
}

std::optional<std::size_t> EnclosureRegistry::Find(const EnclosureDescription& enclosure) const {
  for (std::size_t slot = 0; slot < Count(); ++slot)
    if (DeviceSlots[slot] == enclosure.slot && SlotIdentities[slot] == enclosure.identity) return slot;
  return std::nullopt;
}

DeviceHandle OpenEnclosure(const Transport& transport, const EnclosureDescription& enclosure) {
  DeviceHandle handle = OpenDevice(transport, static_cast<std::uint8_t>(enclosure.Drive()));
  if (!handle) return handle;
  // The number may have passed to another disk since identification described this one.
  if (enclosure.identity.Known() && handle.device().Identity() != enclosure.identity) return DeviceHandle{};
  handle.vendorCdbShift = SlotCdbShift(enclosure.slot);
  return handle;
}

}  // namespace caspira
