// caspira-cli check: a monitoring plugin in the manner of Nagios and Icinga: one status line
// with performance data, and the plugin's exit code (0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN).
#include <ostream>

#include "cli/commands/commands.h"
#include "cli/health.h"

namespace caspira::cli {
namespace {

// Filled in by parsing; held through a shared_ptr so the callback and the action can still reach
// it after AddCheckCommand returns.
struct CheckCommandOptions {
  std::string device;
  CheckOptions check;
};

// Only "ok" and "critical" are matched; any other word gives Warning. The IsMember checks below
// leave "warning" as the only other word that can arrive.
CheckLevel LevelNamed(const std::string& name) {
  return name == "ok" ? CheckLevel::Ok : name == "critical" ? CheckLevel::Critical : CheckLevel::Warning;
}

// Checks either the one named enclosure or every slot the session found. A missing named enclosure
// is itself the finding (CRITICAL), so only kExitNoDevice is caught here; any other CliFailure is
// rethrown for RunCheck to report as UNKNOWN.
CheckResult Evaluate(Context& context, const CheckCommandOptions& options) {
  Session& session = context.OpenSession();
  std::vector<std::size_t> slots;
  std::vector<std::string> inUse;
  if (!options.device.empty()) {
    try {
      slots.push_back(session.Resolve(options.device));
    } catch (const CliFailure& failure) {
      // The enclosure the check is about is not there: that is what the check is for.
      if (failure.code == kExitNoDevice)
        return {CheckLevel::Critical, "CASPIRA CRITICAL - " + failure.message};
      throw;
    }
  } else {
    // Disks in use by another program are gathered only when no device was named.
    inUse = session.UnprobedInUse();
    for (std::size_t slot = 0; slot < session.DeviceCount(); ++slot) slots.push_back(slot);
    // Nothing found because nothing could be opened says nothing about the enclosures.
    if (slots.empty() && inUse.empty()) {
      // The first skipped disk whose reason is "no access" makes the result UNKNOWN, quoting its
      // detail if it has one.
      for (const SkippedDisk& disk : session.Skipped())
        if (disk.reason == "no access")
          return UnknownCheck("cannot open the disks" + (disk.detail.empty() ? "" : ": " + disk.detail));
    }
  }
  return EvaluateCheck(ReadEnclosures(session, slots), inUse, options.check);
}

// Every CliFailure, including the one rethrown by Evaluate, ends as an UNKNOWN line. The level's
// numeric value is the exit code.
int RunCheck(Context& context, const CheckCommandOptions& options) {
  CheckResult result;
  try {
    result = Evaluate(context, options);
  } catch (const CliFailure& failure) {
    result = UnknownCheck(failure.message);
  }
  context.env.out << result.line << '\n';
  return static_cast<int>(result.level);
}

}  // namespace

void AddCheckCommand(CLI::App& app, Context& context) {
  CLI::App* command =
      app.add_subcommand("check", "A monitoring plugin (Nagios, Icinga): one status line, exit 0 to 3");
  auto options = std::make_shared<CheckCommandOptions>();
  // These stay words until parsing has run; the callback turns them into CheckLevel values.
  auto rebuild = std::make_shared<std::string>("warning");
  auto scan = std::make_shared<std::string>("ok");
  command->add_option("DEVICE", options->device, "Kernel name (sdb), /dev path or serial; all when left out");
  command
      ->add_option("--expect", options->check.expected, "Fewer enclosures than this is CRITICAL (default 1)")
      ->check(NumberIn(0U, 64U));
  command
      ->add_option("--warning-bad-sectors", options->check.warningBadSectors,
                   "This many bad sectors or more is WARNING (default 1; 0: never)")
      ->check(NumberIn(0U, 100000U));
  command
      ->add_option("--critical-bad-sectors", options->check.criticalBadSectors,
                   "This many bad sectors or more is CRITICAL (default 0: never)")
      ->check(NumberIn(0U, 100000U));
  command
      ->add_option("--rebuild", *rebuild, "How a running rebuild counts: ok, warning (default) or critical")
      ->check(CLI::IsMember({"ok", "warning", "critical"}));
  command->add_option("--scan", *scan, "How a running surface scan counts: ok (default), warning or critical")
      ->check(CLI::IsMember({"ok", "warning", "critical"}));
  // Runs after a successful parse and only stores the action; RunCli calls it once every option is
  // known.
  command->callback([&context, options, rebuild, scan] {
    options->check.rebuild = LevelNamed(*rebuild);
    options->check.scan = LevelNamed(*scan);
    context.action = [&context, options] { return RunCheck(context, *options); };
  });
}

}  // namespace caspira::cli
