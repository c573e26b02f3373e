// caspira-cli upgrade, read-flash and history: the firmware job with the window's checks and
// refusals, writing only the sectors that differ unless asked for the whole flash, with a copy
// of the flash kept before and every attempt in the history; progress as a bar on a terminal,
// one JSON line per step otherwise. While the flash is worked on, the signals that would end
// the program wait.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <ostream>

#include "application/flash_records.h"
#include "cli/commands/commands.h"
#include "cli/flash_signals.h"
#include "cli/report.h"
#include "firmware/firmware_image.h"
#include "firmware/firmware_loader.h"
#include "firmware/sha256.h"
#include "platform/linux/local_file_system.h"
#include "platform/replace_file.h"
#include "platform/text.h"

namespace caspira::cli {
namespace {

struct UpgradeOptions {
  std::string device;
  std::string image;
  bool yes = false;
  bool full = false;
  bool recover = false;
};

// Shows the upgrade's progress: a bar redrawn on one terminal line, or one JSON line per
// change of what the window would show (the panel opened, a phase, a checkpoint, the end).
class ProgressView {
 public:
  ProgressView(std::ostream& out, bool terminal) : out_(out), terminal_(terminal) {}

  void Show(const Progress& progress, Progress::Change change) {
    if (change == Progress::Change::Step) {
      if (terminal_) Draw(progress, false);
      return;
    }
    if (change == Progress::Change::Reset) return;
    const std::optional<std::string>& status = progress.CheckpointStatus();
    if (terminal_) {
      if (status) {
        out_ << "\r\033[K" << PrintableText(*status) << '\n';
        shown_ = -1;
      }
      if (change == Progress::Change::Finished) {
        out_ << "\r\033[K" << std::flush;
        return;
      }
      Draw(progress, true);
      return;
    }
    nlohmann::ordered_json line = {{"event", "progress"},
                                   {"step", JsonText(progress.Caption())},
                                   {"position", progress.Done()},
                                   {"maximum", progress.Total()}};
    if (status) line["status"] = JsonText(*status);
    WriteJson(out_, line, -1);
    out_ << std::flush;
  }

 private:
  void Draw(const Progress& progress, bool always) {
    if (progress.Total() <= 0) return;
    const int percent = progress.Percent();
    if (!always && percent == shown_) return;
    shown_ = percent;
    constexpr int kWidth = 40;
    const int filled = percent * kWidth / 100;
    out_ << "\r[" << std::string(static_cast<std::size_t>(filled), '#')
         << std::string(static_cast<std::size_t>(kWidth - filled), '-') << "] " << percent << "%  "
         << PrintableText(progress.Caption()) << "\033[K" << std::flush;
  }

  std::ostream& out_;
  bool terminal_;
  int shown_ = -1;
};

std::string Sectors(std::uint32_t n) {
  return std::to_string(n) + (n == 1 ? " sector" : " sectors");
}

// Seconds the work still needs. Steps do not all take the same time (a sector erase takes
// far longer than a read), so the current phase is reckoned at its own pace and what comes
// after it at the pace of the first phase (a read of the flash, like the verify that ends
// the work); without phase sizes, at the pace so far.
class TimeLeft {
 public:
  void Note(const Progress& p) {
    const auto now = std::chrono::steady_clock::now();
    if (p.PhaseIndex() != phase_) {
      if (phase_ == 1 && p.PhaseStart() > 0)
        firstPhaseRate_ = Seconds(started_, now) / static_cast<double>(p.PhaseStart());
      phase_ = p.PhaseIndex();
      phaseStarted_ = now;
      if (phase_ == 1) started_ = now;
    }
  }
  int Estimate(const Progress& p) const {
    const auto now = std::chrono::steady_clock::now();
    const std::int32_t inPhase = p.Done() - p.PhaseStart();
    if (p.PhaseSteps() <= 0 || inPhase <= 0) {
      if (p.Done() <= 0 || p.Total() <= p.Done()) return 1;
      return static_cast<int>(Seconds(started_, now) * (p.Total() - p.Done()) / p.Done()) + 1;
    }
    const double rate = Seconds(phaseStarted_, now) / inPhase;
    const std::int32_t phaseLeft = std::max(0, p.PhaseSteps() - inPhase);
    const std::int32_t afterPhase = std::max(0, p.Total() - (p.PhaseStart() + p.PhaseSteps()));
    const double later = firstPhaseRate_ > 0 ? firstPhaseRate_ : rate;
    return static_cast<int>(rate * phaseLeft + later * afterPhase) + 1;
  }

