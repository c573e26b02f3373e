#include "cli/cli_app.h"

#include <ostream>

#include "cli/commands/commands.h"
#include "platform/text.h"

#ifndef CASPIRA_VERSION
#define CASPIRA_VERSION "0"
#endif

namespace caspira::cli {

int RunCli(const std::vector<std::string>& args, Environment& env) {
  Context context(env);
  CLI::App app{"caspira-cli: lists, shows, watches and maintains RAID enclosures without a window."};
  app.name("caspira-cli");
  app.set_version_flag("--version", std::string("caspira-cli ") + CASPIRA_VERSION);
  app.option_defaults()->always_capture_default();
  app.add_option("--scenario", context.scenarioPath,
                 "Run over the simulated world this scenario file builds instead of the real disks");
  app.add_option("--speed", context.speed, "With --scenario: the simulated clock runs this many times faster")
      ->check(NumberIn(0.1, 1000.0));
  app.add_option(
      "--state-dir", context.stateDirectory,
      "Where the firmware history and the flash copies are kept (default: the user's state directory)");
  app.require_subcommand(1);
  // A wrong command line, as any other: refused before a command starts, so that no command
  // has begun its output (upgrade's JSON lines) when it is refused.
  app.callback([&context, &env] {
    if (context.speed != 1.0 && context.scenarioPath.empty() && env.world == nullptr)
      throw CLI::ValidationError("--speed needs --scenario");
  });
  for (const CommandSetup add : kCommands) add(app, context);

  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    // --help and --version end the parse too, with success.
    if (e.get_exit_code() == 0) return app.exit(e, env.out, env.err) == 0 ? kExitOk : kExitUsage;
    // Like every other message, with the program's name; the words may quote what was typed.
    env.err << "caspira-cli: " << PrintableUtf8(e.what())
            << "\nRun caspira-cli --help for more information.\n";
    return kExitUsage;
  }
  if (!context.action) return kExitUsage;
  try {
    return context.action();
  } catch (const CliFailure& failure) {
    return context.Report(failure);
  } catch (const std::exception& e) {
    return context.Report({kExitFailed, Latin1ToUtf8(e.what())});
  }
}

}  // namespace caspira::cli
