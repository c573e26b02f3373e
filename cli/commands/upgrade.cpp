// caspira-cli upgrade: the window's firmware upgrade (the firmware job), with its checks and
// refusals; its progress as a bar on a terminal, one JSON line per step otherwise.
#include <algorithm>
#include <ostream>

#include "cli/commands/commands.h"
#include "cli/report.h"
#include "firmware/firmware_image.h"
#include "firmware/firmware_loader.h"
#include "platform/text.h"

namespace caspira::cli {
namespace {

struct UpgradeOptions {
  std::string device;
  std::string image;
  bool yes = false;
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
    out_ << line.dump() << '\n' << std::flush;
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

int RunUpgrade(Context& context, const UpgradeOptions& options) {
  Environment& env = context.env;
  CliDialogs* dialogs = nullptr;
  const auto show = [&env, &dialogs](const Message& message) {
    if (dialogs != nullptr) {
      dialogs->ShowMessage(message);
    } else {
      env.err << "caspira-cli: " << PrintableText(message.text, true) << '\n';
    }
  };
  // The image first: a file that cannot be used stops everything before a device is asked.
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

  dialogs->AssumeYes(options.yes);
  const std::string question = "Upgrade the firmware of " + info.name + " (" + info.model + ", F/W " +
                               info.revision + ") with " + options.image +
                               "? The enclosure must stay switched on until the upgrade ends.";
  if (!dialogs->AskYesNo(AppMessage(question, "Firmware Upgrade"))) {
    throw CliFailure{kExitRefused, dialogs->Unanswerable()
                                       ? "an upgrade needs --yes when not run on a terminal; nothing was sent"
                                       : "not upgraded; nothing was sent"};
  }

  FirmwareJob& job = session.job();
  job.Firmware().Install(load.image);
  ProgressView view(env.out, env.outTerminal);
  Progress progress([&view, &session](const Progress& p, Progress::Change change) {
    if (p.CheckpointStatus()) session.reporter().SetStatus(*p.CheckpointStatus());
    view.Show(p, change);
  });
  // As the window's firmware action: the job's guard for the whole upgrade.
  Status upgraded;
  {
    const auto action = job.Begin();
    upgraded = job.Upgrade(static_cast<std::int32_t>(slot), session.reporter(), progress);
  }
  if (!env.outTerminal) {
    nlohmann::ordered_json result = {{"event", "result"}, {"result", upgraded ? "done" : "failed"}};
    if (!upgraded) {
      result["outcome"] = OutcomeName(upgraded.error().kind);
      result["status"] = JsonText(session.LastStatus());
      if (const std::string cause = CauseText(upgraded.error()); !cause.empty()) result["cause"] = cause;
    }
    env.out << result.dump() << '\n';
  } else {
    env.out << (upgraded ? "done\n" : "failed\n");
    if (!upgraded)
      if (const std::string cause = CauseText(upgraded.error()); !cause.empty())
        env.err << "caspira-cli: " << cause << '\n';
  }
  return upgraded ? kExitOk : ExitCodeOf(upgraded.error().kind);
}

}  // namespace

void AddUpgradeCommand(CLI::App& app, Context& context) {
  CLI::App* command = app.add_subcommand("upgrade", "Write a firmware image into an enclosure's flash");
  auto options = std::make_shared<UpgradeOptions>();
  command->add_option("DEVICE", options->device, "Kernel name (sdb), /dev path or serial")->required();
  command->add_option("IMAGE", options->image, "The firmware image file")
      ->required()
      ->check(CLI::ExistingFile);
  command->add_flag("--yes", options->yes, "Upgrade without asking");
  command->callback([&context, options] {
    context.action = [&context, options] {
      try {
        return RunUpgrade(context, *options);
      } catch (const CliFailure& failure) {
        // A script reading the JSON lines always gets a last line that says how it ended,
        // also when nothing was started (no image, no such device, not confirmed).
        if (!context.env.outTerminal) {
          // A device another program holds is the procedure's own refusal, found earlier.
          const nlohmann::ordered_json result = {{"event", "result"},
                                                 {"result", "failed"},
                                                 {"outcome", failure.inUse ? "in-use" : "not-started"},
                                                 {"status", failure.message}};
          // The message may quote a path typed by the user, which need not be UTF-8.
          context.env.out << result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
        }
        throw;
      }
    };
  });
}

}  // namespace caspira::cli
