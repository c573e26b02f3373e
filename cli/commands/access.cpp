// caspira-cli grant-access / revoke-access: a udev rule that lets the user logged in at the
// machine use one enclosure (or every enclosure connected), and no other disk; and taking it
// back. Writing the rule needs root, so a user's call runs itself again through pkexec, under
// the polkit actions installed with the program (an administrator's password).
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ostream>
#include <vector>

#include "cli/commands/commands.h"
#include "cli/text.h"
#include "platform/linux/enclosure_access.h"

namespace caspira::cli {
namespace {

// Runs this program again as root through pkexec with `args`; returns only on failure.
[[noreturn]] void RunThroughPkexec(std::vector<std::string> args) {
  char self[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0)
    throw CliFailure{kExitFailed, "cannot find this program's path: " + std::string(std::strerror(errno))};
  args.insert(args.begin(), {"pkexec", std::string(self, static_cast<std::size_t>(length))});
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  ::execvp("pkexec", argv.data());
  throw CliFailure{kExitFailed, "this needs administrator rights, and pkexec could not be started (" +
                                    std::string(std::strerror(errno)) + "); run it as root instead"};
}

int RunAccess(Context& context, const std::string& verb, const std::string& device) {
  if (!context.scenarioPath.empty() || context.env.world != nullptr)
    throw CliFailure{kExitUsage, verb + " works on the host's disks only, not with --scenario"};
  if (::geteuid() != 0)
    RunThroughPkexec(device.empty() ? std::vector<std::string>{verb} : std::vector{verb, device});
  const auto udev = SystemUdevControl();
  const AccessResult result = verb == "grant-access" ? GrantAccess(device, AccessOptions{}, *udev)
                                                     : RevokeAccess(device, AccessOptions{}, *udev);
  if (!result.ok) throw CliFailure{kExitFailed, Latin1ToUtf8(result.message)};
  context.env.out << PrintableText(result.message) << '\n';
  return kExitOk;
}

void AddAccessCommand(CLI::App& app, Context& context, const std::string& verb, const std::string& help,
                      const std::string& deviceHelp) {
  CLI::App* command = app.add_subcommand(verb, help);
  auto device = std::make_shared<std::string>();
  command->add_option("DEVICE", *device, deviceHelp);
  command->callback([&context, verb, device] {
    context.action = [&context, verb, device] { return RunAccess(context, verb, *device); };
  });
}

}  // namespace

void AddGrantAccessCommand(CLI::App& app, Context& context) {
  AddAccessCommand(
      app, context, "grant-access",
      "Let the user logged in here use an enclosure, and no other disk (asks for an administrator)",
      "Kernel name (sdb) or /dev path of the enclosure; none: every enclosure connected");
}

void AddRevokeAccessCommand(CLI::App& app, Context& context) {
  AddAccessCommand(app, context, "revoke-access",
                   "Take back what grant-access gave (asks for an administrator)",
                   "Kernel name (sdb) or /dev path of the enclosure; none: every rule grant-access wrote");
}

}  // namespace caspira::cli
