#include "firmware/flash_procedures.h"

#include <algorithm>
#include <vector>

#include "controller/controller_models.h"
#include "firmware/firmware_image.h"
#include "raid/raid_status_record.h"

namespace caspira {
namespace {

Error Failure(ErrorKind kind, std::string text = {}) {
  return Error{kind, std::move(text), {}, std::nullopt};
}

// Upgrade mode, entered: left on every way out, once, as long as the device is still there.
class UpgradeModeScope {
 public:
  UpgradeModeScope(EnclosureCommands& commands, const FlashTarget& target, Reporter& reporter)
      : commands_(commands), target_(target), reporter_(reporter) {}
  UpgradeModeScope(const UpgradeModeScope&) = delete;
  UpgradeModeScope& operator=(const UpgradeModeScope&) = delete;
  ~UpgradeModeScope() { static_cast<void>(Leave()); }

  // The leave command's failure, reported; nothing when it went out or was not sent.
  Status Leave() {
    if (left_ || !target_.Present()) {
      left_ = true;
      return {};
    }
    left_ = true;
    Status left = commands_.SetMode(target_.enclosure, ControllerMode::UpgradeModeLeave);
    if (!left) reporter_.Report(left.error());
    return left;
  }

 private:
  EnclosureCommands& commands_;
  const FlashTarget& target_;
  Reporter& reporter_;
  bool left_ = false;
};

// What closes a procedure that failed: the words of the last failure (or of the last step),
// and the request the device or the system refused, when one was.
struct LastFailure {
  std::string status;
  std::optional<RequestOutcome> cause;
};

// Before an operation is sent: the device must still be the one the work began on, or the
// progress says so.
bool Present(const FlashTarget& target, Progress& progress, LastFailure& last) {
  if (target.Present()) return true;
  last.status = kDeviceGone;
  progress.Checkpoint(std::string(kDeviceGone));
  return false;
}

// One flash operation of a procedure: nothing when the device is gone; its failure reported
// in its words (the status text and any box).
template <typename Operation>
bool Run(const FlashTarget& target, Progress& progress, Reporter& reporter, LastFailure& last,
         Operation&& operation) {
  if (!Present(target, progress, last)) return false;
  Status done = operation();
  if (done) return true;
  reporter.Report(done.error());
  if (!done.error().text.empty()) last.status = done.error().text;
  if (done.error().cause) last.cause = done.error().cause;
  return false;
}

}  // namespace

std::int32_t UpgradeProgressMaximum(std::uint32_t flashSize) {
  const FlashGeometry& flash = DefaultFlashGeometry();
  return static_cast<std::int32_t>(flashSize / flash.readStep * 2 + flashSize / flash.eraseSize + 30);
}

std::int32_t DirectProgressMaximum(std::uint32_t flashSize, std::uint32_t startOffset) {
  const FlashGeometry& flash = DefaultFlashGeometry();
  const std::uint32_t length = flashSize - startOffset;
  return static_cast<std::int32_t>(length / flash.readStep + length / flash.eraseSize);
}

std::optional<Message> ShortImageMessage(std::size_t imageSize, std::uint32_t needed) {
  if (imageSize >= needed) return std::nullopt;
  return AppMessage("The firmware image is too short for this flash: " + std::to_string(imageSize) +
                    " bytes, " + std::to_string(needed) + " needed.\nNothing was sent to the device.");
}

Status CheckUpgradeImage(std::span<const std::uint8_t> loaded, std::uint32_t flashSize, Reporter& reporter) {
  if (loaded.empty()) {
    reporter.Show(AppMessage(kLoadFirmwareFirst));
    return Failure(ErrorKind::NoImage);
  }
  // The whole flash is programmed and compared from the image, and the image's
  // configuration version is read at 0x78001: an image that stops short of either would
  // have the flash written from beyond its end.
  if (const auto refusal = ShortImageMessage(loaded.size(), std::max(flashSize, kMinFirmwareImageSize))) {
    reporter.Show(*refusal);
    return Failure(ErrorKind::ShortImage);
  }
  return {};
}

Status CheckDirectImage(std::span<const std::uint8_t> loaded, std::uint32_t flashSize,
                        std::uint32_t startOffset, Reporter& reporter) {
  if (loaded.empty()) {
    reporter.Show(AppMessage(kLoadFirmwareFirst));
    return Failure(ErrorKind::NoImage);
  }
  // Image bytes startOffset .. flashSize - 1 are programmed.
  if (const auto refusal = ShortImageMessage(loaded.size(), flashSize)) {
    reporter.Show(*refusal);
    return Failure(ErrorKind::ShortImage);
  }
  if (startOffset >= flashSize) return Failure(ErrorKind::NotSent);  // nothing to write
  return {};
}

bool RecordAreaReadsErased(std::span<const std::uint8_t> record) {
  const std::size_t slot = std::min<std::size_t>(record.size(), DefaultFlashGeometry().recordSlotSize);
  return slot > 0 && std::all_of(record.begin(), record.begin() + static_cast<std::ptrdiff_t>(slot),
                                 [](std::uint8_t b) { return b == 0xFF; });
}

Message IncompleteFlashAdvice(const std::string& device) {
  return AppMessage(
      "The flash of this enclosure may be incomplete: a write to it did not finish.\n\nKeep the enclosure "
      "powered on: it may not start again once switched off.\nWrite the image again with:\n  caspira-cli "
      "upgrade --recover " +
          (device.empty() ? std::string("DEVICE") : device) + " IMAGE",
      "Firmware Upgrade", MessageIcon::Exclamation);
}

std::vector<std::uint32_t> ChangedSectors(std::span<const std::uint8_t> flash,
                                          std::span<const std::uint8_t> image) {
  const FlashGeometry& geometry = DefaultFlashGeometry();
  const std::size_t size = std::min(flash.size(), image.size());
  std::vector<std::uint32_t> upper;
  std::vector<std::uint32_t> boot;
  for (std::size_t at = 0; at + geometry.eraseSize <= size; at += geometry.eraseSize) {
    if (std::equal(flash.begin() + static_cast<std::ptrdiff_t>(at),
                   flash.begin() + static_cast<std::ptrdiff_t>(at + geometry.eraseSize),
                   image.begin() + static_cast<std::ptrdiff_t>(at)))
      continue;
    (at < geometry.lowAreaLimit ? boot : upper).push_back(static_cast<std::uint32_t>(at));
  }
  // The boot loader last, as one short run: until then an interruption leaves the boot
  // loader the controller started with, which is known to start it.
  upper.insert(upper.end(), boot.begin(), boot.end());
  return upper;
}

namespace {

std::string AdviceName(const FlashTarget& target, const UpgradeOptions& options) {
  return options.deviceName.empty() ? target.enclosure.identity.name : options.deviceName;
}

constexpr const char* kChangedTitle = "Firmware Update (changed sectors)";

// The device's record checked against the image, in upgrade mode. Each refusal shows its
// box while the device is still in upgrade mode; leaving it comes after.
Status CheckDeviceRecord(EnclosureCommands& commands, const FlashTarget& target,
                         std::uint8_t imageConfigVersion, std::uint32_t flashSize,
                         const UpgradeOptions& options, Reporter& reporter, FlashWriteReport& report) {
  Sector bytes{};
  if (Status read = commands.ReadStatusRecord(target.enclosure, bytes, flashSize); !read) {
    reporter.Report(read.error());
    reporter.Show(AppMessage("Get SPI Record fail "));
    return read.error().As(ErrorKind::RecordUnreadable);
  }
  const bool erased = RecordAreaReadsErased(bytes);
  if (erased && options.recover) {
    report.recovering = true;
    return {};
  }
  const RaidStatusRecord record = DecodeRaidStatusRecord(bytes);
  if (record.configVersion != imageConfigVersion) {
    reporter.Show(SystemMessage("SPI Configuration Version Error"));
    if (erased) {
      // No image can match an erased record: say why, and the way back.
      reporter.Show(IncompleteFlashAdvice(AdviceName(target, options)));
      return Failure(ErrorKind::IncompleteFlash);
    }
    return Failure(ErrorKind::VersionMismatch);
  }
  if ((record.activityFlags & ActivityFlag::Running) != 0) {
    reporter.Show(SystemMessage("Don't upgrade new firmware when device is rebuilding or scanning."));
    return Failure(ErrorKind::DeviceBusy);
  }
  return {};
}

// The whole flash read into `into` as one phase of `progress`.
bool ReadWholeFlash(EnclosureCommands& commands, const FlashTarget& target, std::span<std::uint8_t> into,
                    Progress& progress, Reporter& reporter, LastFailure& last) {
  return Run(target, progress, reporter, last, [&] {
    return commands.ReadFlash(target.enclosure, 0, static_cast<std::uint32_t>(into.size()), into, &progress);
  });
}

// The whole flash as it is, byte for byte. A read of the controller's newest record slot
// answers the slot and, in its second half, the second half of the live record instead of
// the flash after the slot; the first half of every read is the flash itself. So the record
// area is read once more, shifted by half a read, and each read's first half taken: a copy
// that went back into the flash would otherwise plant a bogus record after the newest, and a
// comparison would see a sector as changed that is not (or miss one that is).
bool ReadExactFlash(EnclosureCommands& commands, const FlashTarget& target, std::span<std::uint8_t> into,
                    Progress& progress, Reporter& reporter, LastFailure& last) {
  if (!ReadWholeFlash(commands, target, into, progress, reporter, last)) return false;
  const FlashGeometry& flash = DefaultFlashGeometry();
  const auto size = static_cast<std::uint32_t>(into.size());
  if (size <= flash.recordAreaBase) return true;
  const std::uint32_t half = flash.readStep / 2;
  std::vector<std::uint8_t> shifted(size - flash.recordAreaBase);
  if (!Run(target, progress, reporter, last, [&] {
        return commands.ReadFlash(target.enclosure, flash.recordAreaBase + half,
                                  static_cast<std::uint32_t>(shifted.size()), shifted, nullptr);
      }))
    return false;
  for (std::uint32_t at = 0; at < shifted.size(); at += flash.readStep) {
    const std::uint32_t to = flash.recordAreaBase + at + half;  // where this read began
    std::copy(shifted.begin() + at, shifted.begin() + at + half, into.begin() + to);
  }
  return true;
}

// Erase, program and verify of the whole flash, with the progress and texts of "Start
// Upgrade". False on failure, with `failed` saying how.
bool FullSteps(EnclosureCommands& commands, const FlashTarget& target, std::span<const std::uint8_t> image,
               std::uint32_t flashSize, Reporter& reporter, Progress& progress, LastFailure& last,
               ErrorKind& failed, FlashWriteReport& report) {
  const FlashGeometry& flash = DefaultFlashGeometry();
  const auto checkpoint = [&](std::optional<std::string> status) {
    if (status) last.status = *status;
    progress.Checkpoint(std::move(status));
  };
  progress.Start("Firmware Update...", UpgradeProgressMaximum(flashSize), "Process 1 / 3");

  std::int32_t before = progress.Done();
  report.flashTouched = true;
  bool ok = Run(target, progress, reporter, last,
                [&] { return commands.EraseFlash(target.enclosure, 0, flashSize, &progress); });
  // Each erase step is one sector; the first is the boot loader's.
  report.erasedSectors =
      ok ? flashSize / flash.eraseSize : static_cast<std::uint32_t>(progress.Done() - before);
  report.bootAreaWritten = report.erasedSectors > 0;
  checkpoint(ok ? "SPI Erase OK" : "SPI Erase Fail.");
  if (ok) {
    progress.Phase("Process 2 / 3");
    before = progress.Done();
    ok = Run(target, progress, reporter, last,
             [&] { return commands.ProgramFlash(target.enclosure, 0, flashSize, image, &progress); });
    const auto stepsPerSector = static_cast<std::int32_t>(flash.eraseSize / flash.readStep);
    report.programmedSectors = ok ? flashSize / flash.eraseSize
                                  : static_cast<std::uint32_t>((progress.Done() - before) / stepsPerSector);
    checkpoint(ok ? "SPI Program OK" : "SPI Program Fail.");
  }
  if (ok) {
    std::vector<std::uint8_t> readBack(flashSize);
    progress.Phase("Process 3 / 3");
    ok = ReadWholeFlash(commands, target, readBack, progress, reporter, last);
    // A failed read leaves its own words.
    checkpoint(std::nullopt);
    if (ok) {
      ok = std::equal(readBack.begin(), readBack.end(), image.begin());
      if (!ok) failed = ErrorKind::VerifyFailed;
      checkpoint(ok ? "SPI Verify OK" : "SPI Verify fail !!!");
    }
  }
  return ok;
}

// Only the sectors that differ from `current` (the flash as read), each erased and at once
// programmed, then the whole flash verified. Nothing is written when nothing differs.
bool ChangedSteps(EnclosureCommands& commands, const FlashTarget& target, std::span<const std::uint8_t> image,
                  std::span<const std::uint8_t> current, Reporter& reporter, Progress& progress,
                  LastFailure& last, ErrorKind& failed, FlashWriteReport& report) {
  const FlashGeometry& flash = DefaultFlashGeometry();
  const auto flashSize = static_cast<std::uint32_t>(current.size());
  const auto checkpoint = [&](std::optional<std::string> status) {
    if (status) last.status = *status;
    progress.Checkpoint(std::move(status));
  };
  const std::vector<std::uint32_t> sectors = ChangedSectors(current, image);
  if (sectors.empty()) {
    checkpoint("The flash already holds this image");
    return true;
  }
  const auto erased = [&](std::uint32_t at) {
    return std::all_of(image.begin() + at, image.begin() + at + flash.eraseSize,
                       [](std::uint8_t b) { return b == 0xFF; });
  };
  // Each sector: one erase step and, unless it stays erased, a step per 512 programmed bytes.
  std::int32_t writeSteps = 0;
  for (const std::uint32_t at : sectors)
    writeSteps += 1 + (erased(at) ? 0 : static_cast<std::int32_t>(flash.eraseSize / flash.readStep));
  progress.SetTotal(progress.Done() + writeSteps + static_cast<std::int32_t>(flashSize / flash.readStep));
  progress.Phase(
      "Writing " + std::to_string(sectors.size()) + " changed sector" + (sectors.size() == 1 ? "" : "s"),
      writeSteps);

  for (const std::uint32_t at : sectors) {
    report.flashTouched = true;
    if (!Run(target, progress, reporter, last,
             [&] { return commands.EraseFlash(target.enclosure, at, flash.eraseSize, &progress); })) {
      checkpoint("SPI Erase Fail.");
      return false;
    }
    ++report.erasedSectors;
    if (at < flash.lowAreaLimit) report.bootAreaWritten = true;
    if (erased(at)) continue;
    if (!Run(target, progress, reporter, last, [&] {
          return commands.ProgramFlash(target.enclosure, at, flash.eraseSize,
                                       image.subspan(at, flash.eraseSize), &progress);
        })) {
      checkpoint("SPI Program Fail.");
      return false;
    }
    ++report.programmedSectors;
  }
  checkpoint(std::to_string(report.erasedSectors) + " of " + std::to_string(flashSize / flash.eraseSize) +
             " sectors written");

  std::vector<std::uint8_t> readBack(flashSize);
  progress.Phase("Verifying the flash", static_cast<std::int32_t>(flashSize / flash.readStep));
  if (!ReadExactFlash(commands, target, readBack, progress, reporter, last)) {
    checkpoint(std::nullopt);
    return false;
  }
  const bool ok = std::equal(readBack.begin(), readBack.end(), image.begin());
  if (!ok) failed = ErrorKind::VerifyFailed;
  checkpoint(ok ? "SPI Verify OK" : "SPI Verify fail !!!");
  return ok;
}

// The enclosure to this program alone for flash work, waiting a while for another program's
// read; when another program keeps it, the status and a box say so and nothing is held.
std::unique_ptr<DriveLock> HoldForFlashWork(EnclosureCommands& commands, const FlashTarget& target,
                                            Reporter& reporter) {
  std::unique_ptr<DriveLock> hold =
      commands.Hold(target.enclosure, DriveLockMode::Exclusive, kExclusiveLockWait);
  if (!hold) {
    reporter.SetStatus(kDeviceInUse);
    reporter.Show(AppMessage(kDeviceInUse));
  }
  return hold;
}

}  // namespace

Status RunUpgrade(EnclosureCommands& commands, const FlashTarget& target,
                  std::span<const std::uint8_t> loaded, std::uint32_t flashSize,
                  const UpgradeOptions& options, Reporter& reporter, Progress& progress,
                  FlashWriteReport& report) {
  report = FlashWriteReport{};
  report.method = options.method;
  if (Status usable = CheckUpgradeImage(loaded, flashSize, reporter); !usable) return usable;
  // The flash operations let the front end process its messages between steps; they write
  // from a copy, so nothing done meanwhile can pull the image from under them.
  const std::vector<std::uint8_t> image(loaded.begin(), loaded.begin() + flashSize);
  const std::uint8_t imageConfigVersion = loaded[kImageConfigVersionOffset];

  // Held until the device has left upgrade mode (declared before the scope that leaves it).
  const std::unique_ptr<DriveLock> hold = HoldForFlashWork(commands, target, reporter);
  if (!hold) return InUseError();
  if (Status entered = commands.SetMode(target.enclosure, ControllerMode::UpgradeModeEnter); !entered) {
    reporter.Report(entered.error());
    return entered.error().As(ErrorKind::NoUpgradeMode);
  }
  UpgradeModeScope upgradeMode(commands, target, reporter);
  if (Status checked =
          CheckDeviceRecord(commands, target, imageConfigVersion, flashSize, options, reporter, report);
      !checked)
    return checked;

  LastFailure last;
  ErrorKind failed = ErrorKind::FlashFailed;
  bool ok = true;
  const bool readFirst = options.method == UpgradeMethod::ChangedSectors || options.keepBackup;
  std::vector<std::uint8_t> current;
  if (readFirst) {
    const FlashGeometry& flash = DefaultFlashGeometry();
    const auto readSteps = static_cast<std::int32_t>(flashSize / flash.readStep);
    current.resize(flashSize);
    progress.Start(options.method == UpgradeMethod::ChangedSectors ? kChangedTitle : "Reading the flash",
                   readSteps, "Reading the flash");
    ok = ReadExactFlash(commands, target, current, progress, reporter, last);
    progress.Checkpoint(ok ? std::optional<std::string>("Flash read") : std::nullopt);
    if (ok && options.keepBackup) {
      if (Status kept = options.keepBackup(current); !kept) {
        progress.Finish();
        reporter.Report(kept.error());
        return kept.error().As(ErrorKind::BackupFailed);
      }
    }
  }
  if (ok) {
    ok = options.method == UpgradeMethod::ChangedSectors
             ? ChangedSteps(commands, target, image, current, reporter, progress, last, failed, report)
             : FullSteps(commands, target, image, flashSize, reporter, progress, last, failed, report);
  }

  // Its answer does not change the outcome, but its words are the last the user saw.
  if (Status left = upgradeMode.Leave(); !left && !left.error().text.empty()) last.status = left.error().text;
  progress.Finish();
  if (ok) {
    if (options.method == UpgradeMethod::Full) {
      reporter.Show(AppMessage(kUpgradeCompletedText, "Firmware Upgrade Message", MessageIcon::Exclamation));
    } else if (report.erasedSectors == 0) {
      reporter.Show(
          AppMessage("The flash already holds this image; nothing was written.", "Firmware Upgrade Message"));
    } else {
      reporter.Show(
          AppMessage("Firmware upgrade completed: " + std::to_string(report.erasedSectors) + " of " +
                         std::to_string(flashSize / DefaultFlashGeometry().eraseSize) +
                         " sectors written.\n\nPlease power off this device or the system,\nand power "
                         "on it to enable the new firmware!",
                     "Firmware Upgrade Message", MessageIcon::Exclamation));
    }
    return {};
  }
  reporter.Show(AppMessage(last.status));
  if (report.FlashTouched()) reporter.Show(IncompleteFlashAdvice(AdviceName(target, options)));
  return Error{failed, last.status, {}, last.cause};
}

Result<std::vector<std::uint8_t>> ReadFlashCopy(EnclosureCommands& commands, const FlashTarget& target,
                                                std::uint32_t flashSize, Reporter& reporter,
                                                Progress& progress) {
  const std::unique_ptr<DriveLock> hold =
      commands.Hold(target.enclosure, DriveLockMode::Exclusive, kExclusiveLockWait);
  if (!hold) {
    reporter.SetStatus(kDeviceInUse);
    return InUseError();
  }
  if (Status entered = commands.SetMode(target.enclosure, ControllerMode::UpgradeModeEnter); !entered) {
    reporter.Report(entered.error());
    return entered.error().As(ErrorKind::NoUpgradeMode);
  }
  UpgradeModeScope upgradeMode(commands, target, reporter);
  std::vector<std::uint8_t> flash(flashSize);
  LastFailure last;
  progress.Start("Reading the flash", static_cast<std::int32_t>(flashSize / DefaultFlashGeometry().readStep),
                 "Reading the flash");
  const bool read = ReadExactFlash(commands, target, flash, progress, reporter, last);
  static_cast<void>(upgradeMode.Leave());
  progress.Finish();
  if (!read) return Error{ErrorKind::FlashFailed, last.status, {}, last.cause};
  return flash;
}

Status RunFirmwareUpgrade(EnclosureCommands& commands, const FlashTarget& target,
                          std::span<const std::uint8_t> loaded, std::uint32_t flashSize, Reporter& reporter,
                          Progress& progress) {
  FlashWriteReport report;
  return RunUpgrade(commands, target, loaded, flashSize, UpgradeOptions{}, reporter, progress, report);
}

Status RunDirectProgramming(EnclosureCommands& commands, const FlashTarget& target,
                            std::span<const std::uint8_t> loaded, std::uint32_t flashSize,
                            std::uint32_t startOffset, Reporter& reporter, Progress& progress) {
  if (Status usable = CheckDirectImage(loaded, flashSize, startOffset, reporter); !usable) return usable;
  const std::vector<std::uint8_t> image(loaded.begin() + startOffset, loaded.begin() + flashSize);
  const std::uint32_t length = flashSize - startOffset;

  const std::unique_ptr<DriveLock> hold = HoldForFlashWork(commands, target, reporter);
  if (!hold) return InUseError();
  progress.Start("File To SPI...", DirectProgressMaximum(flashSize, startOffset),
                 "Process to Erase Full SPI " + std::to_string(length));
  // Whether the controller took the mode change or not, the erase follows: the commands
  // report for themselves.
  if (Status entered = commands.SetMode(target.enclosure, ControllerMode::UpgradeModeEnter); !entered)
    reporter.Report(entered.error());

  LastFailure last;
  const bool erased = Run(target, progress, reporter, last, [&] {
    return commands.EraseFlash(target.enclosure, startOffset, length, &progress);
  });
  progress.Checkpoint();
  bool programmed = false;
  if (erased) {
    progress.Phase("Process to program Full SPI " + std::to_string(flashSize));
    progress.Checkpoint("Full SPI Erase OK");
    programmed = Run(target, progress, reporter, last, [&] {
      return commands.ProgramFlash(target.enclosure, startOffset, length, image, &progress);
    });
    progress.Checkpoint(programmed ? "SPI Page Program OK" : "SPI Page Program Fail.");
  } else {
    progress.Checkpoint("Full SPI Erase Fail.");
  }
  // Only a flash that was written whole is handed back to the controller.
  bool ok = erased && programmed && Present(target, progress, last);
  if (ok) {
    Status left = commands.SetMode(target.enclosure, ControllerMode::UpgradeModeLeave);
    if (!left) reporter.Report(left.error());
    ok = left.ok();
  }
  progress.Finish();
  if (!ok) return Error{ErrorKind::FlashFailed, last.status, {}, last.cause};
  reporter.Show(AppMessage("File To SPI OK."));
  return {};
}

}  // namespace caspira
