// caspira-cli status: what the RAID panel shows, for one enclosure or all of them.
#include <ostream>

#include "cli/commands/commands.h"
#include "cli/report.h"
#include "cli/session.h"
#include "cli/text.h"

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
  session.dialogs().SetQuiet(true);
  nlohmann::ordered_json doc = {{"enclosures", nlohmann::ordered_json::array()}};
  bool first = true;
  for (const std::size_t slot : slots) {
    const EnclosureInfo info = session.Info(slot);
    Sector bytes{};
    session.ClearStatus();
    if (!session.ReadRecord(slot, bytes)) {
      // The others are still shown; the exit code says one did not answer.
      if (session.InUse()) {
        context.env.err << "caspira-cli: " << info.name << ": " << session.LastStatus() << '\n';
        code = kExitRefused;
      } else {
        context.env.err << "caspira-cli: " << info.name << " does not answer"
                        << (session.LastStatus().empty() ? "" : ": " + session.LastStatus()) << '\n';
        code = kExitNotAnswering;
      }
      continue;
    }
    const RaidStatusRecord record = DecodeRaidStatusRecord(bytes);
    if (options.json) {
      doc["enclosures"].push_back(StatusJson(info, record));
    } else {
      if (!first) context.env.out << '\n';
      PrintStatus(context.env.out, info, record);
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
