// caspira: the program over the host's real disks.
#include <cstdio>
#include <string>
#include <vector>

#include "app/program.h"
#include "platform/clock.h"
#include "platform/linux/linux_host.h"
#include "platform/linux/logind_inhibitor.h"
#include "platform/linux/session_notifier.h"
#include "platform/linux/systemd_journal.h"

int main(int argc, char** argv) {
  caspira::ProgramOptions options;
  // A returned exit code ends the run before any host, clock or window is made.
  if (const auto exitCode =
          caspira::TakeCommandLine(caspira::ProgramKind::Real, "caspira", argc, argv, options))
    return *exitCode;

  // The window toolkit sees the program name and the arguments left for it.
  std::vector<char*> toolkitArgv{argv[0]};
  // These pointers point into options.toolkitArgs, so those strings must stay unchanged until
  // RunProgram returns.
  for (std::string& arg : options.toolkitArgs) toolkitArgv.push_back(arg.data());
  // The count is taken before the closing null is appended, since argc never counts argv's final
  // null.
  int toolkitArgc = static_cast<int>(toolkitArgv.size());
  toolkitArgv.push_back(nullptr);

  caspira::LinuxHost host;
  caspira::SystemClock clock;
  caspira::SystemdJournal journal("caspira");
  caspira::LogindInhibitor inhibitor("caspira");
  caspira::SessionNotifier notifier("io.caspira.Caspira");
  // The journal, inhibitor and notifier live on main's stack for the whole run and are handed over
  // by address.
  return caspira::RunProgram(toolkitArgc, toolkitArgv.data(), host, clock, options, {},
                             {&journal, &inhibitor, &notifier});
}