 private:
  static double Seconds(std::chrono::steady_clock::time_point from,
                        std::chrono::steady_clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
  }
  int phase_ = 0;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point phaseStarted_ = started_;
  double firstPhaseRate_ = 0;
};

// Flash work as caspira-cli runs it: the deferred signals said when they come, the progress
// shown, the logind inhibitor held (or why not, said once).
class FlashWorkView {
 public:
  FlashWorkView(Context& context, Session& session, DeferredSignals& signals)
      : context_(context),
        signals_(signals),
        view_(context.env.out, context.env.outTerminal),
        progress_([this, &session](const Progress& p, Progress::Change change) {
          if (p.CheckpointStatus()) session.reporter().SetStatus(*p.CheckpointStatus());
          view_.Show(p, change);
          timeLeft_.Note(p);
          if (context_.env.progressHook) context_.env.progressHook(p);
          if (const int signal = signals_.TakeArrived(); signal != 0) Deferred(signal, p);
        }) {}

  Progress& progress() { return progress_; }

 private:
  void Deferred(int signal, const Progress& p) {
    context_.env.err << "\ncaspira-cli: " << SignalName(signal)
                     << " received; the flash work finishes first (about " << timeLeft_.Estimate(p)
                     << " s left): an enclosure whose flash is left half written may not start again\n"
                     << std::flush;
  }

