// The daily log files on a real file system: their bytes, the whole-file replacement that
// never leaves a half-written log, and what the recorder does when the file cannot be
// written at all.
#include "raid/log_file_store.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/linux/local_file_system.h"
#include "raid/event_recorder.h"
#include "raid/record_bytes.h"
#include "raid/start_banner.h"
#include "support/fakes.h"
#include "support/process.h"

namespace caspira {
namespace {

using testing::TempDir;
using Lines = std::vector<std::string>;

TEST(SplitLogLinesTest, CrLfCrAndLfEachEndALine) {
  const struct {
    std::string bytes;
    Lines lines;
  } cases[] = {
      {"", {}},
      {"one", {"one"}},
      {"one\r\n", {"one"}},
      {"one\r\ntwo\r\n", {"one", "two"}},
      {"one\rtwo\nthree\r\nfour", {"one", "two", "three", "four"}},
      {"one\n\rtwo", {"one", "", "two"}},  // LF then CR: two line ends
      {"\r\n\r\n", {"", ""}},
      {"one\r\r\ntwo", {"one", "", "two"}},
      {"caf\xE9 \x01\r\n", {"caf\xE9 \x01"}},  // 8-bit text passes unchanged
  };
  for (const auto& c : cases) EXPECT_EQ(SplitLogLines(c.bytes), c.lines) << ::testing::PrintToString(c.bytes);
}

TEST(SplitLogLinesTest, KeepsOnlyTheLastLines) {
  EXPECT_EQ(SplitLogLines("a\r\nb\r\nc\r\nd", 2), (Lines{"c", "d"}));
  EXPECT_EQ(SplitLogLines("a\r\nb\r\n", 5), (Lines{"a", "b"}));
  EXPECT_EQ(SplitLogLines("a\r\nb\r\n", 0), Lines{});
  // A million bare line ends: ten empty lines, not a million strings.
  EXPECT_EQ(SplitLogLines(std::string(1000000, '\n'), 10), Lines(10));
}

TEST(JoinLogLinesTest, EveryLineIsFollowedByCrLf) {
  EXPECT_EQ(JoinLogLines(Lines{}), "");
  EXPECT_EQ(JoinLogLines(Lines{"one", "", "three"}), "one\r\n\r\nthree\r\n");
}

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::vector<std::string> DirectoryNames(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The host's file system, with one step made to fail on request.
class BrokenFileSystem final : public FileSystem {
 public:
  bool Exists(const std::string& path) override { return real.Exists(path); }
  bool ReadFile(const std::string& path, std::size_t max, std::string& bytes, std::string& error) override {
    return real.ReadFile(path, max, bytes, error);
  }
  bool CreateDirectories(const std::string& path, std::string& error) override {
    return real.CreateDirectories(path, error);
  }
  bool WriteFile(const std::string& path, std::string_view bytes, std::string& error) override {
    if (!diskFullHalfway) return real.WriteFile(path, bytes, error);
    // The disk fills up in the middle: half the bytes reach the file.
    real.WriteFile(path, bytes.substr(0, bytes.size() / 2), error);
    error = "No space left on device";
    return false;
  }
  bool ReadTail(const std::string& path, std::size_t max, std::string& bytes, bool& whole,
                std::string& error) override {
    return real.ReadTail(path, max, bytes, whole, error);
  }
  bool CreateNewFile(const std::string& path, std::string& error) override {
    return real.CreateNewFile(path, error);
  }
  bool AppendFile(const std::string& path, std::string_view bytes, std::string& error) override {
    ++appends;
    return real.AppendFile(path, bytes, error);
  }
  bool Rename(const std::string& from, const std::string& to, std::string& error) override {
    ++renames;
    if (failRename) {
      error = "Input/output error";
      return false;
    }
    return real.Rename(from, to, error);
  }
  void Remove(const std::string& path) override { real.Remove(path); }

  LocalFileSystem real;
  bool diskFullHalfway = false;
  bool failRename = false;
  int appends = 0;
  int renames = 0;
};

// One enclosure as the recorder sees it; `Ports` changes its record for the next cycle.
struct OneEnclosure {
  void Ports(std::uint8_t ports) { record = testing::RecordBytes().Ports(ports).bytes(); }

  Sector record = testing::RecordBytes().Ports(0x22).bytes();
  Sector info{};
  DeviceEventState events;
  std::vector<RecordedEnclosure> list{RecordedEnclosure{record, info, events, true}};
};

class LogFileStoreTest : public ::testing::Test {
 protected:
  TempDir dir;
  BrokenFileSystem files;
};

TEST_F(LogFileStoreTest, SaveCreatesTheDirectoryAndWritesTheLinesWithCrLf) {
  const std::string logs = dir / "state/caspira";
  const LogFileStore store(files, logs);
  const std::string path = store.DailyPath(EncodeDateTime({2026, 1, 2, 3, 4, 5, 0}));
  EXPECT_EQ(path, logs + "/260102.log");
  std::string error;
  ASSERT_TRUE(store.Save(path, Lines{"first", "second"}, error)) << error;
  EXPECT_EQ(ReadBytes(path), "first\r\nsecond\r\n");
  EXPECT_EQ(DirectoryNames(logs), (std::vector<std::string>{"260102.log"}));

  Lines lines;
  ASSERT_TRUE(store.Load(path, lines, error)) << error;
  EXPECT_EQ(lines, (Lines{"first", "second"}));
}

TEST_F(LogFileStoreTest, AFailureBetweenWritingAndRenamingLeavesTheOldFileWhole) {
  const LogFileStore store(files, dir.path());
  const std::string path = dir / "261211.log";
  std::string error;
  ASSERT_TRUE(store.Save(path, Lines{"the day so far"}, error)) << error;

  files.failRename = true;
  EXPECT_FALSE(store.Save(path, Lines{"the day so far", "one more line"}, error));
  EXPECT_NE(error.find("Input/output error"), std::string::npos) << error;
  EXPECT_EQ(ReadBytes(path), "the day so far\r\n");
  EXPECT_EQ(DirectoryNames(dir.path()), (std::vector<std::string>{"261211.log"}));

  files.failRename = false;
  files.diskFullHalfway = true;
  EXPECT_FALSE(store.Save(path, Lines{"the day so far", "one more line"}, error));
  EXPECT_NE(error.find("No space left on device"), std::string::npos) << error;
  EXPECT_EQ(ReadBytes(path), "the day so far\r\n");
  EXPECT_EQ(DirectoryNames(dir.path()), (std::vector<std::string>{"261211.log"}));
}

TEST_F(LogFileStoreTest, ADirectoryThatCannotBeMadeFailsTheSave) {
  // Tests run as root, where permissions do not stop a write; a regular file where the
  // directory should be stops everyone.
  std::ofstream(dir / "plain") << "not a directory";
  const LogFileStore store(files, dir / "plain/logs");
  std::string error;
  EXPECT_FALSE(store.Save(dir / "plain/logs/261211.log", Lines{"line"}, error));
  EXPECT_NE(error.find("Not a directory"), std::string::npos) << error;
}

// The recorder over a log directory that cannot be created: the lines stay in memory,
// the status panel hears about it once, with the path and the reason.
TEST_F(LogFileStoreTest, RecorderKeepsTheLinesInMemoryAndSaysSoOnce) {
  std::setlocale(LC_TIME, "C");
  std::ofstream(dir / "plain") << "not a directory";
  LogFileStore store(files, dir / "plain/logs");
  testing::FakeClock clock;
  std::vector<std::string> reports;
  EventRecorder recorder("Caspira v0.22 RAID Manager", clock, store,
                         [&reports](const std::string& text) { reports.push_back(text); });
  OneEnclosure one;

  recorder.RecordEvents(one.list, true, false);
  const std::size_t bannerLines = recorder.Log().Count();
  clock.AdvanceSeconds(4);
  one.Ports(0x24);
  recorder.RecordEvents(one.list, false, false);

  EXPECT_EQ(recorder.Log().Count(), bannerLines + 1);
  EXPECT_EQ(recorder.Log().Lines().back(), "D1 P0 was removed, 12/11/26 09:30:04");
  EXPECT_TRUE(recorder.HasUnsavedLines());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find(dir / "plain/logs/261211.log"), std::string::npos) << reports[0];
  EXPECT_NE(reports[0].find("Not a directory"), std::string::npos) << reports[0];
}

TEST_F(LogFileStoreTest, ABigFileIsReadFromItsEndWithinBounds) {
  const std::string path = dir / "big.log";
  {
    std::ofstream out(path, std::ios::binary);
    for (int n = 0; n < 400000; ++n) out << "line " << n << " of a long day\r\n";
  }
  ASSERT_GT(std::filesystem::file_size(path), kMaxLogReadBytes);
  Lines lines;
  bool whole = true;
  std::string error;
  ASSERT_TRUE(LoadLogLines(files, path, lines, whole, error)) << error;
  EXPECT_FALSE(whole);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "line 399999 of a long day");
  // The window's first, cut line is left out: every line kept is whole.
  for (const std::string& line : lines)
    ASSERT_TRUE(line.starts_with("line ") && line.ends_with(" day")) << line;

