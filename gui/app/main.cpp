// caspira: the program over the host's real disks.
#include <cstdio>
#include <string>
#include <vector>

#include "app/program.h"
#include "platform/clock.h"
#include "platform/linux/linux_host.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  std::string error;
  auto options = caspira::ParseProgramCommandLine(caspira::ProgramKind::Real,
                                                  std::vector<std::string>(argv + 1, argv + argc), error);
  if (!options) {
    std::fprintf(stderr, "caspira: %s\n%s", error.c_str(), caspira::kRealUsage);
    return 2;
  }
  if (options->showHelp) {
    std::fputs(caspira::kRealUsage, stdout);
    return 0;
  }
  if (options->showVersion) {
    caspira::PrintVersion("caspira");
    return 0;
  }
  if (options->logDirectory.empty()) options->logDirectory = caspira::UserStateDirectory("caspira");
  if (options->logDirectory.empty())
    std::fputs(
        "caspira: no home directory and no XDG_STATE_HOME: the event log is kept in memory "
        "(--log-dir DIR keeps it in DIR)\n",
        stderr);

  // The window toolkit sees the program name and the arguments left for it.
  std::vector<char*> toolkitArgv{argv[0]};
  for (std::string& arg : options->toolkitArgs) toolkitArgv.push_back(arg.data());
  int toolkitArgc = static_cast<int>(toolkitArgv.size());
  toolkitArgv.push_back(nullptr);

  caspira::LinuxHost host;
  caspira::SystemClock clock;
  return caspira::RunProgram(toolkitArgc, toolkitArgv.data(), host, clock, *options);
}
