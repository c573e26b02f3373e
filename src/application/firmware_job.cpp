/*
 * Runs firmware work on the enclosure at a registry position. Upgrade and DirectProgram check the
 * image, resolve the enclosure, ask the confirmation, and only then create a Work, which fills a
 * history entry and holds off shutdown and sleep for the rest of the call. Work::Finish records
 * the attempt through FlashRecords as it ends. The Action guard from Begin clears busy_ and
 * target_, which each action sets once its enclosure is known. A declined write or a failed check
 * leaves no history entry.
 */
#include "application/firmware_job.h"

#include <chrono>
#include <cstdio>

#include "controller/controller_models.h"
#include "device/device_info.h"
#include "firmware/sha256.h"
#include "platform/text.h"

namespace caspira {

// One write attempt on one enclosure: shutdown and sleep held off from its start, and its
// history entry written when it ends, whichever way it ends.
class FirmwareJob::Work {
 public:
  Work(FirmwareJob& job, const EnclosureDescription& target, const char* method, bool recover,
       const std::string& device)
      : job_(job), started_(std::chrono::steady_clock::now()) {
    // An empty `device` falls back to the identity's name, for both the history and the inhibit
    // reason.
    entry_.device = device.empty() ? target.identity.name : device;
    entry_.serial = Latin1ToUtf8(ControllerSerialOf(target.info));
    entry_.model = Latin1ToUtf8(ControllerModelOf(target.info));
    entry_.firmwareBefore = Latin1ToUtf8(FirmwareRevisionOf(target.info));
    entry_.imageSha256 = Sha256Hex(job.firmware_.image);
    entry_.imageSize = job.firmware_.image.size();
    entry_.method = method;
    entry_.recover = recover;
    if (job.records_ != nullptr) entry_.time = job.records_->Now();
    // Cleared here, so both problems describe only the latest attempt, even when no inhibitor or
    // no records are set.
    job.inhibitProblem_.clear();
    job.historyProblem_.clear();
    if (job.inhibitor_ != nullptr)
      hold_ = job.inhibitor_->Inhibit("Writing the firmware of " + entry_.device + " (" + entry_.model +
                                          ", serial " + entry_.serial + ")",
                                      job.inhibitProblem_);
  }

  void Finish(const Status& status, const FlashWriteReport& report) {
    // Without records nothing is written; the hold still lasts until the Work is destroyed at the
    // end of the caller's scope.
    if (job_.records_ == nullptr) return;
    entry_.erasedSectors = report.erasedSectors;
    entry_.programmedSectors = report.programmedSectors;
    entry_.bootAreaWritten = report.bootAreaWritten;
    // A success is "done"; a failure stores the name of its kind here and its text in status.
    entry_.outcome = status ? "done" : ErrorKindName(status.error().kind);
    entry_.status = status ? "" : Latin1ToUtf8(status.error().text);
    // The elapsed time since construction, taken on the steady clock so that a change of the wall
    // clock does not skew it.
    entry_.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    entry_.backup = job_.backup_;
    if (Status recorded = job_.records_->Record(entry_); !recorded)
      job_.historyProblem_ = recorded.error().text;
  }