  // Bare line ends: bounded in lines as in bytes.
  std::ofstream(dir / "ends.log", std::ios::binary) << std::string(kMaxLogReadBytes + 100, '\n');
  ASSERT_TRUE(LoadLogLines(files, dir / "ends.log", lines, whole, error)) << error;
  EXPECT_EQ(lines.size(), kMaxLogReadLines);
  EXPECT_FALSE(whole);
}

TEST_F(LogFileStoreTest, AppendEndsATornLastLineFirstAndAddsAtTheEnd) {
  const struct {
    std::string before, after;
  } cases[] = {
      {"one\r\n", "one\r\nnew\r\n"},
      {"one\r\ntw", "one\r\ntw\r\nnew\r\n"},  // a crash in the middle of a line
      {"one\r", "one\r\nnew\r\n"},            // ... or between its CR and LF
      {"", "new\r\n"},
  };
  const LogFileStore store(files, dir.path());
  const std::string path = dir / "261211.log";
  for (const auto& c : cases) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.before;
    std::string error;
    ASSERT_TRUE(store.Append(path, Lines{"new"}, error)) << error;
    EXPECT_EQ(ReadBytes(path), c.after) << ::testing::PrintToString(c.before);
  }
}

TEST_F(LogFileStoreTest, AppendNeitherCreatesAFileNorWritesThroughALink) {
  const LogFileStore store(files, dir.path());
  std::string error;
  EXPECT_FALSE(store.Append(dir / "gone.log", Lines{"line"}, error));
  EXPECT_FALSE(std::filesystem::exists(dir / "gone.log"));

  std::ofstream(dir / "elsewhere") << "someone else's\n";
  std::filesystem::create_symlink(dir / "elsewhere", dir / "linked.log");
  EXPECT_FALSE(store.Append(dir / "linked.log", Lines{"line"}, error));
  EXPECT_EQ(ReadBytes(dir / "elsewhere"), "someone else's\n");
}

