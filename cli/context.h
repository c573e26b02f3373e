// What every caspira-cli subcommand works with: the outside world (replaceable in tests),
// the global options, and the exit codes.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/result.h"
#include "platform/clock.h"
#include "platform/device_host.h"
#include "platform/waiter.h"

namespace caspira::sim {
class SimWorld;
}

namespace caspira {
class LinuxHost;
}

namespace caspira {
class FileSystem;
class FlashRecords;
class Inhibitor;
class DesktopNotifier;
class JournalSink;
class Progress;
}  // namespace caspira

namespace caspira::cli {

class MonitorWaiter;
class Session;

// The documented exit codes (docs/cli.md). They are part of the interface: never renumber.
enum ExitCode : int {
  kExitOk = 0,
  kExitFailed = 1,        // an operation on the device failed
  kExitUsage = 2,         // the command line is wrong, or a scenario file cannot be used
  kExitNoDevice = 3,      // no such device, or no enclosure at all
  kExitNotAnswering = 4,  // the device stopped answering
  kExitRefused = 5,       // a check refused the operation; nothing was sent
};

// The exit code of a failure of that kind, and its name in JSON ("outcome"): one table for
// every command.
int ExitCodeOf(ErrorKind kind);
const char* OutcomeName(ErrorKind kind);
// What the request that caused an error came back with, for a person: "the device answered
// with sense key 5h, ASC 24h, ASCQ 00h", "the system refused it: errno 5 (Input/output
// error)"; empty when no request caused it.
std::string CauseText(const Error& error);

// Ends a subcommand early with a message for the error output and an exit code.
struct CliFailure {
  int code = kExitFailed;
  std::string message;  // UTF-8, without the "caspira-cli: " prefix
  bool inUse = false;   // another Caspira program holds the enclosure
};

// The process's surroundings. main() fills it from the real process; tests fill it with
// string streams, a world of their own, a clock they move and sinks that record.
struct Environment {
  std::ostream& out;
  std::ostream& err;
  std::istream& in;
  // stdout is a terminal (progress bar instead of JSON lines), stdin is one (questions).
  bool outTerminal = false;
  bool inTerminal = false;
  bool errTerminal = false;  // stderr is one: someone watches the monitor's events there
  // A world the caller made and keeps (tests): used instead of --scenario or the real disks.
  sim::SimWorld* world = nullptr;
  // A Linux host the caller made and keeps (tests: a fixture tree of /sys over `world`'s
  // drives): used instead of the real disks, with its own names.
  LinuxHost* linuxHost = nullptr;
  // The clock of the event log and the simulated world; null: the system clock.
  Clock* clock = nullptr;
  // The monitor's journal and its wait between cycles; null: the systemd journal, and a
  // wait on the signals and device changes.
  JournalSink* journal = nullptr;
  MonitorWaiter* waiter = nullptr;
  // Short waits (another program's lock, a child process); null: real time.
  Waiter* pause = nullptr;
  // Where the firmware history and the flash copies go; empty: the user's state directory
  // (caspira-sim's for a simulated world), unless --state-dir says otherwise.
  std::string stateDirectory{};
  // What holds off shutdown and sleep during flash work; null: logind.
  Inhibitor* inhibitor = nullptr;
  // Where monitor --notify raises its notices; null: the desktop's, over the session bus.
  DesktopNotifier* notifier = nullptr;
  // The sendmail the monitor's --mail runs; empty: /usr/sbin/sendmail.
  std::string sendmail{};
  // Called at each step of flash work (tests act at a chosen point: a signal, a closed
  // output).
  std::function<void(const Progress&)> progressHook{};
  // Set by a command whose outcome decides the exit code even when its output could not be
  // written (a firmware upgrade that finished is no failure because a reader went away).
  bool outcomeDecides = false;
};

// Global options and what the chosen subcommand will run.
struct Context {
  explicit Context(Environment& environment);

  Environment& env;
  std::string scenarioPath;    // --scenario: the simulated world instead of the real disks
  std::string stateDirectory;  // --state-dir
  double speed = 1.0;          // --speed: the simulated world's clock runs this much faster
  std::function<int()> action;

  // The platform, detected once: the simulated world or the real disks. Throws CliFailure.
  Session& OpenSession();
  // Seconds of the program's clock since the epoch of DateTime: the monitor's timeline.
  double Now();
  Clock& clock();
  sim::SimWorld* World();

  // The state directory: --state-dir, else the user's (a simulated world's apart). Throws
  // CliFailure when there is none.
  std::string StateDirectory() const;
  // The host's file system, for the state directory's files.
  FileSystem& Files();
  // The firmware history and flash copies, in the state directory. Throws CliFailure when
  // there is none.
  FlashRecords& Records();
  // What holds off shutdown and sleep; none for a simulated world.
  Inhibitor* inhibitor();
  DesktopNotifier& notifier();
  // The journal: the systemd journal unless the environment gives one.
  JournalSink& journal();

  // Prints a failure and gives its exit code.
  int Report(const CliFailure& failure) const;

  ~Context();

 private:
  std::unique_ptr<Clock> systemClock_;
  std::unique_ptr<Clock> scaledClock_;
  std::unique_ptr<sim::SimWorld> ownWorld_;
  std::unique_ptr<DeviceHost> linuxHost_;
  std::unique_ptr<Session> session_;
  std::unique_ptr<FileSystem> files_;
  std::unique_ptr<JournalSink> systemJournal_;
  std::unique_ptr<FlashRecords> records_;
  std::unique_ptr<Inhibitor> logind_;
  std::unique_ptr<DesktopNotifier> sessionNotifier_;
};

}  // namespace caspira::cli
