// caspira-cli status: what the RAID panel shows, for one enclosure or all of them, as text,
// JSON or the Prometheus text format; its exit code carries their health (cli/health.h).
#include <ostream>

#include "cli/commands/commands.h"
#include "cli/commands/device_checks.h"
#include "cli/health.h"
#include "cli/report.h"
#include "cli/session.h"
#include "platform/text.h"

namespace caspira::cli {
namespace {

struct StatusOptions {
  std::string device;
  bool json = false;
  std::string format = "text";
};

void WriteDocument(std::ostream& out, const std::string& format,
                   const std::vector<EnclosureReading>& readings) {
  if (format == "json") {
    nlohmann::ordered_json doc = {{"enclosures", nlohmann::ordered_json::array()}};
    for (const EnclosureReading& reading : readings)
      if (reading.view) doc["enclosures"].push_back(StatusJson(reading.info, *reading.view));
    WriteJson(out, doc, 2);
  } else if (format == "prometheus") {
    std::vector<MetricsInput> metrics;
    for (const EnclosureReading& reading : readings) metrics.push_back({reading, std::nullopt});
    WritePrometheus(out, metrics);
  }
}

int RunStatus(Context& context, const StatusOptions& options) {
  const std::string format = options.json ? "json" : options.format;
  try {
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
      if (session.DeviceCount() == 0 && code == kExitOk)
        throw CliFailure{kExitNoDevice, "no enclosure found"};
      for (std::size_t slot = 0; slot < session.DeviceCount(); ++slot) slots.push_back(slot);
    }
    const std::vector<EnclosureReading> readings = ReadEnclosures(session, slots);
    bool first = true;
    for (const EnclosureReading& reading : readings) {
      if (reading.error) {
        // The others are still shown; the exit code says one did not answer.
        const Error& error = *reading.error;
        if (error.kind == ErrorKind::InUse) {
          context.env.err << "caspira-cli: " << reading.info.name << ": " << error.text << '\n';
        } else {
          context.env.err << "caspira-cli: " << RecordFailure(reading.info.name, error).message << '\n';
        }
        code = ExitCodeOf(error.kind);
        continue;
      }
      if (format == "text") {
        if (!first) context.env.out << '\n';
        PrintStatus(context.env.out, reading.info, *reading.view);
        first = false;
      }
    }
    WriteDocument(context.env.out, format, readings);
    return code | HealthExitBits(readings);
  } catch (const CliFailure&) {
    // A script reading the document gets one whatever happened; the exit code and the
    // error output say why it is empty.
    WriteDocument(context.env.out, format, {});
    throw;
  }
}

}  // namespace

void AddStatusCommand(CLI::App& app, Context& context) {
  CLI::App* command = app.add_subcommand("status", "Show the RAID status of one enclosure or of all");
  auto options = std::make_shared<StatusOptions>();
  command->add_option("DEVICE", options->device, "Kernel name (sdb), /dev path or serial; all when left out");
  command->add_option("--format", options->format, "text, json, or prometheus (the text exposition format)")
      ->check(CLI::IsMember({"text", "json", "prometheus"}));
  command->add_flag("--json", options->json, "Print JSON (as --format json)");
  command->callback(
      [&context, options] { context.action = [&context, options] { return RunStatus(context, *options); }; });
}

}  // namespace caspira::cli
