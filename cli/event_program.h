// The program caspira-cli monitor runs for each event (--program), as mdadm --monitor does.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/waiter.h"

namespace caspira::cli {

// What a program gets in place of parts of caspira-cli's own environment.
struct ProgramEnvironment {
  // NAME=value entries, each in place of an inherited value of the same name: a program
  // that reads the first NAME it finds gets this one.
  std::vector<std::string> set;
  // Names the program does not inherit at all.
  std::vector<std::string> removed;
};

// Runs `program` with `args` (no shell), its standard input from /dev/null, the signals
// caspira-cli blocks back at their defaults and caspira-cli's environment as `environment`
// changes it, and waits for it. It runs in a process group of its own; one that is still running after
// `timeout` is killed with everything in that group, so a hanging program cannot stop the
// monitor. Whatever it leaves running in the background after it exited is its own. Returns
// what went wrong, or an empty text when the program ran and exited with 0.
// `stopping`, when given, says that the monitor is asked to end (its SIGTERM or SIGINT, which
// no longer reach a program in its own group): the program's group then gets SIGTERM too.
// The timeout runs on `waiter`.
// `input`, when not empty, is the program's standard input instead (a mail for sendmail).
std::string RunEventProgram(const std::string& program, const std::vector<std::string>& args,
                            const ProgramEnvironment& environment, std::chrono::milliseconds timeout,
                            const std::function<bool()>& stopping = {}, Waiter& waiter = RealTime(),
                            const std::string& input = {});

}  // namespace caspira::cli