// A tmpfs of its own, for a disk that fills up and a file system that turns read-only.
// Tests run as root here; where mounting is not allowed they skip.
class Tmpfs {
 public:
  explicit Tmpfs(std::string path) : path_(std::move(path)) {
    std::filesystem::create_directories(path_);
    mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, "size=64k,mode=0700") == 0;
  }
  ~Tmpfs() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  bool Mounted() const { return mounted_; }
  bool ReadOnly(bool readOnly) {
    const unsigned long flags = readOnly ? MS_REMOUNT | MS_RDONLY : MS_REMOUNT;
    return ::mount(nullptr, path_.c_str(), nullptr, flags, "size=64k") == 0;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool mounted_ = false;
};

TEST_F(LogFileStoreTest, AFullDiskMidAppendLeavesTheFileAsItWas) {
  Tmpfs disk(dir / "disk");
  if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  const LogFileStore store(files, disk.path());
  const std::string path = disk.path() + "/261211.log";
  std::string error;
  ASSERT_TRUE(store.Save(path, Lines{"the day so far"}, error)) << error;
  // Most of the rest of the disk taken, then an append bigger than what is left.
  std::ofstream(disk.path() + "/filler", std::ios::binary) << std::string(48 << 10, 'x');
  const Lines big(1000, std::string(40, 'y'));
  EXPECT_FALSE(store.Append(path, big, error));
  EXPECT_NE(error.find("No space left on device"), std::string::npos) << error;
  EXPECT_EQ(ReadBytes(path), "the day so far\r\n");

  std::filesystem::remove(disk.path() + "/filler");
  ASSERT_TRUE(store.Append(path, Lines{"next"}, error)) << error;
  EXPECT_EQ(ReadBytes(path), "the day so far\r\nnext\r\n");
}

