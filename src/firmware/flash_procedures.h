// The ways an image reaches a controller's flash:
//
// - the firmware upgrade ("Start Upgrade"): upgrade mode, the device's record checked against
//   the image, then erase, program and verify the whole flash, and a closing box;
// - the changed-sector upgrade (caspira-cli's default): the same mode and checks, then the
//   whole flash read and compared with the image sector by sector; only the 4 KB sectors that
//   differ are written, each programmed right after its own erase, so that at most one sector
//   is ever blank; then the whole flash read back and compared;
// - direct programming ("Upgrade", an engineering function): erase and program from a start
//   offset, no checks and no verify.
//
// Each runs to its last box. It reports as it goes through a Reporter (status texts and
// boxes) and counts its work on a Progress (title, phases, steps, status at each
// checkpoint), and it returns how it ended. Each works on one enclosure named by its
// description; before each operation it must still be in the registry (a detection run
// while the front end processed its messages may have dropped it), or nothing more is sent.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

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

enum class UpgradeMethod : std::uint8_t {
  Full,            // every sector erased, then every page programmed, then all verified
  ChangedSectors,  // only the sectors that differ, one at a time
};

struct UpgradeOptions {
  UpgradeMethod method = UpgradeMethod::Full;
  // The device's record area reads erased (an earlier write stopped half way): the
  // configuration version and activity checks, which such a flash can never pass, are
  // skipped. A device whose record reads otherwise is checked as always.
  bool recover = false;
  // Receives the flash as read before anything is written. Its failure ends the upgrade
  // with nothing written. Empty: no copy is wanted (and the full procedure reads nothing
  // before it erases).
  std::function<Status(std::span<const std::uint8_t> flash)> keepBackup;
  // How the user names the enclosure to caspira-cli ("sdb"), for the advice on a flash left
  // incomplete; empty: the name of its disk.
  std::string deviceName;
};

// What an upgrade did to the flash, also when it failed part way.
struct FlashWriteReport {
  UpgradeMethod method = UpgradeMethod::Full;
  bool recovering = false;  // the record area read erased and the checks were skipped
  std::uint32_t erasedSectors = 0;
  std::uint32_t programmedSectors = 0;
  bool bootAreaWritten = false;
  // An erase was sent (whether or not it was answered): a failure from here on may have left
  // the flash incomplete.
  bool flashTouched = false;

  bool FlashTouched() const { return flashTouched; }
};

// The record the device answered with is all erased bytes: its record area holds nothing.
bool RecordAreaReadsErased(std::span<const std::uint8_t> record);

// The box that says what to do with a flash an interrupted or failed write may have left
// incomplete: keep the enclosure powered, write the image again with --recover. `device`
// names the enclosure for the command ("sdb"); empty: DEVICE.
Message IncompleteFlashAdvice(const std::string& device);

// The sectors the changed-sector upgrade writes, by address, in the order it writes them:
// those above the boot loader first, lowest first, then those of the boot loader as one
// short run at the end.
std::vector<std::uint32_t> ChangedSectors(std::span<const std::uint8_t> flash,
                                          std::span<const std::uint8_t> image);

// The upgrade on `target` with `image` (at least the flash's size), by `options.method`.
// The error's kind says how it failed: NoImage, ShortImage, InUse, NoUpgradeMode,
// RecordUnreadable, VersionMismatch, IncompleteFlash, DeviceBusy, BackupFailed, FlashFailed
// or VerifyFailed. `report` tells what was written, also on failure.
Status RunUpgrade(EnclosureCommands& commands, const FlashTarget& target, std::span<const std::uint8_t> image,
                  std::uint32_t flashSize, const UpgradeOptions& options, Reporter& reporter,
                  Progress& progress, FlashWriteReport& report);

// The whole flash of `target`, read in upgrade mode (as the upgrade reads it) with the
// enclosure held against other programs meanwhile. Nothing is written.
Result<std::vector<std::uint8_t>> ReadFlashCopy(EnclosureCommands& commands, const FlashTarget& target,
                                                std::uint32_t flashSize, Reporter& reporter,
                                                Progress& progress);

// "Start Upgrade": the full procedure, no copy kept.
Status RunFirmwareUpgrade(EnclosureCommands& commands, const FlashTarget& target,
                          std::span<const std::uint8_t> image, std::uint32_t flashSize, Reporter& reporter,
                          Progress& progress);

// "Upgrade" on `target`, from `startOffset` (0xC000 leaves the boot loader alone, 0 writes
// everything) to the flash's end: erased, programmed and upgrade mode left.
Status RunDirectProgramming(EnclosureCommands& commands, const FlashTarget& target,
                            std::span<const std::uint8_t> image, std::uint32_t flashSize,
                            std::uint32_t startOffset, Reporter& reporter, Progress& progress);

}  // namespace caspira
