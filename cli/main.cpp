// caspira-cli: the program's entry. Everything else is in RunCli, which the tests call.
#include <unistd.h>

#include <iostream>

#include "cli/cli_app.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(true);
  caspira::cli::Environment env{std::cout, std::cerr, std::cin};
  env.outTerminal = isatty(STDOUT_FILENO) == 1;
  env.inTerminal = isatty(STDIN_FILENO) == 1;
  const int code = caspira::cli::RunCli(std::vector<std::string>(argv + 1, argv + argc), env);
  std::cout.flush();
  return code;
}
