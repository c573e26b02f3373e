// The host's file system for the event log, and where the logs go by default.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/linux/local_file_system.h"
#include "platform/process.h"
#include "support/process.h"

namespace caspira {
namespace {

using testing::TempDir;

// Ten bytes with a limit of 10 is read whole, so the limit is inclusive; the same file with a
// limit of 9 must fail.
TEST(LocalFileSystemTest, ReadsRegularFilesUpToTheLimitOnly) {
  TempDir dir;
  LocalFileSystem files;
  std::ofstream(dir / "log", std::ios::binary) << "0123456789";
  std::string bytes;
  std::string error;
  EXPECT_TRUE(files.ReadFile(dir / "log", 10, bytes, error)) << error;
  EXPECT_EQ(bytes, "0123456789");

  // A marker value, so the three failing reads below can be shown to leave the output string as it
  // was.
  bytes = "untouched";
  EXPECT_FALSE(files.ReadFile(dir / "log", 9, bytes, error));
  EXPECT_EQ(error, "larger than 9 bytes");
  // A directory is turned away by type, while a missing file reports the system's text for ENOENT.
  EXPECT_FALSE(files.ReadFile(dir.path(), 1000, bytes, error));
  EXPECT_EQ(error, "not a regular file");
  EXPECT_FALSE(files.ReadFile(dir / "missing", 1000, bytes, error));
  EXPECT_EQ(error, "No such file or directory");
  EXPECT_EQ(bytes, "untouched");
}

// The trailing slash and the second call on a path that already exists must both succeed.
TEST(LocalFileSystemTest, CreatesMissingDirectoriesForOneUser) {
  TempDir dir;
  LocalFileSystem files;
  std::string error;
  ASSERT_TRUE(files.CreateDirectories(dir / "a/b/c/", error)) << error;
  ASSERT_TRUE(files.CreateDirectories(dir / "a/b/c", error)) << error;  // already there
  struct stat st {};
  ASSERT_EQ(stat((dir / "a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Masking with 0777 drops the file-type bits, so only the permissions are compared: 0700 means
  // only the owner may read, write or enter.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A symlink sits at the name being written, pointing at another file; WriteFile must fail rather
// than follow it.
TEST(LocalFileSystemTest, WritingThroughALinkAtTheNameIsRefused) {
  TempDir dir;
  LocalFileSystem files;
  std::ofstream(dir / "target") << "keep";
  ASSERT_EQ(symlink((dir / "target").c_str(), (dir / "log.tmp").c_str()), 0);
  std::string error;
  EXPECT_FALSE(files.WriteFile(dir / "log.tmp", "new", error));
  // Reading the target back shows the link was not followed; operator>> reads the single word
  // "keep".
  std::ifstream in(dir / "target");
  std::string content;
  in >> content;
  EXPECT_EQ(content, "keep");
}

// Sets or unsets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // A nullopt value unsets the variable; any earlier value is saved first so the destructor can
  // put it back.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The getenv result is copied into a string, because the setenv or unsetenv that follows may
    // change the storage it points to.
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  // If the variable was unset before, it is unset again rather than left empty.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; every caller here passes a
  // string literal.
  const char* name_;
  std::optional<std::string> old_;
};

// One writer per log directory, between processes and users alike; the directory is made
// for its user alone when missing.
TEST(LogDirectoryLockTest, OneHolderAtATimeAndTheDirectoryIsMade) {
  // The inner block ends the first lock's life before the check after it.
  TempDir dir;
  const std::string logs = dir / "state/caspira";
  {
    const LogDirectoryLock first(logs);
    EXPECT_TRUE(first.IsHeld());
    struct stat st {};
    ASSERT_EQ(::stat(logs.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A second lock in the same process on the same directory is refused, so the lock holds
    // between objects and not only between processes.
    const LogDirectoryLock second(logs);
    EXPECT_FALSE(second.IsHeld());
  }
  // The first holder was destroyed at the end of the block, so a new lock succeeds.
  EXPECT_TRUE(LogDirectoryLock(logs).IsHeld()) << "released with its holder";
}

using testing::kOtherUser;
using testing::MakeDirectory;

// Only a directory of the user's own that nobody else may write in keeps the user's files.
TEST(PrivateDirectoryTest, OnlyTheUsersOwnDirectoryThatNobodyElseWritesIsFit) {
  // A case is fit when PrivateDirectoryProblem returns an empty string. For example, 0755 is fit
  // because only the owner may write, 0770 fails on the group write bit, 0703 fails on the write
  // bit for others, and 01777 fails despite the sticky bit.
  const struct {
    const char* name;
    uid_t owner;
    mode_t mode;
    bool throughLink;
    bool fit;
  } cases[] = {
      {"own", getuid(), 0700, false, true},
      {"own, readable by all", getuid(), 0755, false, true},
      {"group-writable", getuid(), 0770, false, false},
      {"writable by all", getuid(), 0703, false, false},
      {"shared like /tmp", getuid(), 01777, false, false},
      {"another user's", kOtherUser, 0700, false, false},
      {"a link to another user's", kOtherUser, 0700, true, false},
      {"a link to the user's own", getuid(), 0700, true, true},
  };
  TempDir dir;
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own numbered directory, so one case's owner or mode cannot affect
    // another.
    const std::string target = dir / std::to_string(n++);
    ASSERT_TRUE(MakeDirectory(target, c.owner, c.mode));
    std::string path = target;
    // For link cases the path checked is the link, so the verdict must follow the target's owner
    // and mode.
    if (c.throughLink) {
      path += "-link";
      ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    }
    const std::string problem = PrivateDirectoryProblem(path);
    EXPECT_EQ(problem.empty(), c.fit) << c.name << ": " << problem;
  }
  std::ofstream(dir / "file") << "x";
  // A regular file yields the exact message "<path> is not a directory"; for a missing path only
  // the presence of some problem is checked.
  EXPECT_EQ(PrivateDirectoryProblem(dir / "file"), dir / "file" + " is not a directory");
  EXPECT_FALSE(PrivateDirectoryProblem(dir / "missing").empty());
}

// The lock on a directory owned by another user is not held, the problem names that owner's uid,
// and no lock file is left behind.
TEST(LogDirectoryLockTest, ADirectoryNotTheUsersOwnGetsNothing) {
  TempDir dir;
  const std::string logs = dir / "logs";
  ASSERT_TRUE(MakeDirectory(logs, kOtherUser, 0755));
  const LogDirectoryLock lock(logs);
  EXPECT_FALSE(lock.IsHeld());
  EXPECT_EQ(lock.Problem(), logs + " belongs to another user (uid 4242)");
  EXPECT_TRUE(std::filesystem::is_empty(logs));
}

using Outcome = SingleInstanceLock::Outcome;

// The temporary directory is the user's own, so the lock file lands directly in it as
// "<program>.instance.lock".
TEST(SingleInstanceLockTest, OneCopyPerProgramAndUser) {
  TempDir dir;
  ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path());
  ScopedEnv state("XDG_STATE_HOME", dir / "state");
  {
    const SingleInstanceLock first("caspira");
    EXPECT_EQ(first.outcome(), Outcome::Held);
    EXPECT_TRUE(std::filesystem::exists(dir / "caspira.instance.lock"));
    EXPECT_EQ(SingleInstanceLock("caspira").outcome(), Outcome::AnotherCopy);
    // The lock is keyed by program name, so a second program under the same user still gets its
    // own lock.
    EXPECT_EQ(SingleInstanceLock("caspira-sim").outcome(), Outcome::Held) << "another program is no copy";
  }
  EXPECT_EQ(SingleInstanceLock("caspira").outcome(), Outcome::Held) << "released with its holder";
}

// The runtime directory holds the lock only when it is the user's own; else the program's
// state directory does, never a directory others share.
TEST(SingleInstanceLockTest, TheLockGoesToADirectoryOfTheUsersOwn) {
  const struct {
    const char* name;
    std::optional<uid_t> runtimeOwner;  // none: XDG_RUNTIME_DIR unset
    mode_t runtimeMode;
    bool inRuntime;
  } cases[] = {
      {"own runtime directory", getuid(), 0700, true},
      {"no runtime directory", std::nullopt, 0, false},
      {"another user's runtime directory", kOtherUser, 0700, false},
      {"a shared runtime directory", getuid(), 01777, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string runtimePath = dir / "run";
    if (c.runtimeOwner) {
      ASSERT_TRUE(MakeDirectory(runtimePath, *c.runtimeOwner, c.runtimeMode));
    }
    // When a case has no owner, the variable is unset instead of pointed at a missing directory.
    ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtimeOwner ? std::optional(runtimePath) : std::nullopt);
    ScopedEnv state("XDG_STATE_HOME", dir / "state");
    const SingleInstanceLock lock("caspira-sim");
    EXPECT_EQ(lock.outcome(), Outcome::Held) << lock.Problem();
    // When the lock is not in the runtime directory, it goes to the state directory's program
    // subfolder, for example dir/state/caspira-sim/caspira-sim.instance.lock.
    const std::string expected = c.inRuntime ? runtimePath + "/caspira-sim.instance.lock"
                                             : dir / "state/caspira-sim/caspira-sim.instance.lock";
    EXPECT_TRUE(std::filesystem::exists(expected)) << expected;
  }
}

TEST(SingleInstanceLockTest, ALockFileOrPlaceNotTheUsersOwnIsSaid) {
  TempDir dir;
  ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path());
  ScopedEnv state("XDG_STATE_HOME", dir / "state");
  const std::string path = dir / "caspira.instance.lock";

  // An empty lock file that belongs to another user must be refused, with its path named in the
  // problem.
  std::ofstream(path) << "";
  ASSERT_EQ(::chown(path.c_str(), kOtherUser, kOtherUser), 0);
  const SingleInstanceLock foreign("caspira");
  EXPECT_EQ(foreign.outcome(), Outcome::Refused);
  EXPECT_NE(foreign.Problem().find(path + " is not a file of this user (uid 4242)"), std::string::npos)
      << foreign.Problem();
  ASSERT_EQ(::unlink(path.c_str()), 0);

  // A dangling link at the lock path is refused, and the absent target must not be created through
  // it.
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), path.c_str()), 0);
  const SingleInstanceLock link("caspira");
  EXPECT_EQ(link.outcome(), Outcome::Refused);
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere")) << "the link was followed";

