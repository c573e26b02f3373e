#include "platform/process.h"

#include "platform/linux/local_file_system.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

namespace caspira {
namespace {

// An absolute directory from the environment, without trailing slashes; empty when unset or
// relative (a relative base directory is to be ignored, as if unset).
std::string AbsoluteFromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return {};
  std::string dir(value);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

std::string HomeDirectory() {
  if (std::string home = AbsoluteFromEnvironment("HOME"); !home.empty()) return home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/')
    return found->pw_dir;
  return {};
}

}  // namespace

std::string PrivateDirectoryProblem(const std::string& directory) {
  struct stat st {};
  if (::stat(directory.c_str(), &st) != 0) return directory + ": " + std::generic_category().message(errno);
  if (!S_ISDIR(st.st_mode)) return directory + " is not a directory";
  if (st.st_uid != geteuid())
    return directory + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return directory + " may be written by other users (mode " + mode + ")";
  }
  return {};
}

SingleInstanceLock::SingleInstanceLock(const std::string& program) {
  std::string directory = AbsoluteFromEnvironment("XDG_RUNTIME_DIR");
  std::string why = directory.empty() ? "XDG_RUNTIME_DIR is not set" : PrivateDirectoryProblem(directory);
  if (!why.empty()) {
    // The state directory is the program's own and made for its user alone (it may not
    // exist yet: made as the logs make it).
    directory = UserStateDirectory(program);
    std::string ignored;
    if (!directory.empty()) LocalFileSystem().CreateDirectories(directory, ignored);
    const std::string stateProblem =
        directory.empty() ? "no home directory" : PrivateDirectoryProblem(directory);
    if (!stateProblem.empty()) {
      outcome_ = Outcome::Unguarded;
      problem_ = "no directory of this user's own for the lock that keeps a second copy out (" + why + "; " +
                 stateProblem + "): running without it";
      return;
    }
  }
  const std::string path = directory + "/" + program + ".instance.lock";
  // O_NOFOLLOW: a link planted at the name is not followed; O_NONBLOCK: nor does a FIFO
  // there hold the program up.
  fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd_ < 0) {
    outcome_ = Outcome::Refused;
    problem_ = "cannot open the lock file " + path + " (" + std::generic_category().message(errno) +
               "): remove it if no copy of " + program + " runs";
    return;
  }
  struct stat st {};
  if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    // Whoever holds a file that is not ours is not a copy of this program of this user.
    outcome_ = Outcome::Refused;
    problem_ = "the lock file " + path + " is not a file of this user (uid " +
               std::to_string(static_cast<long>(st.st_uid)) + "): remove it if no copy of " + program +
               " runs";
    return;
  }
  // Only another holder means "already running"; a file system without locks does not.
  if (flock(fd_, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) outcome_ = Outcome::AnotherCopy;
}

SingleInstanceLock::~SingleInstanceLock() {
  if (fd_ >= 0) close(fd_);  // closing releases the lock
}

LogDirectoryLock::LogDirectoryLock(const std::string& directory) {
  held_ = true;
  // Made as the log store makes it (for its user alone); a failure shows at the first write.
  std::string ignored;
  LocalFileSystem().CreateDirectories(directory, ignored);
  // A directory another user owns or may write in is not used at all: that user could
  // read the logs, swap them for links, or hold the lock.
  // (One that could not be made fails at the first write, as before.)
  if (struct stat st{}; ::stat(directory.c_str(), &st) == 0) {
    problem_ = PrivateDirectoryProblem(directory);
    if (!problem_.empty()) {
      held_ = false;
      return;
    }
  }
  fd_ = open((directory + "/.caspira.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd_ >= 0) held_ = flock(fd_, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK;
}

LogDirectoryLock::~LogDirectoryLock() {
  if (fd_ >= 0) close(fd_);
}

std::string UserStateDirectory(const std::string& programName) {
  std::string base = AbsoluteFromEnvironment("XDG_STATE_HOME");
  if (base.empty()) {
    const std::string home = HomeDirectory();
    // Nothing is written beside the program (an installed one's directory is the system's):
    // a user without a home directory gets no default place.
    if (home.empty()) return {};
    base = (home == "/" ? "" : home) + "/.local/state";
  }
  return (base == "/" ? "" : base) + "/" + programName;
}

}  // namespace caspira
