// What the program keeps of firmware writes: flash copies (named safely, the last few per
// enclosure) and the history (kept whole through failures, lines it cannot read left alone).
#include "application/flash_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/memory_file_system.h"
#include "support/fakes.h"

namespace caspira {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class FlashRecordsTest : public ::testing::Test {
 protected:
  FlashHistoryEntry Entry(const std::string& outcome) {
    FlashHistoryEntry e;
    e.time = records.Now();
    e.device = "sdb";
    e.serial = "SN-1";
    e.method = "changed-sectors";
    e.outcome = outcome;
    e.erasedSectors = 2;
    return e;
  }

  testing::FakeClock clock;
  MemoryFileSystem files;
  testing::RecordingJournal journal;
  FlashRecords records{files, "/state", clock, &journal};
};

// A device's serial never steers where a copy goes: separators, dots and control characters
// are replaced, and the name cannot be empty or hidden.
TEST_F(FlashRecordsTest, DeviceTextsAreMadeSafeForFileNames) {
  const struct {
    std::string text;
    std::string part;
  } cases[] = {
      {"SN-0001.A", "SN-0001.A"}, {"../../etc/passwd", "x.._.._etc_passwd"},
      {"A/B\\C", "A_B_C"},        {"ZX  \x1B[2J", "ZX____2J"},
      {"SERIAL      ", "SERIAL"}, {"", "x"},
      {".hidden", "x.hidden"},    {std::string(60, 'Q'), std::string(40, 'Q')},
  };
  for (const auto& c : cases) EXPECT_EQ(FileNamePart(c.text), c.part) << c.text;
}

TEST_F(FlashRecordsTest, CopiesAreKeptPerEnclosureAndTheOldestDropped) {
  std::vector<std::string> kept;
  for (int i = 0; i < 5; ++i) {
    const std::vector<std::uint8_t> flash(16, static_cast<std::uint8_t>(i));
    const Result<std::string> path = records.KeepBackup("SN/1", "090619.1", flash);
    ASSERT_TRUE(path.ok());
    EXPECT_THAT(*path, HasSubstr("/state/flash-backups/SN_1_20261211-"));
    kept.push_back(*path);
    clock.AdvanceSeconds(i == 0 ? 0 : 61);  // two copies within one second, then a minute apart
  }
  ASSERT_TRUE(records.KeepBackup("OTHER", "1", std::vector<std::uint8_t>(4, 9)).ok());

  const std::vector<std::string> left = records.Backups("SN/1");
  EXPECT_THAT(left, ElementsAre(kept[2], kept[3], kept[4]));
  std::string bytes;
  std::string error;
  ASSERT_TRUE(files.ReadFile(kept[4], 100, bytes, error));
  EXPECT_EQ(bytes, std::string(16, '\x04'));
  EXPECT_EQ(records.Backups("OTHER").size(), 1u);
  for (const auto& [path, content] : files.files) EXPECT_FALSE(path.ends_with(".tmp")) << path;
}

TEST_F(FlashRecordsTest, TheHistoryKeepsEveryAttemptAndSendsItToTheJournal) {
  ASSERT_TRUE(records.Record(Entry("done")).ok());
  ASSERT_TRUE(records.Record(Entry("flash-failed")).ok());
  std::size_t unreadable = 0;
  const std::vector<FlashHistoryEntry> history = records.History(unreadable);
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0], Entry("done"));
  EXPECT_EQ(history[1].outcome, "flash-failed");
  ASSERT_EQ(journal.entries.size(), 2u);
  EXPECT_EQ(testing::RecordingJournal::Field(journal.entries[1], "CASPIRA_OUTCOME"), "flash-failed");
  EXPECT_EQ(journal.entries[1].priority, 3);
}

// A line this version cannot read stays in the file; a file that exists but cannot be read
// is never written over (its entries would be lost).
TEST_F(FlashRecordsTest, TheHistoryIsNeverRewrittenWithLess) {
  files.files["/state/firmware-history.jsonl"] =
      "{\"time\":\"then\",\"method\":\"full\",\"outcome\":\"done\"}\nnot json\n";
  ASSERT_TRUE(records.Record(Entry("done")).ok());
  EXPECT_THAT(files.files["/state/firmware-history.jsonl"], HasSubstr("not json\n"));
  std::size_t unreadable = 0;
  EXPECT_EQ(records.History(unreadable).size(), 2u);
  EXPECT_EQ(unreadable, 1u);

  files.files["/state/firmware-history.jsonl"] = std::string(5 * 1024 * 1024, 'x');  // too large to read
  const Status refused = records.Record(Entry("done"));
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().text, HasSubstr("could not be read"));
  EXPECT_EQ(files.files["/state/firmware-history.jsonl"].size(), 5u * 1024 * 1024);
}

TEST_F(FlashRecordsTest, TheHistoryKeepsTheNewestEntriesOnly) {
  const std::size_t kept = FlashRecords::kHistoryEntries;
  // Past twice the entries kept the file is trimmed; before that History keeps the newest.
  for (const std::size_t count : {kept + 3, 2 * kept + 5}) {
    SCOPED_TRACE(count);
    files.files.clear();
    for (std::size_t i = 0; i < count; ++i) {
      FlashHistoryEntry e = Entry("done");
      e.erasedSectors = static_cast<std::uint32_t>(i);
      ASSERT_TRUE(records.Record(e).ok());
    }
    std::size_t unreadable = 0;
    const std::vector<FlashHistoryEntry> history = records.History(unreadable);
    ASSERT_EQ(history.size(), kept);
    EXPECT_EQ(history.front().erasedSectors, count - kept);
    EXPECT_EQ(history.back().erasedSectors, count - 1);
    const std::string& file = files.files["/state/firmware-history.jsonl"];
    EXPECT_LE(static_cast<std::size_t>(std::count(file.begin(), file.end(), '\n')), 2 * kept);
  }
}

// Two runs that read the history before either wrote (two upgrades ending together) both
// keep their entry: each is added at the end, not written whole from what it had read.
TEST_F(FlashRecordsTest, EntriesOfTwoRunsAtOnceAreBothKept) {
  ASSERT_TRUE(records.Record(Entry("done")).ok());
  FlashRecords other(files, "/state", clock);
  FlashHistoryEntry mine = Entry("done");
  mine.serial = "MINE";
  FlashHistoryEntry theirs = Entry("flash-failed");
  theirs.serial = "THEIRS";
  ASSERT_TRUE(records.Record(mine).ok());
  ASSERT_TRUE(other.Record(theirs).ok());
  std::size_t unreadable = 0;
  const std::vector<FlashHistoryEntry> history = records.History(unreadable);
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[1].serial, "MINE");
  EXPECT_EQ(history[2].serial, "THEIRS");
}

}  // namespace
}  // namespace caspira
