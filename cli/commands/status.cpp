// caspira-cli status: what the RAID panel shows, for one enclosure or all of them, as text,
// JSON or the Prometheus text format; its exit code carries their health (cli/health.h).
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cli/commands/commands.h"
#include "cli/commands/device_checks.h"
#include "cli/health.h"
#include "cli/report.h"
#include "cli/serial_keyed_file.h"
#include "cli/session.h"
#include "platform/text.h"
#include "raid/progress_estimate.h"

namespace caspira::cli {
namespace {

struct StatusOptions {
  std::string device;
  bool json = false;
  std::string format = "text";
};

using Rates = std::vector<std::optional<ProgressRate>>;

void WriteDocument(std::ostream& out, const std::string& format,
                   const std::vector<EnclosureReading>& readings, const Rates& rates) {
  if (format == "json") {
    nlohmann::ordered_json doc = {{"enclosures", nlohmann::ordered_json::array()}};
    for (std::size_t i = 0; i < readings.size(); ++i)
      if (readings[i].view)
        doc["enclosures"].push_back(StatusJson(readings[i].info, *readings[i].view, rates[i]));
    WriteJson(out, doc, 2);
  } else if (format == "prometheus") {
    std::vector<MetricsInput> metrics;
    for (std::size_t i = 0; i < readings.size(); ++i)
      metrics.push_back({readings[i], std::nullopt, rates[i]});
    WritePrometheus(out, metrics);
  }
}

// A single read says nothing of a rebuild's pace; the reads of earlier runs do. Each run
// leaves what it saw of every running activity in the state directory, by serial, and the
// next one takes the rate from the percent's change between them. An estimate not looked at
// for a day is forgotten. Nothing here is worth failing a status for: a directory that
// cannot be written only means no rate.
constexpr const char* kProgressFileName = "progress";
constexpr double kForgetAfterSeconds = 86400;

Rates EstimateRates(Context& context, const std::vector<EnclosureReading>& readings) {
  Rates rates(readings.size());
  std::string directory;
  try {
    directory = context.StateDirectory();
  } catch (const CliFailure&) {
    return rates;
  }
  const std::string path = directory + "/" + kProgressFileName;
  FileSystem& files = context.Files();
  const double now = context.Now();
  std::map<std::string, std::string> saved = ReadSerialKeyed(files, path);
  // Stale entries, and those of a clock that went back, are no start for an estimate.
  bool changed =
      std::erase_if(saved, [now](const auto& entry) {
        const auto estimate = ProgressEstimate::Parse(entry.second);
        return !estimate || estimate->LastSeen() > now || now - estimate->LastSeen() > kForgetAfterSeconds;
      }) > 0;
  for (std::size_t i = 0; i < readings.size(); ++i) {
    const EnclosureReading& reading = readings[i];
    if (!reading.view) continue;
    const auto it = saved.find(reading.info.serial);
    ProgressEstimate estimate = it != saved.end()
                                    ? ProgressEstimate::Parse(it->second).value_or(ProgressEstimate())
                                    : ProgressEstimate();
    estimate.Observe(now, reading.view->activity);
    rates[i] = estimate.Rate();
    if (reading.view->activity) {
      saved[reading.info.serial] = estimate.Serialize();
      changed = true;
    } else {
      changed = saved.erase(reading.info.serial) > 0 || changed;
    }
  }
  if (changed) {
    std::string ignored;
    if (files.CreateDirectories(directory, ignored)) static_cast<void>(WriteSerialKeyed(files, path, saved));
  }
  return rates;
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
    const Rates rates = EstimateRates(context, readings);
    bool first = true;
    for (std::size_t i = 0; i < readings.size(); ++i) {
      const EnclosureReading& reading = readings[i];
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
        PrintStatus(context.env.out, reading.info, *reading.view, rates[i]);
        first = false;
      }
    }
    WriteDocument(context.env.out, format, readings, rates);
    return code | HealthExitBits(readings);
  } catch (const CliFailure&) {
    // A script reading the document gets one whatever happened; the exit code and the
    // error output say why it is empty.
    WriteDocument(context.env.out, format, {}, {});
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
