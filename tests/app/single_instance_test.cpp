// The program runs as a single copy per user; a killed copy never blocks the next start, and
// nobody else's file keeps it from starting without a word.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/process.h"
#include "support/wait.h"

namespace caspira {
namespace {

using testing::Child;
using testing::kOtherUser;
using testing::TempDir;

// Opens the file without creating it, so a missing file counts as not held. A non-blocking
// exclusive flock fails only while another open file holds the lock. Closing the descriptor at
// once drops any lock this probe took, so probing never blocks the program under test.
bool LockIsHeld(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0;
  close(fd);
  return held;
}

// Another user's lock file, held for as long as this lives.
class ForeignLock {
 public:
  // O_EXCL keeps this from taking over a file that already exists. created() is true only when the
  // file was made, handed to kOtherUser and locked. A refused ownership change or lock leaves it
  // false, but the file is still removed later.
  explicit ForeignLock(const std::string& path) : path_(path) {
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd_ < 0) return;
    created_ = fchown(fd_, kOtherUser, kOtherUser) == 0 && flock(fd_, LOCK_EX | LOCK_NB) == 0;
  }
  // Runs only when the open succeeded, so it unlinks only a file this object created. Closing
  // releases the flock before the file goes.
  ~ForeignLock() {
    if (fd_ < 0) return;
    close(fd_);
    unlink(path_.c_str());
  }
  ForeignLock(const ForeignLock&) = delete;
  ForeignLock& operator=(const ForeignLock&) = delete;
  bool created() const { return created_; }

 private:
  std::string path_;
  int fd_ = -1;
  bool created_ = false;
};

// An unopened file gives an empty string, so the failure messages that print it stay readable.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// caspira-sim for half a second, its dump in dir/dump.json and its error output in
// dir/errors.txt.
std::optional<int> RunBriefly(const TempDir& dir, std::vector<std::string> env,
                              const std::vector<std::string>& extra = {}) {
  // The shell gets the simulator as $0 and the rest as $@. exec replaces the shell, so the exit
  // status is the simulator's own. Its error output goes to the file named by ERRORS, which is set
  // at 760.
  std::vector<std::string> args = {"-c",
                                   "exec \"$0\" \"$@\" 2>\"$ERRORS\"",
                                   CASPIRA_SIM_PATH,
                                   "--run-for",
                                   "0.5",
                                   "--dump",
                                   dir / "dump.json"};
  args.insert(args.end(), extra.begin(), extra.end());
  env.push_back("ERRORS=" + dir / "errors.txt");
  Child child("/bin/sh", args, env);
  // No value means the run did not end within the timeout.
  return child.WaitForExit(testing::kGenerousTimeout);
}

TEST(SingleInstanceTest, ASecondCopyLeavesAtOnceAndAKilledCopyBlocksNothing) {
  TempDir runtime;
  ASSERT_FALSE(runtime.path().empty());
  const std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + runtime.path(),
                                        "XDG_STATE_HOME=" + runtime.path(), "QT_QPA_PLATFORM=offscreen"};
  const std::string lock = runtime / "caspira-sim.instance.lock";

  // The first copy is given far longer than the test needs, so it still holds the lock when the
  // second starts. The wait below makes sure the lock is taken before the second copy races for
  // it.
  Child first(CASPIRA_SIM_PATH, {"--run-for", "600"}, env);
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(testing::WaitFor([&] { return LockIsHeld(lock); }));

  // A second copy that ran would write second.json, so the missing file shows it left at once,
  // with status 0.
  Child second(CASPIRA_SIM_PATH, {"--run-for", "600", "--dump", runtime / "second.json"}, env);
  const auto status = second.WaitForExit(testing::kGenerousTimeout);
  ASSERT_TRUE(status.has_value()) << "the second copy kept running";
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_FALSE(std::filesystem::exists(runtime / "second.json"));
  // A zero wait only asks whether the first copy has ended, and it must still be running.
  EXPECT_FALSE(first.WaitForExit(std::chrono::milliseconds(0)).has_value());

  // SIGKILL leaves the lock file behind, but the kernel releases a flock when its holder dies. So
  // the third copy must start and write its dump.
  first.Kill(SIGKILL);
  Child third(CASPIRA_SIM_PATH, {"--run-for", "0.5", "--dump", runtime / "third.json"}, env);
  const auto thirdStatus = third.WaitForExit(testing::kGenerousTimeout);
  ASSERT_TRUE(thirdStatus.has_value());
  EXPECT_EQ(WEXITSTATUS(*thirdStatus), 0);
  EXPECT_TRUE(std::filesystem::exists(runtime / "third.json")) << "the new copy did not start";
}

