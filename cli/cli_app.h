// caspira-cli: the headless front end over the same core as the window.
#pragma once

#include <string>
#include <vector>

#include "cli/context.h"

namespace caspira::cli {

// Runs the command line `args` (without the program name) and returns the exit code.
int RunCli(const std::vector<std::string>& args, Environment& env);

}  // namespace caspira::cli
