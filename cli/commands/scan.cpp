// caspira-cli scan: starts or stops a surface scan of one disk.
#include <optional>
#include <ostream>

#include "cli/commands/commands.h"
#include "cli/commands/device_checks.h"
#include "cli/report.h"
#include "platform/text.h"

namespace caspira::cli {
namespace {

// `first` and `last` are optional so that an omitted bound can be told apart from an explicit 0.
struct ScanOptions {
  std::string device;
  std::string disk;    // "P0" or "P1"
  std::string action;  // "start" or "stop"
  std::optional<std::uint64_t> first;
  std::optional<std::uint64_t> last;
  bool yes = false;
};

// Builds a ScanRequest that by default covers the whole volume, checks it against the enclosure's
// state for start or stop, and sends one command. Every refusal throws before SendScan, so
// "nothing was sent" holds for each of them.
int RunScan(Context& context, const ScanOptions& options) {
  Session& session = context.OpenSession();
  const std::size_t slot = session.Resolve(options.device);
  const EnclosureInfo info = session.Info(slot);
  const std::string name = PrintableText(info.name);
  const RaidStatusRecord record = ReadRecordOrFail(session, slot);
  // CLI11 has already limited DISK to P0 or P1, so anything but "P0" is P1.
  const DiskPort port = options.disk == "P0" ? DiskPort::P0 : DiskPort::P1;
  const RaidStatusView view = ViewOfRecord(record, info.autoScanSupported, 0xFF);
  const std::uint64_t sectors = record.configuredSectors;
  ScanRequest request;
  request.disk = port == DiskPort::P0 ? 0 : 1;
  request.startLba = 0;
  // The whole volume, as the window sends it (with no size known this wraps to all ones,
  // of which 48 bits are sent).
  request.endLba = sectors - 1;

  // The start checks run in order: firmware support, no running activity, a usable disk, a known
  // size, then the requested range.
  if (options.action == "start") {
    request.start = true;
    // The window offers scan buttons only for firmware that tells scans from rebuilds; on
    // older firmware a scan would show, and be logged, as a rebuild nobody can stop here.
    if (!info.autoScanSupported)
      throw CliFailure{kExitRefused, name + ": firmware " + PrintableText(info.revision) +
                                         " has no surface scan command; nothing was sent"};
    if (view.activity)
      throw CliFailure{kExitRefused, name + ": a " + (view.activity->scan ? "scan" : "rebuild") +
                                         " is running; nothing was sent"};
    // The disk must have the initialized flag and neither the absent nor the failed flag.
    if ((PortStateOf(record.portFlags, port) & PortFlag::P0Initialized) == 0 ||
        (PortStateOf(record.portFlags, port) & (PortFlag::P0Absent | PortFlag::P0Failed)) != 0)
      throw CliFailure{kExitRefused,
                       name + ": " + options.disk + " is not an initialized disk; nothing was sent"};
    // Checked before `--first` and `--last` are applied, because `sectors - 1` would wrap for an
    // unknown size.
    if (sectors == 0)
      throw CliFailure{kExitRefused, name + ": the volume's size is unknown; nothing was sent"};
    if (options.first) request.startLba = *options.first;
    if (options.last) request.endLba = *options.last;
    // For example, with 1000 sectors the last allowed LBA is 999, so `--last 1000` is a usage
    // error.
    if (request.endLba > sectors - 1)
      throw CliFailure{kExitUsage, "--last is past the volume's last sector " + std::to_string(sectors - 1)};
    // `--first 500 --last 400` is refused; equal bounds are accepted and scan a single sector.
    if (request.startLba > request.endLba) throw CliFailure{kExitUsage, "--first is past --last"};
  } else {
    request.start = false;
    if (options.first || options.last) throw CliFailure{kExitUsage, "--first and --last belong to start"};
    // A stop is sent only when the running activity is a scan and it is on the named disk.
    if (!view.activity || !view.activity->scan || view.activity->disk != port)
      throw CliFailure{kExitRefused, name + ": no scan of " + options.disk + " is running; nothing was sent"};
    CliDialogs& dialogs = session.dialogs();
    // With `--yes` the question is answered without asking; without it and with no terminal,
    // Unanswerable selects the message that asks for `--yes`.
    dialogs.AssumeYes(options.yes);
    if (!dialogs.AskYesNo(
            AppMessage(port == DiskPort::P0 ? kTerminateScanP0 : kTerminateScanP1, "Message"))) {
      throw CliFailure{kExitRefused, dialogs.Unanswerable()
                                         ? "stopping a running scan needs --yes when not run on a terminal"
                                         : "not stopped"};
    }
  }
  // A failed write maps its error kind to the exit code, and the device's error text is appended
  // when there is one.
  const Status sent = session.commands().SendScan(*session.registry().At(slot), request);
  if (!sent)
    throw CliFailure{ExitCodeOf(sent.error().kind),
                     name + ": the scan command was not written" +
                         (sent.error().text.empty() ? "" : ": " + sent.error().text)};
  context.env.out << name << ": " << options.disk << " scan " << (request.start ? "started" : "stop sent");
  if (request.start) context.env.out << " (LBA " << request.startLba << " to " << request.endLba << ")";
  context.env.out << '\n';
  return kExitOk;
}

}  // namespace

void AddScanCommand(CLI::App& app, Context& context) {
  CLI::App* command = app.add_subcommand("scan", "Start or stop a surface scan of one disk");
  auto options = std::make_shared<ScanOptions>();
  command->add_option("DEVICE", options->device, "Kernel name (sdb), /dev path or serial")->required();
  command->add_option("DISK", options->disk, "P0 or P1")->required()->check(CLI::IsMember({"P0", "P1"}));
  command->add_option("ACTION", options->action, "start or stop")
      ->required()
      ->check(CLI::IsMember({"start", "stop"}));
  // Bounds that are given but negative are rejected while parsing; the checks against the volume's
  // size happen later, in RunScan.
  command->add_option("--first", options->first, "First LBA of the scan (start only; default 0)")
      ->check(NotNegative());
  command->add_option("--last", options->last, "Last LBA of the scan (start only; default the volume's last)")
      ->check(NotNegative());
  command->add_flag("--yes", options->yes, "Answer yes to the question before a running scan is stopped");
  command->callback(
      [&context, options] { context.action = [&context, options] { return RunScan(context, *options); }; });
}

}  // namespace caspira::cli