  Context& context_;
  DeferredSignals& signals_;
  ProgressView view_;
  TimeLeft timeLeft_;
  Progress progress_;
};

void PrepareJob(Context& context, FirmwareJob& job) {
  job.SetRecords(&context.Records(), true);
  job.SetInhibitor(context.inhibitor());
}

void SayWhatTheJobCouldNot(Context& context, const FirmwareJob& job) {
  if (!job.InhibitProblem().empty())
    context.env.err << "caspira-cli: shutdown and sleep were not held off: "
                    << PrintableText(job.InhibitProblem()) << '\n';
  if (!job.HistoryProblem().empty())
    context.env.err << "caspira-cli: " << PrintableText(job.HistoryProblem()) << '\n';
}

// How far an upgrade got, for the result line of one that ends by an exception.
enum class UpgradeStage {
  NotStarted,  // nothing was asked of the enclosure's flash
  Working,     // the job was started: the flash may have been written
  Told,        // its result line is written
};

int RunUpgrade(Context& context, const UpgradeOptions& options, UpgradeStage& stage) {
  Environment& env = context.env;
  // A reader that stops reading (`| head`) must not end the program half way through the
  // flash: writes to it fail instead, and the outcome decides the exit code.
  const IgnoredSigpipe sigpipe;
  env.outcomeDecides = true;
  CliDialogs* dialogs = nullptr;
  const auto show = [&env, &dialogs](const Message& message) {
    if (dialogs != nullptr) {
      dialogs->ShowMessage(message);
    } else {
      env.err << "caspira-cli: " << PrintableText(message.text, true) << '\n';
    }
  };
  // The image first: a file that cannot be used stops everything before a device is asked.
  // A path that names nothing, or a directory, is a wrong command line; it is found here
  // rather than while the command line is read so that the result line says so too.
  std::error_code error;
  const std::filesystem::file_status image = std::filesystem::status(options.image, error);
  if (image.type() == std::filesystem::file_type::not_found)
    throw CliFailure{kExitUsage, PrintableText(options.image) + ": no such file; nothing was sent"};
  if (image.type() == std::filesystem::file_type::directory)
    throw CliFailure{
        kExitUsage, PrintableText(options.image) + " is a directory, not a firmware image; nothing was sent"};
  const FirmwareLoad load = LoadFirmwareFile(options.image, OpenFirmwareFile, show);
  if (load.image.empty()) {
    // Read whole but not a firmware image: refused; not read at all: failed.
    throw CliFailure{load.checksumText ? kExitRefused : kExitFailed,
                     PrintableText(options.image) + ": no firmware image was loaded; nothing was sent"};
  }
  Session& session = context.OpenSession();
  dialogs = &session.dialogs();
  const std::size_t slot = session.Resolve(options.device);
  const EnclosureInfo info = session.Info(slot);
  FirmwareJob& job = session.job();
  PrepareJob(context, job);

  dialogs->AssumeYes(options.yes);
  const char* how = options.full      ? "erasing and writing the whole flash"
                    : options.recover ? "recovering an incomplete flash, writing the sectors that differ"
                                      : "writing only the sectors that differ";
  const std::string question = "Upgrade the firmware of " + info.name + " (" + info.model + ", serial " +
                               info.serial + ", F/W " + info.revision + ") with " + options.image + " (" +
                               std::to_string(load.image.size()) + " bytes, SHA-256 " +
                               Sha256Hex(load.image) + "), " + how +
                               "? The enclosure must stay switched on until the upgrade ends.";
  if (!dialogs->AskYesNo(AppMessage(question, "Firmware Upgrade"))) {
    throw CliFailure{kExitRefused, dialogs->Unanswerable()
                                       ? "an upgrade needs --yes when not run on a terminal; nothing was sent"
                                       : "not upgraded; nothing was sent"};
  }

  job.Firmware().Install(load.image);
  FirmwareJob::UpgradeRequest request;
  request.method = options.full ? UpgradeMethod::Full : UpgradeMethod::ChangedSectors;
  request.recover = options.recover;
  request.device = info.name;
  Status upgraded;
  {
    // As the window's firmware action: the job's guard for the whole upgrade; the signals
    // that would end the program wait until the device has left upgrade mode.
    DeferredSignals signals;
    FlashWorkView work(context, session, signals);
    const auto action = job.Begin();
    stage = UpgradeStage::Working;
    upgraded = job.Upgrade(static_cast<std::int32_t>(slot), request, session.reporter(), work.progress());
  }
  SayWhatTheJobCouldNot(context, job);
  const FlashWriteReport& report = job.LastReport();
  stage = UpgradeStage::Told;
  if (!env.outTerminal) {
    nlohmann::ordered_json result = {{"event", "result"}, {"result", upgraded ? "done" : "failed"}};
    if (!upgraded) {
      result["outcome"] = OutcomeName(upgraded.error().kind);
      result["status"] = JsonText(session.LastStatus());
      if (const std::string cause = CauseText(upgraded.error()); !cause.empty()) result["cause"] = cause;
    }
    result["method"] = options.full ? "full" : "changed-sectors";
    result["erased_sectors"] = report.erasedSectors;
    result["programmed_sectors"] = report.programmedSectors;
    result["boot_area_written"] = report.bootAreaWritten;
    if (report.recovering) result["recovered"] = true;
    if (!job.LastBackup().empty()) result["backup"] = job.LastBackup();
    WriteJson(env.out, result, -1);
    env.out << std::flush;
  } else {
    env.out << (upgraded ? "done" : "failed") << ": " << Sectors(report.erasedSectors) << " erased, "
            << report.programmedSectors << " programmed"
            << (report.bootAreaWritten ? ", boot loader written" : ", boot loader untouched") << '\n';
    if (!job.LastBackup().empty()) env.out << "the flash as it was is kept in " << job.LastBackup() << '\n';
    if (!upgraded)
      if (const std::string cause = CauseText(upgraded.error()); !cause.empty())
        env.err << "caspira-cli: " << cause << '\n';
  }
  return upgraded ? kExitOk : ExitCodeOf(upgraded.error().kind);
}

int RunReadFlash(Context& context, const std::string& device, const std::string& file) {
  // Refused before the enclosure is asked: a file of the user's is never written over.
  if (std::filesystem::exists(std::filesystem::symlink_status(file)))
    throw CliFailure{kExitRefused, PrintableText(file) + " exists; name a new file. Nothing was read."};
  Session& session = context.OpenSession();
  const std::size_t slot = session.Resolve(device);
  FirmwareJob& job = session.job();
  Result<std::vector<std::uint8_t>> flash = std::vector<std::uint8_t>{};
  {
    DeferredSignals signals;
    FlashWorkView work(context, session, signals);
    const auto action = job.Begin();
    flash = job.ReadFlash(static_cast<std::int32_t>(slot), session.reporter(), work.progress());
  }
  if (!flash) {
    const std::string cause = CauseText(flash.error());
    throw CliFailure{ExitCodeOf(flash.error().kind),
                     session.Info(slot).name + ": the flash could not be read" +
                         (flash.error().text.empty() ? "" : ": " + PrintableText(flash.error().text)) +
                         (cause.empty() ? "" : " (" + cause + ")"),
                     flash.error().kind == ErrorKind::InUse};
  }
  LocalFileSystem files;
  const std::string_view bytes(reinterpret_cast<const char*>(flash->data()), flash->size());
  if (const ReplaceOutcome saved = ReplaceFile(files, file, bytes); !saved)
    throw CliFailure{kExitFailed, PrintableText(file) + " could not be written: " + saved.error};
  context.env.err << "caspira-cli: " << flash->size() << " bytes of " << session.Info(slot).name
                  << "'s flash (SHA-256 " << Sha256Hex(*flash) << ") saved in " << PrintableText(file)
                  << '\n';
  return kExitOk;
}

int RunHistory(Context& context, bool json) {
  const FlashRecords& records = context.Records();
  std::size_t unreadable = 0;
  const std::vector<FlashHistoryEntry> history = records.History(unreadable);
  if (unreadable > 0)
    context.env.err << "caspira-cli: " << unreadable << " line" << (unreadable == 1 ? "" : "s") << " of "
                    << records.HistoryPath() << " could not be read\n";
  if (json) {
    nlohmann::ordered_json all = nlohmann::ordered_json::array();
    for (const FlashHistoryEntry& e : history) all.push_back(FlashHistoryJson(e));
    WriteJson(context.env.out, {{"history", all}}, 2);
    return kExitOk;
  }
  if (history.empty()) {
    context.env.out << "no firmware writes recorded in " << records.HistoryPath() << '\n';
    return kExitOk;
  }
  // The history file is ours, but its texts came from devices: shown without control
  // characters.
  const auto shown = [](const std::string& utf8) { return PrintableUtf8(utf8); };
  for (const FlashHistoryEntry& e : history) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", e.seconds);
    context.env.out << shown(e.time) << "  " << shown(e.device) << "  " << shown(e.model) << "  serial "
                    << shown(e.serial) << "  F/W " << shown(e.firmwareBefore) << '\n'
                    << "  " << shown(e.method) << (e.recover ? " (recovery)" : "") << ": " << shown(e.outcome)
                    << ", " << Sectors(e.erasedSectors) << " erased, " << e.programmedSectors << " programmed"
                    << (e.bootAreaWritten ? ", boot loader written" : "") << ", " << seconds << " s\n"
                    << "  image " << e.imageSize << " bytes, SHA-256 " << shown(e.imageSha256) << '\n';
    if (!e.status.empty()) context.env.out << "  " << shown(e.status) << '\n';
    if (!e.backup.empty()) context.env.out << "  flash before: " << shown(e.backup) << '\n';
  }
  return kExitOk;
}

}  // namespace

