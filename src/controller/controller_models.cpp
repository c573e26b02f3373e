#include "controller/controller_models.h"

#include "device/device_info.h"

namespace caspira {
namespace {

constexpr ControllerModel kModels[] = {
    {"TALVEN", FlashGeometry{}, 90619},
};

}  // namespace

const ControllerModel& ModelOf(const Sector& info) {
  const std::string model = ControllerModelOf(info);
  for (const ControllerModel& row : kModels)
    if (model.rfind(row.modelPrefix, 0) == 0) return row;
  return kModels[0];
}

const FlashGeometry& DefaultFlashGeometry() {
  return kModels[0].flash;
}

}  // namespace caspira
