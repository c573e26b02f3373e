// caspira-cli's subcommands. Each is one function in one file of this folder that adds
// its subcommand, its options and its action to the application; they are listed here.
#pragma once

#include <CLI/CLI.hpp>

#include "cli/context.h"
#include "cli/number_options.h"

namespace caspira::cli {

void AddListCommand(CLI::App& app, Context& context);
void AddStatusCommand(CLI::App& app, Context& context);
void AddCheckCommand(CLI::App& app, Context& context);
void AddMonitorCommand(CLI::App& app, Context& context);
void AddSetCommand(CLI::App& app, Context& context);
void AddScanCommand(CLI::App& app, Context& context);
void AddUpgradeCommand(CLI::App& app, Context& context);
void AddReadFlashCommand(CLI::App& app, Context& context);
void AddHistoryCommand(CLI::App& app, Context& context);
void AddGrantAccessCommand(CLI::App& app, Context& context);
void AddRevokeAccessCommand(CLI::App& app, Context& context);

using CommandSetup = void (*)(CLI::App&, Context&);

// Every subcommand, in the order --help lists them.
inline constexpr CommandSetup kCommands[] = {
    AddListCommand,    AddStatusCommand,      AddCheckCommand,        AddMonitorCommand,
    AddSetCommand,     AddScanCommand,        AddUpgradeCommand,      AddReadFlashCommand,
    AddHistoryCommand, AddGrantAccessCommand, AddRevokeAccessCommand,
};

}  // namespace caspira::cli
