// caspira-cli grant-access / revoke-access: a udev rule that lets the user logged in at the
// machine use one enclosure (or every enclosure connected), and no other disk; and taking it
// back. Writing the rule needs root, so a user's call runs itself again through pkexec, under
// the polkit actions installed with the program (an administrator's password).
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ostream>
#include <vector>

#include "access/enclosure_access.h"
#include "cli/commands/commands.h"
#include "platform/text.h"

extern char** environ;

namespace caspira::cli {
namespace {

// pkexec's own endings: the user dismissed the password dialog, or was not authorised (or
// pkexec could not ask). Anything else is the exit code of caspira-cli run as root.
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecNotAuthorised = 127;

// Runs this program again as root through pkexec with `args` and gives its exit code in
// caspira-cli's terms.
int RunThroughPkexec(std::vector<std::string> args) {
  char self[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0)
    throw CliFailure{kExitFailed, "cannot find this program's path: " + std::string(std::strerror(errno))};
  args.insert(args.begin(), {"pkexec", std::string(self, static_cast<std::size_t>(length))});
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (const int error = posix_spawnp(&pid, "pkexec", nullptr, nullptr, argv.data(), environ); error != 0)
    throw CliFailure{kExitFailed, "this needs administrator rights, and pkexec could not be started (" +
                                      std::string(std::strerror(error)) + "); run it as root instead"};
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      throw CliFailure{kExitFailed, "cannot wait for pkexec: " + std::string(std::strerror(errno))};
  }
  if (!WIFEXITED(status))
    throw CliFailure{kExitFailed, "pkexec ended by signal " + std::to_string(WTERMSIG(status))};
  const int code = WEXITSTATUS(status);
  if (code == kPkexecDismissed || code == kPkexecNotAuthorised)
    throw CliFailure{kExitRefused, "no administrator's authorisation was given; nothing was changed"};
  // The root run printed its own messages; its codes are caspira-cli's.
  return code <= kExitRefused ? code : kExitFailed;
}

int RunAccess(Context& context, const std::string& verb, const std::string& device) {
  if (!context.scenarioPath.empty() || context.env.world != nullptr)
    throw CliFailure{kExitUsage, verb + " works on the host's disks only, not with --scenario"};
  if (::geteuid() != 0)
    return RunThroughPkexec(device.empty() ? std::vector<std::string>{verb} : std::vector{verb, device});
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
