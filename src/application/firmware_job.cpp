#include "application/firmware_job.h"

namespace caspira {

std::optional<FirmwareJob::Action> FirmwareJob::Begin() {
  if (busy_) return std::nullopt;
  return std::optional<Action>(std::in_place, *this);
}

Result<EnclosureDescription> FirmwareJob::Resolve(std::int32_t position) const {
  if (registry_.Count() == 0) return NoDeviceError();
  if (position < 0) return NoUpgradeTargetError();
  const auto enclosure = registry_.At(static_cast<std::size_t>(position));
  if (!enclosure) return NoUpgradeTargetError();
  return *enclosure;
}

Status FirmwareJob::Upgrade(std::int32_t position, Reporter& reporter, Progress& progress) {
  // The image is checked before anything is asked of a device.
  if (Status usable = CheckUpgradeImage(firmware_.image, firmware_.flashSize, reporter); !usable)
    return usable;
  Result<EnclosureDescription> target = Resolve(position);
  if (!target) {
    reporter.Report(target.error());
    return target.error().As(ErrorKind::NoUpgradeMode);
  }
  target_ = *target;
  return RunFirmwareUpgrade(commands_, FlashTarget{registry_, *target}, firmware_.image, firmware_.flashSize,
                            reporter, progress);
}

Status FirmwareJob::DirectProgram(std::int32_t position, std::uint32_t startOffset, Reporter& reporter,
                                  Progress& progress) {
  if (Status usable = CheckDirectImage(firmware_.image, firmware_.flashSize, startOffset, reporter); !usable)
    return usable;
  Result<EnclosureDescription> target = Resolve(position);
  if (!target) {
    reporter.Report(target.error());
    return target.error();
  }
  target_ = *target;
  return RunDirectProgramming(commands_, FlashTarget{registry_, *target}, firmware_.image,
                              firmware_.flashSize, startOffset, reporter, progress);
}

}  // namespace caspira
