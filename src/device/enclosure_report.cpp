/*
 * ProbedDrives passes every host call straight through, but records the identity of each physical
 * drive opened through it, and its own Transport routes identification's opens back into this
 * wrapper. After identification, NameEnclosures fills each slot's identity from those records, or
 * from the host's present description for slots that were not probed. ReportEnclosures then reads
 * those identities, so it must run after NameEnclosures, and splits them into the recognised and
 * kept lists the host receives.
 */
#include "device/enclosure_report.h"

#include <algorithm>

#include "device/device_slot.h"

namespace caspira {

ProbedDrives::ProbedDrives(const Transport& transport)
    : host_(transport.host), transport_{*this, transport.allocateBlock, transport.waiter} {}

DeviceIdentity ProbedDrives::OpenedAs(unsigned number) const {
  return number < opened_.size() ? opened_[number] : DeviceIdentity{};
}

std::unique_ptr<BlockDevice> ProbedDrives::OpenPhysicalDrive(unsigned number) {
  std::unique_ptr<BlockDevice> device = host_.OpenPhysicalDrive(number);
  // A failed open clears the entry, so a stale identity from an earlier open is never reported;
  // numbers past the array are opened but not noted.
  if (number < opened_.size()) opened_[number] = device ? device->Identity() : DeviceIdentity{};
  return device;
}

std::unique_ptr<BlockDevice> ProbedDrives::OpenVolume(const std::string& name) {
  return host_.OpenVolume(name);
}

std::vector<std::string> ProbedDrives::ListVolumes() {
  return host_.ListVolumes();
}

VolumeInfo ProbedDrives::QueryVolume(const std::string& name) {
  return host_.QueryVolume(name);
}

DeviceChangeSource* ProbedDrives::DeviceChanges() {
  return host_.DeviceChanges();
}

DeviceIdentity ProbedDrives::DescribePhysicalDrive(unsigned number) {
  return host_.DescribePhysicalDrive(number);
}

void ProbedDrives::SetEnclosures(const std::vector<DeviceIdentity>& recognised,
                                 const std::vector<DeviceIdentity>& kept) {
  host_.SetEnclosures(recognised, kept);
}

std::string ProbedDrives::AccessProblem() {
  return host_.AccessProblem();
}

std::unique_ptr<DriveLock> ProbedDrives::LockPhysicalDrive(unsigned number, DriveLockMode mode) {
  return host_.LockPhysicalDrive(number, mode);
}

namespace {

bool Unprobed(const DetectionResult& result, std::int32_t slot) {
  // A slot counts as unprobed when it is where the upgraded device was kept or one of the in-use
  // disks' places.
  return result.upgradeSlotIndex == slot ||
         std::find(result.inUseSlotIndexes.begin(), result.inUseSlotIndexes.end(), slot) !=
             result.inUseSlotIndexes.end();
}

}  // namespace

void NameEnclosures(DeviceHost& host, const ProbedDrives& probed, DetectionResult& result) {
  DetectionTables& t = result.tables;
  // Both bounds hold: a deviceCount above 8 stops at the array's end.
  for (std::int32_t i = 0; i < t.deviceCount && i < kMaxDeviceSlots; ++i) {
    const unsigned disk = SlotDisk(t.deviceSlots[static_cast<std::size_t>(i)]);
    t.slotIdentities[static_cast<std::size_t>(i)] =
        Unprobed(result, i) ? host.DescribePhysicalDrive(disk) : probed.OpenedAs(disk);
  }
}

void ReportEnclosures(DeviceHost& host, const DetectionResult& result) {
  std::vector<DeviceIdentity> recognised;
  std::vector<DeviceIdentity> kept;
  for (std::int32_t i = 0; i < result.tables.deviceCount && i < kMaxDeviceSlots; ++i) {
    const DeviceIdentity& identity = result.tables.slotIdentities[static_cast<std::size_t>(i)];
    (Unprobed(result, i) ? kept : recognised).push_back(identity);
  }
  host.SetEnclosures(recognised, kept);
}

}  // namespace caspira