  // Neither a runtime directory nor a state directory of the user's own.
  ScopedEnv noRuntime("XDG_RUNTIME_DIR", std::nullopt);
  // The state root is the user's own but the program folder is not, and there is no runtime
  // directory; the result is Unguarded, not Refused, with the reason kept.
  ASSERT_TRUE(MakeDirectory(dir / "state", getuid(), 0700));
  ASSERT_TRUE(MakeDirectory(dir / "state/caspira", kOtherUser, 0700));
  const SingleInstanceLock unguarded("caspira");
  EXPECT_EQ(unguarded.outcome(), Outcome::Unguarded);
  EXPECT_NE(unguarded.Problem().find("belongs to another user"), std::string::npos) << unguarded.Problem();
}

// From these cases, a trailing slash on XDG_STATE_HOME is dropped, and an empty or relative value
// counts as unset, giving HOME plus "/.local/state". A HOME of "/" yields
// "/.local/state/<program>" with no doubled slash.
TEST(UserStateDirectoryTest, FollowsXdgStateHomeElseTheHomeDirectory) {
  const struct {
    std::optional<std::string> stateHome;
    std::optional<std::string> home;
    const char* program;
    const char* expected;
  } cases[] = {
      {"/var/state", "/home/ann", "caspira", "/var/state/caspira"},
      {"/var/state/", "/home/ann", "caspira-sim", "/var/state/caspira-sim"},
      {std::nullopt, "/home/ann", "caspira", "/home/ann/.local/state/caspira"},
      {"", "/home/ann", "caspira", "/home/ann/.local/state/caspira"},
      {"relative/state", "/home/ann/", "caspira-sim", "/home/ann/.local/state/caspira-sim"},
      {std::nullopt, "/", "caspira", "/.local/state/caspira"},
  };
  for (const auto& c : cases) {
    ScopedEnv state("XDG_STATE_HOME", c.stateHome);
    ScopedEnv home("HOME", c.home);
    // The failure message shows which XDG_STATE_HOME was in force, or "(unset)".
    EXPECT_EQ(UserStateDirectory(c.program), c.expected) << c.stateHome.value_or("(unset)");
  }
}

}  // namespace
}  // namespace caspira