TEST(SingleInstanceTest, WithoutARuntimeDirectoryTheLockIsTheUsersOwnNotOneInTmp) {
  TempDir state;
  ASSERT_FALSE(state.path().empty());
  // What another user could plant where a lock of a known name used to be.
  const std::string planted = "/tmp/KT_GUI-" + std::to_string(getuid()) + ".lock";
  // An existing file at that path is left alone, and only a file this test creates is removed
  // afterwards.
  std::optional<ForeignLock> foreign;
  if (!std::filesystem::exists(planted)) foreign.emplace(planted);
  const std::vector<std::string> env = {"XDG_RUNTIME_DIR", "XDG_STATE_HOME=" + state.path(),
                                        "QT_QPA_PLATFORM=offscreen"};

  const auto status = RunBriefly(state, env);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(WEXITSTATUS(*status), 0) << ReadFile(state / "errors.txt");
  EXPECT_TRUE(std::filesystem::exists(state / "dump.json")) << "it did not start";
  // The lock lives under XDG_STATE_HOME in a caspira-sim directory.
  EXPECT_TRUE(std::filesystem::exists(state / "caspira-sim/caspira-sim.instance.lock"));
}

TEST(SingleInstanceTest, ALockFileOfAnotherUserIsSaidNotTakenForASecondCopy) {
  TempDir runtime;
  ASSERT_FALSE(runtime.path().empty());
  // A file of the simulator's lock name, owned and locked by another user. The run must fail and
  // name that file, not quietly leave as a second copy would.
  ForeignLock foreign(runtime / "caspira-sim.instance.lock");
  ASSERT_TRUE(foreign.created());
  const std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + runtime.path(),
                                        "XDG_STATE_HOME=" + runtime.path(), "QT_QPA_PLATFORM=offscreen"};

  const auto status = RunBriefly(runtime, env);
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(WEXITSTATUS(*status), 0);
  const std::string errors = ReadFile(runtime / "errors.txt");
  EXPECT_NE(errors.find(runtime / "caspira-sim.instance.lock"), std::string::npos) << errors;
  EXPECT_NE(errors.find("not a file of this user"), std::string::npos) << errors;
}

TEST(SingleInstanceTest, TheWindowAndTheSimulatorAreNotCopiesOfEachOther) {
  TempDir runtime;
  ASSERT_FALSE(runtime.path().empty());
  // The window's lock has a different name from the simulator's. Holding it here must not stop the
  // simulator from running.
  const int window = open((runtime / "caspira.instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(window, 0);
  ASSERT_EQ(flock(window, LOCK_EX | LOCK_NB), 0);
  const std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + runtime.path(),
                                        "XDG_STATE_HOME=" + runtime.path(), "QT_QPA_PLATFORM=offscreen"};

  const auto status = RunBriefly(runtime, env);
  close(window);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_TRUE(std::filesystem::exists(runtime / "dump.json")) << "the simulator took the window for itself";
}

// A log directory another user owns or may write in gets nothing of the program's: the log
// stays in memory, and the program says so.
TEST(SingleInstanceTest, ALogDirectoryNotTheUsersOwnIsNotWritten) {
  // One directory belongs to another user. The other is the user's own but group-writable, and
  // both must be refused.
  const struct {
    const char* name;
    uid_t owner;
    mode_t mode;
  } cases[] = {{"another user's", kOtherUser, 0755}, {"group-writable", getuid(), 0770}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string logs = dir / "logs";
    ASSERT_TRUE(testing::MakeDirectory(logs, c.owner, c.mode));
    const std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + dir.path(), "XDG_STATE_HOME=" + dir.path(),
                                          "QT_QPA_PLATFORM=offscreen"};

    // A zero status and a dump show the program kept running, while the logs directory must stay
    // empty.
    const auto status = RunBriefly(dir, env, {"--start", "--log-dir", logs});
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_TRUE(std::filesystem::exists(dir / "dump.json"));
    const std::string errors = ReadFile(dir / "errors.txt");
    EXPECT_NE(errors.find("the event log is kept in memory"), std::string::npos) << errors;
    EXPECT_TRUE(std::filesystem::is_empty(logs)) << "something was written there";
  }
}

}  // namespace
}  // namespace caspira