// The recorder over a real directory: only appends once the day's file is there; a file
// system that turns read-only keeps the lines in memory (said once), and they all arrive,
// once each, when it can be written again; the next day starts a file of its own.
TEST_F(LogFileStoreTest, RecorderAppendsKeepsWhatCannotBeWrittenAndStartsEachDay) {
  std::setlocale(LC_TIME, "C");
  Tmpfs disk(dir / "disk");
  if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  LogFileStore store(files, disk.path());
  testing::FakeClock clock;
  std::vector<std::string> reports;
  EventRecorder recorder("Caspira v0.22 RAID Manager", clock, store,
                         [&reports](const std::string& text) { reports.push_back(text); });
  OneEnclosure one;
  const auto cycle = [&](std::uint8_t ports) {
    clock.AdvanceSeconds(4);
    one.Ports(ports);
    recorder.RecordEvents(one.list, false, false);
  };
  const std::string today = disk.path() + "/261211.log";

  recorder.RecordEvents(one.list, true, false);
  EXPECT_EQ(files.renames, 1);
  cycle(0x24);
  cycle(0x22);
  EXPECT_EQ(files.renames, 1) << "a file that is there is appended to, not written whole";
  EXPECT_EQ(files.appends, 2);
  EXPECT_EQ(ReadBytes(today), JoinLogLines(recorder.Log().Lines()));

  ASSERT_TRUE(disk.ReadOnly(true));
  const std::string before = ReadBytes(today);
  cycle(0x24);
  cycle(0x22);
  EXPECT_EQ(ReadBytes(today), before);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("Read-only file system"), std::string::npos) << reports[0];
  EXPECT_TRUE(recorder.HasUnsavedLines());

  ASSERT_TRUE(disk.ReadOnly(false));
  cycle(0x24);
  EXPECT_EQ(ReadBytes(today), JoinLogLines(recorder.Log().Lines()));
  EXPECT_FALSE(recorder.HasUnsavedLines());

  clock.Set(EncodeDateTime({2026, 12, 12, 0, 0, 1, 0}));
  const std::string yesterday = ReadBytes(today);
  cycle(0x22);
  EXPECT_EQ(ReadBytes(today), yesterday);
  EXPECT_EQ(ReadBytes(disk.path() + "/261212.log"), JoinLogLines(recorder.Log().Lines()));
  EXPECT_EQ(recorder.Log().Lines().front(), kLogSeparator);
}

// A crash in the middle of an append leaves a torn last line (simulated by cutting the
// file). The next start reads it as a line and ends it before its own lines, so nothing
// written before is lost and no new line is glued to the fragment.
TEST_F(LogFileStoreTest, ATornLastLineIsEndedAtTheNextStart) {
  std::setlocale(LC_TIME, "C");
  LogFileStore store(files, dir.path());
  testing::FakeClock clock;
  OneEnclosure one;
  const std::string today = dir / "261211.log";
  {
    EventRecorder first("Caspira v0.22 RAID Manager", clock, store);
    first.RecordEvents(one.list, true, false);
    clock.AdvanceSeconds(4);
    one.Ports(0x24);
    first.RecordEvents(one.list, false, false);
  }
  const std::string whole = ReadBytes(today);
  std::filesystem::resize_file(today, whole.size() - 6);
  const Lines kept = SplitLogLines(whole.substr(0, whole.size() - 6));
  ASSERT_EQ(kept.back(), "D1 P0 was removed, 12/11/26 09:3");

  EventRecorder second("Caspira v0.22 RAID Manager", clock, store);
  OneEnclosure again;
  again.Ports(0x24);
  clock.AdvanceSeconds(60);
  second.RecordEvents(again.list, true, false);
  const Lines after = SplitLogLines(ReadBytes(today));
  ASSERT_GT(after.size(), kept.size());
  EXPECT_EQ(Lines(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(kept.size())), kept);
  EXPECT_EQ(after[kept.size()], kLogSeparator);
  EXPECT_EQ(after, second.Log().Lines());
}

// A log directory others can write to (a shared one, say) may hold a file planted at the
// name a save used to write first. The day's file is made under a fresh name of its own,
// so it stays the program's, and the planted files are left alone.
TEST_F(LogFileStoreTest, PlantedTemporaryFilesAreNotTakenOver) {
  std::setlocale(LC_TIME, "C");
  const std::string today = dir / "261211.log";
  for (const std::string& planted : {today + ".tmp", today + ".1.tmp"}) {
    std::ofstream(planted) << "planted\n";
    ASSERT_EQ(::chown(planted.c_str(), 4242, 4242), 0);
  }
  LogFileStore store(files, dir.path());
  testing::FakeClock clock;
  OneEnclosure one;
  EventRecorder recorder("Caspira v0.22 RAID Manager", clock, store);
  recorder.RecordEvents(one.list, true, false);

  struct stat st {};
  ASSERT_EQ(::stat(today.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(ReadBytes(today), JoinLogLines(recorder.Log().Lines()));
  EXPECT_EQ(ReadBytes(today + ".tmp"), "planted\n");
  EXPECT_EQ(ReadBytes(today + ".1.tmp"), "planted\n");
  EXPECT_EQ(DirectoryNames(dir.path()),
            (std::vector<std::string>{"261211.log", "261211.log.1.tmp", "261211.log.tmp"}));
}

}  // namespace
}  // namespace caspira
