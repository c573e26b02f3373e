// The two ways an image reaches a controller's flash:
//
// - the firmware upgrade ("Start Upgrade"): upgrade mode, the device's record checked against
//   the image, then erase, program and verify the whole flash, and a closing box;
// - direct programming ("Upgrade", an engineering function): erase and program from a start
//   offset, no checks and no verify.
//
// Each runs to its last box. It reports as it goes through a Reporter (status texts and
// boxes) and counts its work on a Progress (title, phases, steps, status at each
// checkpoint), and it returns how it ended. Both work on one enclosure named by its
// description; before each operation it must still be in the registry (a detection run
// while the front end processed its messages may have dropped it), or nothing more is sent.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "controller/enclosure_commands.h"
#include "device/enclosure.h"
#include "device/progress.h"
#include "device/reporter.h"
#include "device/result.h"

namespace caspira {

// The texts of the procedures.
inline constexpr const char* kLoadFirmwareFirst = "Please Load Firmware File First ";
inline constexpr const char* kUpgradeCompletedText =
    "Firmware Upgrade 3/3 completed!\n"
    "\nPlease power off this device or the system,"
    "\nand power on it to enable the new firmware!";
inline constexpr const char* kDeviceGone = "Device not found!!!";

// Progress totals: the upgrade leaves 30 steps beyond its erase (one per 4 KB), program and
// verify (one per 512 bytes each); direct programming ends exactly at its total.
std::int32_t UpgradeProgressMaximum(std::uint32_t flashSize);
std::int32_t DirectProgressMaximum(std::uint32_t flashSize, std::uint32_t startOffset);

// The box for an image that does not cover what would be written, or nothing when it does.
std::optional<Message> ShortImageMessage(std::size_t imageSize, std::uint32_t needed);

// The image checks of each procedure, made before any device is asked: a missing image, one
// too short for the flash (or, for direct programming, an offset past its end). Each shows
// its box.
Status CheckUpgradeImage(std::span<const std::uint8_t> image, std::uint32_t flashSize, Reporter& reporter);
Status CheckDirectImage(std::span<const std::uint8_t> image, std::uint32_t flashSize,
                        std::uint32_t startOffset, Reporter& reporter);

// What flash work is aimed at: the enclosure, and the registry it must stay in.
struct FlashTarget {
  const EnclosureRegistry& registry;
  EnclosureDescription enclosure;

  bool Present() const { return registry.Find(enclosure).has_value(); }
};

// "Start Upgrade" on `target` with `image` (at least the flash's size). The error's kind
// says how it failed: NoImage, ShortImage, InUse, NoUpgradeMode, RecordUnreadable,
// VersionMismatch, DeviceBusy, FlashFailed or VerifyFailed.
Status RunFirmwareUpgrade(EnclosureCommands& commands, const FlashTarget& target,
                          std::span<const std::uint8_t> image, std::uint32_t flashSize, Reporter& reporter,
                          Progress& progress);

// "Upgrade" on `target`, from `startOffset` (0xC000 leaves the boot loader alone, 0 writes
// everything) to the flash's end: erased, programmed and upgrade mode left.
Status RunDirectProgramming(EnclosureCommands& commands, const FlashTarget& target,
                            std::span<const std::uint8_t> image, std::uint32_t flashSize,
                            std::uint32_t startOffset, Reporter& reporter, Progress& progress);

}  // namespace caspira
