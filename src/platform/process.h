// Facts about the running program that the operating system provides.
#pragma once

#include <string>

namespace caspira {

// Held for the life of the first copy of the program. The lock is the kernel's, so it
// goes away with the process however it ends: a crashed copy never blocks the next.
class SingleInstanceLock {
 public:
  // Tries to become the one running copy under `name`. IsHeld() tells the outcome.
  explicit SingleInstanceLock(const std::string& name);
  ~SingleInstanceLock();
  SingleInstanceLock(const SingleInstanceLock&) = delete;
  SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

  // False when another copy holds the lock. When the lock file cannot even be created
  // the program runs anyway (true): refusing to start helps nobody.
  bool IsHeld() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

// Held by the one program that writes the daily event logs of a directory. Each writer
// rewrites the day's whole file from its own lines, so two writers (the window and
// caspira-cli monitor, say) would each write the other's lines away. The lock is a `flock`
// on a file in the directory, which it creates: it holds between users too.
class LogDirectoryLock {
 public:
  explicit LogDirectoryLock(const std::string& directory);
  ~LogDirectoryLock();
  LogDirectoryLock(const LogDirectoryLock&) = delete;
  LogDirectoryLock& operator=(const LogDirectoryLock&) = delete;

  // False when another program holds it. When the directory or the lock file cannot be
  // made, true: the log's own writes will fail and say why.
  bool IsHeld() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

// The directory where the program named `programName` keeps one user's files that outlive
// a run, such as its daily event logs: $XDG_STATE_HOME/<name>, else ~/.local/state/<name>.
// An installed program's own directory is not writable, so this stands in for it. Empty
// when neither is known (a user without a home directory): the caller asks for --log-dir or
// keeps the log in memory. The directory is not created here.
std::string UserStateDirectory(const std::string& programName);

}  // namespace caspira
