// Facts about the running program that the operating system provides.
#pragma once

#include <cstdint>
#include <string>

namespace caspira {

// Why `directory` is no place for one user's files: it must be a directory (a symbolic link
// to one stands for it) owned by the user running the program and writable by nobody else.
// Another user who could write there could replace what the program writes, read it, or
// hold its locks. Empty when it is fit.
std::string PrivateDirectoryProblem(const std::string& directory);

// Held for the life of the first copy of a program for one user. The lock is the kernel's,
// so it goes away with the process however it ends: a crashed copy never blocks the next.
// It lives in the user's runtime directory ($XDG_RUNTIME_DIR), else in the program's state
// directory, never in a directory other users share: anyone could create and hold a lock of
// a known name in /tmp and so keep the program from starting.
class SingleInstanceLock {
 public:
  enum class Outcome : std::uint8_t {
    Held,         // this is the one running copy (also where the file system has no locks)
    AnotherCopy,  // the same program of the same user runs already
    Unguarded,    // no private directory for the lock: the program runs without it
    Refused,      // the lock file is not this user's: whether a copy runs cannot be told
  };

  // One lock per program: another Caspira program is not another copy.
  explicit SingleInstanceLock(const std::string& program);
  ~SingleInstanceLock();
  SingleInstanceLock(const SingleInstanceLock&) = delete;
  SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

  Outcome outcome() const { return outcome_; }
  // What to tell the user when the outcome is Unguarded or Refused.
  const std::string& Problem() const { return problem_; }

 private:
  int fd_ = -1;
  Outcome outcome_ = Outcome::Held;
  std::string problem_;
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

  // False when another program holds it, or when the directory is not this user's own
  // (Problem() says why; nothing was written there). When the directory or the lock file
  // cannot be made, true: the log's own writes will fail and say why.
  bool IsHeld() const { return held_; }
  const std::string& Problem() const { return problem_; }

 private:
  int fd_ = -1;
  bool held_ = false;
  std::string problem_;
};

// The directory where the program named `programName` keeps one user's files that outlive
// a run, such as its daily event logs: $XDG_STATE_HOME/<name>, else ~/.local/state/<name>.
// An installed program's own directory is not writable, so this stands in for it. Empty
// when neither is known (a user without a home directory): the caller asks for --log-dir or
// keeps the log in memory. The directory is not created here.
std::string UserStateDirectory(const std::string& programName);

}  // namespace caspira
