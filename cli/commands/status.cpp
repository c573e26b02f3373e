// caspira-cli status: what the RAID panel shows, for one enclosure or all of them.
#include <ostream>

#include "cli/commands/commands.h"
#include "cli/commands/device_checks.h"
#include "cli/report.h"
#include "cli/session.h"
#include "platform/text.h"

namespace caspira::cli {
namespace {

struct StatusOptions {
  std::string device;
  bool json = false;
};

int RunStatus(Context& context, const StatusOptions& options) {
  Session& session = context.OpenSession();
  std::vector<std::size_t> slots;
  int code = kExitOk;
  if (!options.device.empty()) {
    slots.push_back(session.Resolve(options.device));
  } else {
    // Disks another program kept from this run's detection (a firmware upgrade) are likely
    // enclosures: said, and the exit code tells, so that a check of all of them never passes
    // over one.
    for (const std::string& name : session.UnprobedInUse()) {
      context.env.err << "caspira-cli: " << PrintableText(name) << ": " << kDeviceInUse << '\n';
      code = kExitRefused;
    }
    if (session.DeviceCount() == 0 && code == kExitOk) throw CliFailure{kExitNoDevice, "no enclosure found"};
    for (std::size_t slot = 0; slot < session.DeviceCount(); ++slot) slots.push_back(slot);
  }
  nlohmann::ordered_json doc = {{"enclosures", nlohmann::ordered_json::array()}};
  bool first = true;
  for (const std::size_t slot : slots) {
    const EnclosureInfo info = session.Info(slot);
    const Result<Sector> read = session.ReadRecord(slot);
    if (!read) {
      // The others are still shown; the exit code says one did not answer.
      const Error& error = read.error();
      if (error.kind == ErrorKind::InUse) {
        context.env.err << "caspira-cli: " << info.name << ": " << error.text << '\n';
      } else {
        context.env.err << "caspira-cli: " << RecordFailure(info.name, error).message << '\n';
      }
      code = ExitCodeOf(error.kind);
      continue;
    }
    const RaidStatusView view = ViewOfRecord(DecodeRaidStatusRecord(*read), info.autoScanSupported, 0xFF);
    if (options.json) {
      doc["enclosures"].push_back(StatusJson(info, view));
    } else {
      if (!first) context.env.out << '\n';
      PrintStatus(context.env.out, info, view);
    }
    first = false;
  }
  if (options.json) context.env.out << doc.dump(2) << '\n';
  return code;
}

}  // namespace

void AddStatusCommand(CLI::App& app, Context& context) {
  CLI::App* command = app.add_subcommand("status", "Show the RAID status of one enclosure or of all");
  auto options = std::make_shared<StatusOptions>();
  command->add_option("DEVICE", options->device, "Kernel name (sdb), /dev path or serial; all when left out");
  command->add_flag("--json", options->json, "Print JSON");
  command->callback(
      [&context, options] { context.action = [&context, options] { return RunStatus(context, *options); }; });
}

}  // namespace caspira::cli
