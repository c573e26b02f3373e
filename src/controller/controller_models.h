// What differs from one controller model to the next, in one table: the flash it carries and
// how it is addressed, and which firmware knows the auto-scan setting. Every model of the
// family shares one flash geometry today; a model with another one gets a row of its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "device/transport.h"

namespace caspira {

// How a controller's SPI flash is laid out and worked on.
struct FlashGeometry {
  std::uint32_t flashSize = 0x80000;       // what flash work assumes unless told otherwise
  std::uint32_t readStep = 512;            // bytes per read request
  std::uint32_t pageSize = 256;            // bytes per page program
  std::uint32_t eraseSize = 4096;          // bytes per sector erase
  std::uint32_t lowAreaLimit = 0xC000;     // the boot loader: unlocked for writes below this
  std::uint32_t recordAreaBase = 0x78000;  // where the controller keeps its status records
  std::uint32_t recordSlotSize = 256;      // one record of the record area
};

struct ControllerModel {
  std::string_view modelPrefix;  // the model numbers of this row begin with it
  FlashGeometry flash;
  // Firmware from this revision number ("dddddd" of "dddddd.n") on knows the auto-scan
  // setting and tells surface scans from rebuilds.
  int autoScanFromRevision = 90619;
};

// The row of the controller whose information sector is `info` (the family's row for a
// model no row names).
const ControllerModel& ModelOf(const Sector& info);
// The geometry every model of the family shares.
const FlashGeometry& DefaultFlashGeometry();

}  // namespace caspira
