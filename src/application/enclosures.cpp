/*
 * Keeps the latest volume list and disk counts in the registry, builds detection input from them,
 * and carries each run's working tables into the next run before adopting its result.
 */
#include "application/enclosures.h"

namespace caspira {

bool Enclosures::Count(const MessagePump& pump) {
  std::vector<std::string> volumes = EnumerateDriveLetters(transport_.host, pump);
  const int physical = CountPhysicalDrives(transport_, pump);
  // Compared before the registry is overwritten, so the result is the change since the previous
  // Count.
  const bool changed = static_cast<std::int32_t>(volumes.size()) != registry_.DriveLetterCount ||
                       physical != registry_.PhysicalDriveCount;
  registry_.DriveLetterCount = static_cast<std::int32_t>(volumes.size());
  registry_.PhysicalDriveCount = physical;
  volumes_ = std::move(volumes);
  return changed;
}

DetectionInput Enclosures::Input(const std::optional<EnclosureDescription>& upgrading) const {
  DetectionInput input{volumes_, registry_.DriveLetterCount, registry_.PhysicalDriveCount, std::nullopt};
  if (upgrading) input.upgradeSlotValue = upgrading->slot;
  return input;
}

DetectionResult Enclosures::Detect(const std::optional<EnclosureDescription>& upgrading) {
  DetectionResult result = RunDetection(transport_, Input(upgrading), tables_);
  // Stored before Adopt, so the next Detect starts from this run's tables.
  tables_ = result.tables;
  Adopt(result);
  return result;
}

void Enclosures::Adopt(const DetectionResult& result) {
  AdoptDetectionTables(registry_, result);
}

}  // namespace caspira
