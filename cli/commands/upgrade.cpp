// caspira-cli upgrade: the window's firmware upgrade (RunFirmwareUpgrade), with its checks
// and refusals; its progress as a bar on a terminal, one JSON line per step otherwise.
#include <algorithm>
#include <ostream>

#include "cli/commands/commands.h"
#include "cli/report.h"
#include "cli/text.h"
#include "firmware/firmware_image.h"
#include "firmware/firmware_loader.h"
#include "firmware/flash_commands.h"
#include "firmware/flash_procedures.h"

namespace caspira::cli {
namespace {

struct UpgradeOptions {
  std::string device;
  std::string image;
  bool yes = false;
};

const char* OutcomeName(UpgradeOutcome outcome) {
  switch (outcome) {
    case UpgradeOutcome::Done: return "done";
    case UpgradeOutcome::NoImage: return "no-image";
    case UpgradeOutcome::ShortImage: return "short-image";
    case UpgradeOutcome::NoUpgradeMode: return "no-upgrade-mode";
    case UpgradeOutcome::RecordUnreadable: return "record-unreadable";
    case UpgradeOutcome::VersionMismatch: return "version-mismatch";
    case UpgradeOutcome::DeviceBusy: return "device-busy";
    case UpgradeOutcome::InUse: return "in-use";
    case UpgradeOutcome::FlashFailed: return "flash-failed";
  }
  return "failed";
}

int ExitCodeOf(UpgradeOutcome outcome) {
  switch (outcome) {
    case UpgradeOutcome::Done: return kExitOk;
    case UpgradeOutcome::NoImage:
    case UpgradeOutcome::ShortImage:
    case UpgradeOutcome::VersionMismatch:
    case UpgradeOutcome::DeviceBusy:
    case UpgradeOutcome::InUse: return kExitRefused;
    case UpgradeOutcome::NoUpgradeMode:
    case UpgradeOutcome::RecordUnreadable: return kExitNotAnswering;
    case UpgradeOutcome::FlashFailed: return kExitFailed;
  }
  return kExitFailed;
}

// Shows the procedure's display: a bar redrawn on one terminal line, or one JSON line per
// step of the procedure.
class ProgressView {
 public:
  ProgressView(std::ostream& out, bool terminal, const AppState& state)
      : out_(out), terminal_(terminal), state_(state) {}

  void Apply(const FlashDisplay& display) {
    if (display.caption) caption_ = *display.caption;
    if (display.maximum) maximum_ = *display.maximum;
    if (display.position) position_ = *display.position;
    if (terminal_) {
      if (display.status) {
        out_ << "\r\033[K" << PrintableText(*display.status) << '\n';
        shown_ = -1;
      }
      if (display.panelShown && !*display.panelShown) {
        out_ << "\r\033[K" << std::flush;
        return;
      }
      Draw(true);
      return;
    }
    nlohmann::ordered_json line = {
        {"event", "progress"}, {"step", JsonText(caption_)}, {"position", position_}, {"maximum", maximum_}};
    if (display.status) line["status"] = JsonText(*display.status);
    out_ << line.dump() << '\n' << std::flush;
  }

  // Between the flash operation's steps: the bar follows the count of steps done.
  void Step() {
    position_ = state_.ProgressCount;
    if (terminal_) Draw(false);
  }

 private:
  void Draw(bool always) {
    if (maximum_ <= 0) return;
    const int percent =
        static_cast<int>(std::clamp<std::int64_t>(std::int64_t{position_} * 100 / maximum_, 0, 100));
    if (!always && percent == shown_) return;
    shown_ = percent;
    constexpr int kWidth = 40;
    const int filled = percent * kWidth / 100;
    out_ << "\r[" << std::string(static_cast<std::size_t>(filled), '#')
         << std::string(static_cast<std::size_t>(kWidth - filled), '-') << "] " << percent << "%  "
         << PrintableText(caption_) << "\033[K" << std::flush;
  }

  std::ostream& out_;
  bool terminal_;
  const AppState& state_;
  std::string caption_;
  std::int32_t maximum_ = 0;
  std::int32_t position_ = 0;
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

  AppState& state = session.state();
  InstallImage(state, load.image);
  ProgressView view(env.out, env.outTerminal, state);
  session.SetPump([&view] { view.Step(); });
  FirmwareUi ui{*dialogs,
                [&view, &session](const FlashDisplay& display) {
                  if (display.status) session.SetStatus(*display.status);
                  view.Apply(display);
                },
                [&session] { return session.LastStatus(); },
                {}};
  FlashCommands flash(state, session.commands());
  UpgradeOutcome outcome = UpgradeOutcome::FlashFailed;
  // As the window's firmware action: busy for its whole length, and no target afterwards.
  state.OperationBusy = true;
  state.CurrentSlot = static_cast<std::int32_t>(slot);
  const bool ok = RunFirmwareUpgrade(state, flash, ui, static_cast<std::int32_t>(slot), &outcome);
  state.OperationBusy = false;
  state.ClearUpgradeTarget();
  session.SetPump({});
  // Only a procedure that says it erased, programmed and verified the flash is done.
  const bool done = ok && outcome == UpgradeOutcome::Done;
  if (!env.outTerminal) {
    nlohmann::ordered_json result = {{"event", "result"}, {"result", done ? "done" : "failed"}};
    if (!done) {
      result["outcome"] = OutcomeName(outcome);
      result["status"] = JsonText(session.LastStatus());
    }
    env.out << result.dump() << '\n';
  } else {
    env.out << (done ? "done\n" : "failed\n");
  }
  return done ? kExitOk : ExitCodeOf(outcome == UpgradeOutcome::Done ? UpgradeOutcome::FlashFailed : outcome);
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
