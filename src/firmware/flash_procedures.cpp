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

Status RunFirmwareUpgrade(EnclosureCommands& commands, const FlashTarget& target,
                          std::span<const std::uint8_t> loaded, std::uint32_t flashSize, Reporter& reporter,
                          Progress& progress) {
  if (Status usable = CheckUpgradeImage(loaded, flashSize, reporter); !usable) return usable;
  // The flash operations let the front end process its messages between steps; they write
  // from a copy, so nothing done meanwhile can pull the image from under them.
  const std::vector<std::uint8_t> image(loaded.begin(), loaded.begin() + flashSize);
  const std::uint8_t imageConfigVersion = loaded[kImageConfigVersionOffset];

  // Held until the device has left upgrade mode (declared before the scope that leaves it).
  const std::unique_ptr<DriveLock> hold =
      commands.Hold(target.enclosure, DriveLockMode::Exclusive, kExclusiveLockWait);
  if (!hold) {
    reporter.SetStatus(kDeviceInUse);
    reporter.Show(AppMessage(kDeviceInUse));
    return InUseError();
  }
  if (Status entered = commands.SetMode(target.enclosure, ControllerMode::UpgradeModeEnter); !entered) {
    reporter.Report(entered.error());
    return entered.error().As(ErrorKind::NoUpgradeMode);
  }
  UpgradeModeScope upgradeMode(commands, target, reporter);

  Sector bytes{};
  if (Status read = commands.ReadStatusRecord(target.enclosure, bytes, flashSize); !read) {
    reporter.Report(read.error());
    reporter.Show(AppMessage("Get SPI Record fail "));
    return read.error().As(ErrorKind::RecordUnreadable);
  }
  const RaidStatusRecord record = DecodeRaidStatusRecord(bytes);
  if (record.configVersion != imageConfigVersion) {
    reporter.Show(SystemMessage("SPI Configuration Version Error"));
    return Failure(ErrorKind::VersionMismatch);
  }
  if ((record.activityFlags & ActivityFlag::Running) != 0) {
    reporter.Show(SystemMessage("Don't upgrade new firmware when device is rebuilding or scanning."));
    return Failure(ErrorKind::DeviceBusy);
  }

  // The words of the last failure (or of the last step) close the work in its box.
  LastFailure last;
  const auto checkpoint = [&](std::optional<std::string> status) {
    if (status) last.status = *status;
    progress.Checkpoint(std::move(status));
  };
  progress.Start("Firmware Update...", UpgradeProgressMaximum(flashSize), "Process 1 / 3");

  ErrorKind failed = ErrorKind::FlashFailed;
  bool ok = Run(target, progress, reporter, last,
                [&] { return commands.EraseFlash(target.enclosure, 0, flashSize, &progress); });
  checkpoint(ok ? "SPI Erase OK" : "SPI Erase Fail.");
  if (ok) {
    progress.Phase("Process 2 / 3");
    ok = Run(target, progress, reporter, last,
             [&] { return commands.ProgramFlash(target.enclosure, 0, flashSize, image, &progress); });
    checkpoint(ok ? "SPI Program OK" : "SPI Program Fail.");
  }
  if (ok) {
    std::vector<std::uint8_t> readBack(flashSize);
    progress.Phase("Process 3 / 3");
    ok = Run(target, progress, reporter, last,
             [&] { return commands.ReadFlash(target.enclosure, 0, flashSize, readBack, &progress); });
    // A failed read leaves its own words.
    checkpoint(std::nullopt);
    if (ok) {
      ok = readBack == image;
      if (!ok) failed = ErrorKind::VerifyFailed;
      checkpoint(ok ? "SPI Verify OK" : "SPI Verify fail !!!");
    }
  }

  // Its answer does not change the outcome, but its words are the last the user saw.
  if (Status left = upgradeMode.Leave(); !left && !left.error().text.empty()) last.status = left.error().text;
  progress.Finish();
  if (ok) {
    reporter.Show(AppMessage(kUpgradeCompletedText, "Firmware Upgrade Message", MessageIcon::Exclamation));
    return {};
  }
  reporter.Show(AppMessage(last.status));
  return Error{failed, last.status, {}, last.cause};
}

Status RunDirectProgramming(EnclosureCommands& commands, const FlashTarget& target,
                            std::span<const std::uint8_t> loaded, std::uint32_t flashSize,
                            std::uint32_t startOffset, Reporter& reporter, Progress& progress) {
  if (Status usable = CheckDirectImage(loaded, flashSize, startOffset, reporter); !usable) return usable;
  const std::vector<std::uint8_t> image(loaded.begin() + startOffset, loaded.begin() + flashSize);
  const std::uint32_t length = flashSize - startOffset;

  const std::unique_ptr<DriveLock> hold =
      commands.Hold(target.enclosure, DriveLockMode::Exclusive, kExclusiveLockWait);
  if (!hold) {
    reporter.SetStatus(kDeviceInUse);
    reporter.Show(AppMessage(kDeviceInUse));
    return InUseError();
  }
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