void AddUpgradeCommand(CLI::App& app, Context& context) {
  CLI::App* command = app.add_subcommand("upgrade", "Write a firmware image into an enclosure's flash");
  auto options = std::make_shared<UpgradeOptions>();
  command->add_option("DEVICE", options->device, "Kernel name (sdb), /dev path or serial")->required();
  command->add_option("IMAGE", options->image, "The firmware image file")->required();
  command->add_flag("--yes", options->yes, "Upgrade without asking");
  command->add_flag("--full", options->full,
                    "Erase, write and verify the whole flash, as the window's Start Upgrade does, instead of "
                    "only the sectors that differ");
  command->add_flag(
      "--recover", options->recover,
      "For a flash an interrupted upgrade left incomplete (its record area reads erased): write the "
      "image without the configuration version and activity checks such a flash cannot pass");
  command->callback([&context, options] {
    context.action = [&context, options] {
      // A script reading the JSON lines always gets a last line that says how it ended,
      // also when nothing was started (no image, no such device, not confirmed) or the
      // program itself failed, then before the flash work (not-started) or during it, when
      // the flash may be half written (flash-failed, the exit code's 1).
      UpgradeStage stage = UpgradeStage::NotStarted;
      const auto tell = [&context, &stage](const char* outcome, const std::string& status) {
        if (context.env.outTerminal || stage == UpgradeStage::Told) return;
        if (stage == UpgradeStage::Working) outcome = "flash-failed";
        const nlohmann::ordered_json result = {
            {"event", "result"}, {"result", "failed"}, {"outcome", outcome}, {"status", status}};
        // The message may quote a path typed by the user, which need not be UTF-8.
        WriteJson(context.env.out, result, -1);
        context.env.out << std::flush;
      };
      try {
        return RunUpgrade(context, *options, stage);
      } catch (const CliFailure& failure) {
        // A device another program holds is the procedure's own refusal, found earlier.
        tell(failure.inUse ? "in-use" : "not-started", failure.message);
        throw;
      } catch (const std::exception& e) {
        tell("not-started", Latin1ToUtf8(e.what()));
        throw;
      }
    };
  });
}

void AddReadFlashCommand(CLI::App& app, Context& context) {
  CLI::App* command = app.add_subcommand("read-flash", "Save a copy of an enclosure's flash in a new file");
  auto device = std::make_shared<std::string>();
  auto file = std::make_shared<std::string>();
  command->add_option("DEVICE", *device, "Kernel name (sdb), /dev path or serial")->required();
  command->add_option("FILE", *file, "The new file")->required();
  command->callback([&context, device, file] {
    context.action = [&context, device, file] { return RunReadFlash(context, *device, *file); };
  });
}

void AddHistoryCommand(CLI::App& app, Context& context) {
  CLI::App* command = app.add_subcommand("history", "Show every firmware write this user's programs made");
  auto json = std::make_shared<bool>(false);
  command->add_flag("--json", *json, "Print JSON");
  command->callback(
      [&context, json] { context.action = [&context, json] { return RunHistory(context, *json); }; });
}

}  // namespace caspira::cli
