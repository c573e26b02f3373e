#include "cli/event_program.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "platform/environment.h"

extern char** environ;

namespace caspira::cli {
namespace {

// Frees the spawn attributes and file actions on every way out.
struct SpawnSetup {
  posix_spawnattr_t attributes{};
  posix_spawn_file_actions_t actions{};
  SpawnSetup() {
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Hands `input` to the program through `fd` and closes it. A program that does not read it
// all (it exited, or it waits) loses the rest: the write never blocks and a closed pipe
// raises no SIGPIPE.
void FeedInput(int fd, const std::string& input) {
  sigset_t pipeSignal;
  sigset_t saved;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &saved);
  std::size_t written = 0;
  while (written < input.size()) {
    const ssize_t n = write(fd, input.data() + written, input.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  close(fd);
  // A SIGPIPE the write raised is taken here, before the signal is let through again.
  const timespec now{0, 0};
  while (sigtimedwait(&pipeSignal, nullptr, &now) == SIGPIPE) {
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

}  // namespace

std::string RunEventProgram(const std::string& program, const std::vector<std::string>& args,
                            const ProgramEnvironment& environment, std::chrono::milliseconds timeout,
                            const std::function<bool()>& stopping, Waiter& waiter, const std::string& input) {
  std::vector<std::string> argStrings{program};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings = ChildEnvironment(environ, environment.set, environment.removed);
  std::vector<char*> envp;
  for (std::string& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  SpawnSetup setup;
  // The monitor blocks SIGTERM and SIGINT to read them from a descriptor; the program must
  // not inherit that, or it could not be stopped the usual way.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int signal : {SIGTERM, SIGINT, SIGPIPE, SIGCHLD}) sigaddset(&defaults, signal);
  posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  // A process group of its own: a program that hangs is killed with whatever it started
  // (a shell script's mail or curl), not only the shell.
  posix_spawnattr_setpgroup(&setup.attributes, 0);
  posix_spawnattr_setflags(&setup.attributes,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  // Its input: what the caller gives (small: it fits the pipe), else nothing.
  int inputPipe[2] = {-1, -1};
  if (input.empty()) {
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  } else {
    if (pipe2(inputPipe, O_CLOEXEC) != 0) return "cannot run " + program + ": " + std::strerror(errno);
    fcntl(inputPipe[1], F_SETFL, O_NONBLOCK);
    posix_spawn_file_actions_adddup2(&setup.actions, inputPipe[0], STDIN_FILENO);
  }

  pid_t pid = -1;
  const int error =
      posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), envp.data());
  if (inputPipe[0] >= 0) close(inputPipe[0]);
  if (error != 0) {
    if (inputPipe[1] >= 0) close(inputPipe[1]);
    return "cannot run " + program + ": " + std::strerror(error);
  }
  if (inputPipe[1] >= 0) FeedInput(inputPipe[1], input);

  const auto deadline = waiter.Now() + timeout;
  int status = 0;
  bool terminated = false;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (!terminated && stopping && stopping()) {
      kill(-pid, SIGTERM);
      terminated = true;
    }
    if (done < 0 && errno != EINTR) return "cannot wait for " + program + ": " + std::strerror(errno);
    if (waiter.Now() >= deadline) {
      kill(-pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return program + " did not end within " + std::to_string(timeout.count() / 1000) + " s and was killed";
    }
    waiter.Sleep(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) return program + " exited with " + std::to_string(WEXITSTATUS(status));
  return program + " ended by signal " + std::to_string(WTERMSIG(status));
}

}  // namespace caspira::cli
