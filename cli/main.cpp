// caspira-cli: the program's entry. Everything else is in RunCli, which the tests call.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>

#include "cli/cli_app.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(true);
  // Children (udevadm, pkexec, the monitor's --program) are waited for: a SIGCHLD ignored by
  // whoever started caspira-cli would have them reaped unseen and every wait fail.
  std::signal(SIGCHLD, SIG_DFL);
  caspira::cli::Environment env{std::cout, std::cerr, std::cin};
  env.outTerminal = isatty(STDOUT_FILENO) == 1;
  env.inTerminal = isatty(STDIN_FILENO) == 1;
  env.errTerminal = isatty(STDERR_FILENO) == 1;
  const int code = caspira::cli::RunCli(std::vector<std::string>(argv + 1, argv + argc), env);
  std::cout.flush();
  // Output that did not arrive (a full disk, a closed pipe) is a failure, whatever the command
  // did: a script would otherwise read nothing and take it for success. Only a command whose
  // work is done whether or not anyone read about it says otherwise.
  const bool written = std::cout.good() && std::fflush(stdout) == 0 && !std::ferror(stdout);
  if (!written) {
    std::cerr << "caspira-cli: the output could not be written\n";
    // A command that finished its work (a firmware upgrade) ends with how the work ended.
    // The health bits above the command's own code (status, list) stay.
    if ((code & 7) == 0 && !env.outcomeDecides) return code | 1;
  }
  return code;
}
