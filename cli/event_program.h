// The program caspira-cli monitor runs for each event (--program), as mdadm --monitor does.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace caspira::cli {

// Runs `program` with `args` (no shell), its standard input from /dev/null, the signals
// caspira-cli blocks back at their defaults and `environment` added to caspira-cli's own,
// and waits for it. One that is still running after `timeout` is killed, so a hanging
// program cannot stop the monitor. Returns what went wrong, or an empty text when the
// program ran and exited with 0.
std::string RunEventProgram(const std::string& program, const std::vector<std::string>& args,
                            const std::vector<std::string>& environment, std::chrono::milliseconds timeout);

}  // namespace caspira::cli
