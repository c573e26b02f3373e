// caspira-cli monitor: the polling loop without a window (cli/monitor.h).
#include <functional>
#include <ostream>

#include "cli/commands/commands.h"
#include "cli/monitor.h"
#include "cli/session.h"
#include "platform/linux/local_file_system.h"
#include "platform/process.h"
#include "sim/sim_world.h"

namespace caspira::cli {
namespace {

// Parsed command-line values; `runFor` stays 0 unless `--run-for` is given, and 0 means the loop
// has no time limit.
struct MonitorCommandOptions {
  double interval = 4.0;
  std::string program;
  std::vector<std::string> events;
  std::string textfile;
  std::vector<std::string> mail;
  std::string logDirectory;
  double runFor = 0;
  bool test = false;
  bool notify = false;
  bool oneshot = false;
};

// Turns the command's options into MonitorOptions and picks and locks the log directory. It then
// sets up the waiter and opens the session, and runs one of three modes: test events, one cycle,
// or the polling loop. The lock and the signal waiter are locals, so they are held until the
// chosen mode returns.
int RunMonitor(Context& context, const MonitorCommandOptions& options) {
  MonitorOptions monitorOptions;
  monitorOptions.intervalSeconds = options.interval;
  monitorOptions.program = options.program;
  // Only a non-empty `--events` list replaces the program's event kinds; otherwise MonitorOptions
  // keeps its own default set.
  if (!options.events.empty()) monitorOptions.programEvents = {options.events.begin(), options.events.end()};
  monitorOptions.textfile = options.textfile;
  monitorOptions.mail = options.mail;
  monitorOptions.notify = options.notify;
  // The environment's sendmail path overrides the default only when it names one.
  if (!context.env.sendmail.empty()) monitorOptions.sendmail = context.env.sendmail;
  monitorOptions.tellTerminal = context.env.errTerminal;
  // Zero or less leaves runForSeconds unset, so Run continues until a signal ends it.
  if (options.runFor > 0) monitorOptions.runForSeconds = options.runFor;
  // Events of a simulated world go to logs of their own, never among the real ones.
  const bool simulated = !context.scenarioPath.empty() || context.env.world != nullptr;
  // Precedence is `--log-dir`, then the simulated state directory, then the real one; for example,
  // a scenario path with no `--log-dir` gives UserStateDirectory("caspira-sim").
  monitorOptions.logDirectory = !options.logDirectory.empty() ? options.logDirectory
                                : simulated                   ? UserStateDirectory("caspira-sim")
                                                              : UserStateDirectory("caspira");
  // UserStateDirectory returns empty when it finds neither a home directory nor XDG_STATE_HOME,
  // which is a usage error here, not a failure.
  if (monitorOptions.logDirectory.empty())
    throw CliFailure{kExitUsage,
                     "no home directory and no XDG_STATE_HOME: give the log directory with --log-dir"};
  // One writer per log directory (a monitor or the window): each rewrites the day's whole
  // file from its own lines, so two would write each other's lines away.
  const LogDirectoryLock lock(monitorOptions.logDirectory);
  // The service runs as root: logs another user could swap for links would be written
  // through them.
  if (!lock.Problem().empty())
    throw CliFailure{kExitUsage, "the log directory is not this user's own: " + lock.Problem() +
                                     "; give one with --log-dir"};
  // A directory owned by this user whose lock another process holds exits with kExitFailed,
  // whereas an ownership problem exits with kExitUsage.
  if (!lock.IsHeld())
    throw CliFailure{kExitFailed,
                     "another Caspira program (caspira-cli monitor or the window) writes the event logs in " +
                         monitorOptions.logDirectory + "; give this one --log-dir"};
  // SIGTERM and SIGINT are blocked before the disks are opened, so one that arrives during
  // the first detection ends the loop at its first wait.
  std::unique_ptr<SignalWaiter> signals;
  // A waiter supplied by the environment is used as given. Otherwise a SignalWaiter is made, owned
  // by `signals` so that `waiter` stays valid until Run returns.
  MonitorWaiter* waiter = context.env.waiter;
  if (waiter == nullptr) {
    signals = std::make_unique<SignalWaiter>(nullptr, context.speed);
    if (!signals->Ready()) throw CliFailure{kExitFailed, "cannot watch for SIGTERM and SIGINT"};
    waiter = signals.get();
  }
  Session& session = context.OpenSession();
  // Device changes are watched only by the SignalWaiter made here; a supplied waiter gets none.
  if (signals) signals->WatchDeviceChanges(session.host().DeviceChanges());
  JournalSink& journal = context.journal();
  LocalFileSystem files;
  Monitor monitor(context, session, journal, files, monitorOptions);
  // `--test` is checked before `--oneshot`, so it wins when both are given; neither of them uses
  // the waiter.
  if (options.test) return monitor.SendTestEvents();
  if (options.oneshot) return monitor.RunOnce();
  return monitor.Run(*waiter);
}

}  // namespace

// Only registers the subcommand. Its callback stores RunMonitor in context.action, so nothing is
// opened while the command line is still being parsed.
void AddMonitorCommand(CLI::App& app, Context& context) {
  CLI::App* command = app.add_subcommand(
      "monitor", "Watch the enclosures: daily event log, systemd journal, a program per event");
  // Shared so that the option bindings and the callback's lambdas can still reach the values after
  // this function returns.
  auto options = std::make_shared<MonitorCommandOptions>();
  // Polls can be from 0.05 s up to one hour apart.
  command->add_option("--interval", options->interval, "Seconds between polls")
      ->check(NumberIn(0.05, 3600.0));
  command->add_option("--program", options->program, "Run PATH KIND DEVICE [DISK] for each event")
      ->check(CLI::ExistingFile);
  command
      ->add_option(
          "--events", options->events,
          "Kinds of event that run the program, comma-separated (default: all but rebuild-progress and "
          "scan-progress)")
      ->delimiter(',')
      ->check(CLI::IsMember(EventKinds()));
  command->add_option(
      "--textfile", options->textfile,
      "Rewrite FILE after every cycle with the Prometheus text format (node_exporter's textfile "
      "collector)");
  command
      ->add_option("--mail", options->mail,
                   "Mail each cycle's events (the kinds --events names) to ADDRESS through sendmail; "
                   "comma-separated or repeated")
      ->delimiter(',')
      ->check(CLI::Validator(
          [](std::string& address) {
            // An empty string tells CLI11 the address is accepted; any other text becomes the
            // error message.
            return UsableMailAddress(address) ? std::string() : "not a mail address this takes: " + address;
          },
          "ADDRESS"));
  command->add_flag(
      "--oneshot", options->oneshot,
      "One cycle: record and deliver what changed since the last --oneshot run, then exit (for cron)");
  command->add_flag(
      "--notify", options->notify,
      "Raise desktop notifications for a failed or removed disk, an enclosure lost, bad sectors "
      "and a rebuild done (run it in the user's session)");
  command->add_flag(
      "--test", options->test,
      "Send one test event per enclosure through the journal, the program, the mail and the terminal, then "
      "exit");
  command->add_option("--log-dir", options->logDirectory, "Directory of the daily event logs");
  command->add_option("--run-for", options->runFor, "End after this many seconds")
      ->check(NumberIn(0.001, 31536000.0));
  command->callback([&context, options] {
    context.action = [&context, options] { return RunMonitor(context, *options); };
  });
}

}  // namespace caspira::cli
