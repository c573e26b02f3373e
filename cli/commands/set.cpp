// caspira-cli set: the buzzer and auto-scan settings, as the window's two boxes write them.
#include <ostream>

#include "cli/commands/commands.h"
#include "cli/commands/device_checks.h"
#include "platform/text.h"

namespace caspira::cli {
namespace {

struct SetOptions {
  std::string device;
  std::string buzzer;    // "on" (sounds), "off" (muted) or empty: as it is
  std::string autoScan;  // "on", "off" or empty: as it is
};

int RunSet(Context& context, const SetOptions& options) {
  if (options.buzzer.empty() && options.autoScan.empty())
    throw CliFailure{kExitUsage, "set needs --buzzer or --auto-scan"};
  Session& session = context.OpenSession();
  const std::size_t slot = session.Resolve(options.device);
  const EnclosureInfo info = session.Info(slot);
  const RaidStatusRecord record = ReadRecordOrFail(session, slot);
  // The window offers the Auto Scan box only for firmware that knows the setting.
  if (!options.autoScan.empty() && !info.autoScanSupported)
    throw CliFailure{kExitRefused, PrintableText(info.name) + ": firmware " + PrintableText(info.revision) +
                                       " has no auto scan setting; nothing was sent"};
  // Both settings go out in one command: the one not given is sent as the device has it.
  const bool buzzerMute = options.buzzer.empty() ? BuzzerMuted(record) : options.buzzer == "off";
  const bool autoScan = options.autoScan.empty() ? AutoScanOn(record) : options.autoScan == "on";
  const Status written = session.commands().WriteSettings(*session.registry().At(slot), buzzerMute, autoScan);
  if (!written)
    throw CliFailure{ExitCodeOf(written.error().kind),
                     PrintableText(info.name) + ": the settings were not written" +
                         (written.error().text.empty() ? "" : ": " + written.error().text)};
  context.env.out << PrintableText(info.name) << ": buzzer " << (buzzerMute ? "off" : "on") << ", auto scan "
                  << (autoScan ? "on" : "off") << '\n';
  return kExitOk;
}

}  // namespace

void AddSetCommand(CLI::App& app, Context& context) {
  CLI::App* command = app.add_subcommand("set", "Switch the buzzer and the automatic surface scan on or off");
  auto options = std::make_shared<SetOptions>();
  command->add_option("DEVICE", options->device, "Kernel name (sdb), /dev path or serial")->required();
  command->add_option("--buzzer", options->buzzer, "on: the buzzer sounds; off: muted")
      ->check(CLI::IsMember({"on", "off"}));
  command->add_option("--auto-scan", options->autoScan, "Automatic surface scan when idle")
      ->check(CLI::IsMember({"on", "off"}));
  command->callback(
      [&context, options] { context.action = [&context, options] { return RunSet(context, *options); }; });
}

}  // namespace caspira::cli
