// The command lines of caspira (the program over the host's disks) and caspira-sim (the
// same program over the simulated world). Both take the options of a headless, scripted run,
// which a user can also use to send a report (what the window showed, what it logged); the
// simulated program adds the speed-up and a scenario file.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace caspira {

// The speed-up runs from slow motion to fast forward; the program's timers are its
// periods divided by it, and the quit timer of --run-for is SECONDS / speed of real time,
// which these limits keep well inside what a timer can be set to.
inline constexpr double kMinSpeed = 0.1;
inline constexpr double kMaxSpeed = 1000.0;
inline constexpr double kMaxRunForSeconds = 86400.0;  // one day of the program's time

enum class ProgramKind {
  Real,       // caspira: arguments it does not know that start with one dash go to Qt
  Simulated,  // caspira-sim: --speed and one scenario file
};

struct ProgramCommandLine {
  std::string program;                  // the program's name: its lock, state directory and messages
  double speed = 1.0;                   // timers, thread periods and the world's clock
  bool pressStart = false;              // press "Start" once the first detection is shown
  std::optional<int> page;              // 1..4: show that device's tab after the first detection
  std::optional<double> runForSeconds;  // quit after this many (scaled) seconds
  std::string screenshotPath;           // at the end of --run-for, and on SIGUSR1
  std::string dumpPath;                 // at the end of --run-for, and on SIGUSR1
  std::string logDirectory;             // empty: the per-user state directory
  bool printLog = false;
  bool showVersion = false;
  bool showHelp = false;
  std::string scenarioPath;              // caspira-sim; empty: the built-in demo
  std::vector<std::string> toolkitArgs;  // caspira: left to the window toolkit (-platform xcb)
};

// Parses the arguments after the program name. On a bad option returns nothing and puts a
// message for the user into `error`.
std::optional<ProgramCommandLine> ParseProgramCommandLine(ProgramKind kind,
                                                          const std::vector<std::string>& args,
                                                          std::string& error);

inline constexpr const char* kRealUsage =
    "usage: caspira [--start] [--page N] [--run-for SECONDS] [--screenshot FILE.png]\n"
    "               [--dump FILE.json] [--print-log] [--log-dir DIR] [--version] [--help]\n"
    "  --start            press Start (monitoring) once the first detection is shown\n"
    "  --page N           then show device N's tab (1..4)\n"
    "  --run-for SECONDS  quit after SECONDS; --screenshot, --dump and --print-log are\n"
    "                     written then (the screenshot and the dump also on SIGUSR1)\n"
    "  --log-dir DIR      keep the daily event logs in DIR\n";

inline constexpr const char* kSimUsage =
    "usage: caspira-sim [--speed N] [--start] [--page N] [--run-for SECONDS] [--screenshot FILE.png]\n"
    "                   [--dump FILE.json] [--print-log] [--log-dir DIR] [--version] [--help] [SCENARIO]\n";

}  // namespace caspira