 private:
  FirmwareJob& job_;
  std::chrono::steady_clock::time_point started_;
  FlashHistoryEntry entry_;
  std::unique_ptr<Inhibitor::Hold> hold_;
};

namespace {

std::string ToHex(std::uint32_t value) {
  char text[16];
  // Uppercase hex without a prefix; a 32-bit value needs at most eight digits, which fit the
  // buffer.
  std::snprintf(text, sizeof text, "%X", value);
  return text;
}

}  // namespace

Message FirmwareWriteQuestion(const std::string& device, const EnclosureDescription& target,
                              const LoadedFirmware& firmware, const std::string& how) {
  const std::string file = firmware.file.empty() ? std::string("(no file name)") : firmware.file;
  return Message{"Write this firmware image into the enclosure's flash?\n\nEnclosure: " + device + ", " +
                     ControllerModelOf(target.info) + ", serial " + ControllerSerialOf(target.info) +
                     ", F/W " + FirmwareRevisionOf(target.info) + "\nImage: " + file + "\n       " +
                     std::to_string(firmware.image.size()) + " bytes, SHA-256 " + Sha256Hex(firmware.image) +
                     "\n\n" + how + "\nThe enclosure must stay switched on until the work ends.",
                 "Firmware Upgrade", MessageIcon::Question, MessageOwner::Application};
}

std::optional<FirmwareJob::Action> FirmwareJob::Begin() {
  if (busy_) return std::nullopt;
  // Built in place, so the Action's constructor sets busy_ and its destructor clears it when the
  // caller's optional goes.
  return std::optional<Action>(std::in_place, *this);
}

Result<EnclosureDescription> FirmwareJob::Resolve(std::int32_t position) const {
  // An empty registry gives NoDeviceError; a negative or out-of-range position gives
  // NoUpgradeTargetError.
  if (registry_.Count() == 0) return NoDeviceError();
  if (position < 0) return NoUpgradeTargetError();
  const auto enclosure = registry_.At(static_cast<std::size_t>(position));
  if (!enclosure) return NoUpgradeTargetError();
  return *enclosure;
}

Status FirmwareJob::Upgrade(std::int32_t position, Reporter& reporter, Progress& progress) {
  return Upgrade(position, UpgradeRequest{}, reporter, progress);
}

Status FirmwareJob::Upgrade(std::int32_t position, const UpgradeRequest& request, Reporter& reporter,
                            Progress& progress) {
  // Reset before any check, so LastReport and LastBackup never show an earlier attempt after an
  // early failure.
  report_ = FlashWriteReport{};
  report_.method = request.method;
  backup_.clear();
  // The image is checked before anything is asked of a device.
  if (Status usable = CheckUpgradeImage(firmware_.image, firmware_.flashSize, reporter); !usable)
    return usable;
  Result<EnclosureDescription> target = Resolve(position);
  if (!target) {
    reporter.Report(target.error());
    // The resolve failure is reported as it is, but returned with the NoUpgradeMode kind.
    return target.error().As(ErrorKind::NoUpgradeMode);
  }
  target_ = *target;
  // The text passed picks recovery first, then the whole flash for Full, and otherwise the changed
  // sectors.
  if (confirm_ && !confirm_(*target, request.recover                         ? kWritesRecovery
                                     : request.method == UpgradeMethod::Full ? kWritesWholeFlash
                                                                             : kWritesChangedSectors))
    return Error{ErrorKind::Declined, {}, {}, std::nullopt};
  Work work(*this, *target, request.method == UpgradeMethod::Full ? "full" : "changed-sectors",
            request.recover, request.device);

  UpgradeOptions options;
  options.method = request.method;
  options.recover = request.recover;
  options.deviceName = request.device;
  // A copy is asked for only when records exist and backups are on. Serial and revision are
  // captured by value, and the kept path lands in backup_ for LastBackup and the history entry.
  if (records_ != nullptr && backups_) {
    const std::string serial = ControllerSerialOf(target->info);
    const std::string revision = FirmwareRevisionOf(target->info);
    options.keepBackup = [this, serial, revision](std::span<const std::uint8_t> flash) -> Status {
      Result<std::string> kept = records_->KeepBackup(serial, revision, flash);
      if (!kept) return kept.error();
      backup_ = *kept;
      return {};
    };
  }
  Status done = RunUpgrade(commands_, FlashTarget{registry_, *target}, firmware_.image, firmware_.flashSize,
                           options, reporter, progress, report_);
  // Finish reads report_ as RunUpgrade left it, so the counts of a failed run are recorded too.
  work.Finish(done, report_);
  return done;
}

Result<std::vector<std::uint8_t>> FirmwareJob::ReadFlash(std::int32_t position, Reporter& reporter,
                                                         Progress& progress) {
  Result<EnclosureDescription> target = Resolve(position);
  if (!target) {
    reporter.Report(target.error());
    return target.error();
  }
  target_ = *target;
  // Reading takes no confirmation and creates no Work, so it adds no history entry and holds
  // nothing off.
  return ReadFlashCopy(commands_, FlashTarget{registry_, *target}, firmware_.flashSize, reporter, progress);
}

Status FirmwareJob::DirectProgram(std::int32_t position, std::uint32_t startOffset, Reporter& reporter,
                                  Progress& progress, const std::string& device) {
  if (Status usable = CheckDirectImage(firmware_.image, firmware_.flashSize, startOffset, reporter); !usable)
    return usable;
  Result<EnclosureDescription> target = Resolve(position);
  if (!target) {
    reporter.Report(target.error());
    return target.error();
  }
  target_ = *target;
  if (confirm_ &&
      !confirm_(*target, "Direct programming: the flash is erased and written from 0x" + ToHex(startOffset) +
                             " to its end, without checks and without a verify."))
    return Error{ErrorKind::Declined, {}, {}, std::nullopt};
  Work work(*this, *target, "direct", false, device);
  Status done = RunDirectProgramming(commands_, FlashTarget{registry_, *target}, firmware_.image,
                                     firmware_.flashSize, startOffset, reporter, progress);
  // Direct programming erases and writes everything from its start offset; how far a failed
  // one came is not counted.
  FlashWriteReport report;
  // Counted from the offset to the end of the flash: a 2 MiB flash, a start of 64 KiB and a 4 KiB
  // erase size give 496 sectors.
  const std::uint32_t sectors = (firmware_.flashSize - startOffset) / DefaultFlashGeometry().eraseSize;
  report.erasedSectors = done ? sectors : 0;
  report.programmedSectors = done ? sectors : 0;
  // The boot area counts as written only after a success that started below lowAreaLimit.
  report.bootAreaWritten = done && startOffset < DefaultFlashGeometry().lowAreaLimit;
  work.Finish(done, report);
  return done;
}

}  // namespace caspira
