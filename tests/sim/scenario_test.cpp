// Scenario files: malformed ones are refused with their line number; good ones build the
// world and play their timeline as the clock moves.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <utility>

#include "sim_fixture.h"
#include "support/process.h"

namespace caspira::sim::testing {
namespace {

// Checks the scenario parser and loader. A parameterized suite feeds malformed texts to
// ParseScenario and requires the error to begin with "line N: " and to contain a given phrase.
// Other tests accept numbers at the ends of their ranges, load a scenario into the SimTest world
// and step its clock through the timed statements, and check that refused steps are logged and
// skipped. Others cover a flash erased from an address and the built-in demo. They also load every
// .scn file in CASPIRA_SCENARIO_DIR and check that LoadScenarioFile names the file and reads only
// a regular file no larger than kMaxScenarioBytes.
struct Malformed {
  const char* text;
  int line;
  const char* says;
};

class MalformedScenarioTest : public ::testing::TestWithParam<Malformed> {};

TEST_P(MalformedScenarioTest, IsRefusedWithItsLineNumber) {
  std::string error;
  EXPECT_FALSE(ParseScenario(GetParam().text, error).has_value());
  // rfind from position 0 can only match at the start, so this is a starts-with check on the line
  // prefix.
  EXPECT_EQ(error.rfind("line " + std::to_string(GetParam().line) + ": ", 0), 0u) << error;
  EXPECT_NE(error.find(GetParam().says), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, MalformedScenarioTest,
    ::testing::Values(
        Malformed{"disk 0\nfrobnicate 1\n", 2, "unknown statement \"frobnicate\""},
        Malformed{"# a comment\n\ndisk 12\n", 3, "drive number is 0..9"},
        Malformed{"enclosure 1 firewire\n", 1, "attachment is one of"},
        Malformed{"enclosure 1 usb model \"TALVEN\n", 1, "no closing quote"},
        Malformed{"enclosure 1 sata flash 3000\n", 1, "power of two"},
        Malformed{"disk 0\nremove 0 P1\n", 2, "not described as an enclosure"},
        Malformed{"enclosure 1 sata\nremove 1 P2\n", 2, "port is P0 or P1"},
        Malformed{"enclosure 1 sata\nraid 1 mode mirror colour blue\n", 2, "unknown word \"colour\""},
        Malformed{"enclosure 1 sata\nat soon remove 1 P1\n", 2, "time in seconds"},
        Malformed{"enclosure 1 sata\nat 5\n", 2, "needs a statement"},
        Malformed{"enclosure 1 sata\nrebuild 1 P1 from 100\n", 2, "above 99"},
        Malformed{"enclosure 1 sata\nfail-next 1 scsi 0x28 lba\n", 2, "needs an LBA"},
        Malformed{"enclosure 1 sata\nstuck-bit 1 0x100 9\n", 2, "above 7"},
        Malformed{"unopenable 2\nlatency 3 on\n", 2, "not described before this line"},
        Malformed{"volume E disk 1\n", 1, "\"drive N\" or on \"none\""},
        // Numbers out of their ranges, and sizes said with the unit written.
        Malformed{"enclosure 1 sata\nraid 1 autoscan on autoscan-idle 1e-300\n", 2,
                  "an idle time is 1 to 10000000 seconds, not \"1e-300\""},
        Malformed{"enclosure 1 sata\nraid 1 autoscan-idle 0\n", 2, "an idle time is 1 to"},
        Malformed{"enclosure 1 sata\nraid 1 autoscan-idle 1e8s\n", 2, "not \"1e8s\""},
        Malformed{"enclosure 1 sata flash 18014398509481988K\n", 1,
                  "power of two from 4K to 16M, not \"18014398509481988K\""},
        Malformed{"enclosure 1 sata flash 3K\n", 1, "16M, not \"3K\""},
        Malformed{"enclosure 1 sata flash 32M\n", 1, "16M, not \"32M\""},
        Malformed{"enclosure 1 sata\nrebuild 1 P1 seconds 0\n", 2,
                  "a duration is 0.001 to 10000000 seconds, not \"0\""},
        Malformed{"enclosure 1 sata\nscan 1 P0 seconds 1e-300\n", 2, "a duration is 0.001"},
        Malformed{"enclosure 1 sata\nscan 1 P0 rate 0\n", 2, "sectors per second 0 is below 1"},
        Malformed{"disk 0\nat 1e9 unplug 0\n", 2, "\"at\" needs a time of 0 to 10000000 seconds"},
        // NaN, the infinities and negative numbers, named as such wherever a number is read.
        Malformed{"disk 0\nat nan unplug 0\n", 2, "the time of \"at\" must be a finite number, not \"nan\""},
        Malformed{"disk 0\nat -5s unplug 0\n", 2, "the time of \"at\" must not be negative, not \"-5\""},
        Malformed{"enclosure 1 sata\nraid 1 autoscan-idle infs\n", 2,
                  "an idle time must be a finite number, not \"inf\""},
        Malformed{"enclosure 1 sata\nscan 1 P0 seconds -1\n", 2,
                  "a duration must not be negative, not \"-1\""},
        Malformed{"disk 0 sectors -1\n", 1, "a sector count must not be negative, not \"-1\""},
        Malformed{"enclosure 1 sata\nrebuild 1 P1 from -infinity\n", 2,
                  "a percent must be a finite number, not \"-infinity\""},
        Malformed{"enclosure 1 sata\nscan 1 P0 rate nan\n", 2, "sectors per second must be a finite number"},
        Malformed{"disk 0\ndelay 0 3600001ms\n", 2,
                  "a delay is 0 to 3600000 milliseconds, not \"3600001ms\""},
        Malformed{"disk 0\nfail-next 0 any count 0\n", 2, "a count 0 is below 1"},
        Malformed{"enclosure 1 sata\ncorrupt-record 1 sum count 0\n", 2, "a count 0 is below 1"},
        // A volume on a drive nobody described, or with no name.
        Malformed{"disk 0\nvolume E drive 7\n", 2, "drive 7 is not described before this line"},
        Malformed{"volume \"\" none\n", 1, "a volume name is not empty"},
        Malformed{"disk 0\nenclosure 2 sata\nclone-data 0 to 2\n", 3,
                  "clone-data needs \"from\" and a drive"},
        Malformed{"disk 0\nclone-data 0 from 2\n", 2, "drive 2 is not described before this line"},
        Malformed{"disk 0\nenclosure 2 sata\nclone-data 0 from 2 now\n", 3, "unexpected word \"now\""},
        // A flash erased as an interrupted upgrade leaves it: an enclosure described earlier,
        // an address inside the flash it was described with, nothing after it.
        Malformed{"disk 0\nflash 0 erased\n", 2, "drive 0 is not described as an enclosure"},
        Malformed{"flash 3 erased\n", 1, "drive 3 is not described as an enclosure"},
        Malformed{"enclosure 1 sata\nflash 1 written\n", 2, "\"flash\" needs \"erased\", not \"written\""},
        Malformed{"enclosure 1 sata\nflash 1 erased 0x40000\n", 2, "unexpected word \"0x40000\""},
        Malformed{"enclosure 1 sata\nflash 1 erased from\n", 2, "\"flash\" needs a flash address"},
        Malformed{"enclosure 1 sata\nflash 1 erased from 4O96\n", 2, "needs a flash address, not \"4O96\""},
        Malformed{"enclosure 1 sata\nflash 1 erased from 0x80000\n", 2,
                  "a flash address of drive 1 is 0 to 0x7FFFF, not \"0x80000\""},
        Malformed{"enclosure 1 sata flash 1M\nenclosure 1 sata flash 4K\nflash 1 erased from 4096\n", 3,
                  "a flash address of drive 1 is 0 to 0xFFF, not \"4096\""},
        Malformed{"enclosure 1 sata\nflash 1 erased from 0x40000 now\n", 2, "unexpected word \"now\""}),
    [](const auto& test) { return "Case" + std::to_string(test.index); });

TEST(ScenarioRangeTest, NumbersAtTheEndsOfTheirRangesAreTaken) {
  std::string error;
  // Each number sits at an end of its range. These are flash sizes 4K and 16M (also written
  // 0x1000000), idle times 1 and 10000000 s, a duration of 0.001 s, a rate of 1, a delay of
  // 3600000 ms, and a count of 1. The erase addresses 4095 and 0xFFFFFF are the last bytes of a 4K
  // and a 16M flash.
  const auto scenario = ParseScenario(R"(disk 0
enclosure 1 sata flash 4K
enclosure 2 sata flash 16M
enclosure 3 sata flash 0x1000000
raid 1 autoscan-idle 1
raid 2 autoscan-idle 10000000s
rebuild 2 P1 seconds 0.001
scan 2 P0 rate 1
delay 0 3600000ms count 1000000
fail-next 0 any count 1
flash 1 erased from 4095
flash 2 erased from 0xFFFFFF
flash 3 erased
at 10000000 unplug 0
)",
                                      error);
  EXPECT_TRUE(scenario.has_value()) << error;
}

TEST_F(SimTest, ScenarioBuildsTheWorldAndPlaysItsTimeline) {
  std::string error;
  const auto scenario = ParseScenario(R"(# two drives
disk 0 model "HOST DISK" sectors 1000
enclosure 1 sata revision 090700.2 model "TALVEN TR-9" flash 1M
raid 1 mode mirror buzzer off autoscan on autoscan-idle 9999
port 1 P0 model "D0" serial "S0" sectors 3000000 sata 3
port 1 P1 model "D1" serial "S1" sectors 2000000
volume C drive 0
volume E drive 1 type removable
at 5 remove 1 P1
at 10s insert 1 P1
at 10.5 rebuild 1 P1 seconds 20
at 12 unplug 1
at 40 plug 1
at 41 fail-next 1 scsi 0x28 lba 33 count 1
)",
                                      error);
  ASSERT_TRUE(scenario.has_value()) << error;
  world.Load(*scenario);
  DeviceChangeSource* changes = world.DeviceChanges();
  // Notifications from loading are drained, so the counts below see only changes made by the
  // timeline.
  changes->TakeNotifications();

  RaidState s = world.Raid(1);
  EXPECT_EQ(s.raidSettingSource, 0x12);
  EXPECT_EQ(s.configuredSectors, 2000000u) << "a mirror of the smaller disk";
  EXPECT_EQ(s.disks[0].sataGeneration, 3);
  EXPECT_EQ(world.Flash(1).size(), 0x100000u);
  EXPECT_EQ(world.ListVolumes(), (std::vector<std::string>{"C", "E"}));
  EXPECT_EQ(world.QueryVolume("E").driveType, kDriveRemovable);
  auto device = Open(1);
  // The revision from the enclosure line appears in the information sector from byte 46.
  EXPECT_EQ(AtaText(ReadLba(*device, 58).data, 46, 8), "090700.2");

  // 4.9 s is just before the remove at 5, and 5.1 s just after it, so the port flags are read on
  // each side of the removal.
  Step(4.9);
  EXPECT_EQ(world.Raid(1).portFlags, 0x33);
  Step(0.2);
  EXPECT_EQ(world.Raid(1).portFlags, 0x43);
  Step(5.5);  // 10.6 s
  // 10.6 s is past both the insert at 10 and the rebuild started at 10.5.
  EXPECT_EQ(world.Raid(1).activityFlags, 0x02);
  EXPECT_EQ(changes->TakeNotifications(), 0u);
  Step(1.5);  // 12.1 s
  // The unplug at 12 gives exactly one notification, and the drive can no longer be opened.
  EXPECT_EQ(changes->TakeNotifications(), 1u);
  EXPECT_EQ(world.OpenPhysicalDrive(1), nullptr);
  Step(20);  // the rebuild ends at 30.5 s, unplugged or not
  // The port flags are back to their value from before the remove, because the rebuild ended at
  // 10.5 + 20 = 30.5 s.
  EXPECT_EQ(world.Raid(1).portFlags, 0x33);
  Step(8);  // 40.1 s
  // 40.1 s is after the plug at 40, so the drive opens again. LBA 33 reads now and fails once the
  // fail-next at 41 has played.
  auto again = Open(1);
  EXPECT_TRUE(ReadLba(*again, 33).completed);
  Step(1);
  EXPECT_FALSE(ReadLba(*again, 33).completed);

  const auto log = world.EventLog();
  ASSERT_FALSE(log.empty());
  // Log lines carry their source line. The fail-next is the fourteenth line of the text, counting
  // the comment line.
  EXPECT_NE(log.back().find("line 14: fail-next 1 scsi 0x28 lba 33 count 1"), std::string::npos)
      << log.back();
}

TEST_F(SimTest, StepsTheWorldRefusesAreNotedAndSkipped) {
  std::string error;
  // The text parses, and the refusals come only when the world applies its steps. The rebuild
  // meets jbod mode, and the timed remove finds the enclosure gone after remove-drive.
  const auto scenario = ParseScenario(
      "enclosure 1 sata\nraid 1 mode jbod\nrebuild 1 P1\nremove-drive 1\nat 1 remove 1 P0\n", error);
  ASSERT_TRUE(scenario.has_value()) << error;
  world.Load(*scenario);
  Step(2);
  const auto log = world.EventLog();
  // There is one log line per statement, including the timed one once the clock passes 1 s. The
  // rebuild is the third line and the timed remove the fifth.
  ASSERT_EQ(log.size(), 5u);
  EXPECT_NE(log[2].find("(refused: only a mirror rebuilds)"), std::string::npos) << log[2];
  EXPECT_NE(log[4].find("(not applied: no enclosure on drive 1)"), std::string::npos) << log[4];
}

// What an upgrade that stopped half way leaves: the flash from the erased address's sector
// on reads 0xFF, record area included, and everything below is kept byte for byte. It is a
// preset, not an erase the controller saw: the blank window's account stays empty.
TEST_F(SimTest, AFlashErasedFromAnAddressKeepsWhatLiesBelowItsSector) {
  std::string error;
  // Drive 1, a usb enclosure, gets the default flash size, 0x80000 bytes as checked below, and its
  // erase is timed at 1 s. Drive 2's whole 1M flash is erased at load.
  const auto scenario = ParseScenario(
      "enclosure 1 usb\nenclosure 2 sata flash 1M\nat 1 flash 1 erased from 0x40800\nflash 2 erased\n",
      error);
  ASSERT_TRUE(scenario.has_value()) << error;
  world.Load(*scenario);
  // The generated image leaves this stretch erased; something to keep on both sides of 0x40000.
  world.PresetFlash(1, 0x3F000, Bytes(0x2000, 0x5A));
  // The preset at 0x3F000 for 0x2000 bytes runs to 0x40FFF, so marked bytes lie on both sides of
  // 0x40000. This snapshot is taken before the erase at 1 s plays.
  const std::vector<std::uint8_t> before = world.Flash(1);
  ASSERT_TRUE(world.NewestRecordSlot(1).has_value());
  // 0x40800 lies in the sector that starts at 0x40000, so from 0x40000 to the end everything reads
  // 0xFF afterwards.
  Step(1.5);

  const std::vector<std::uint8_t> after = world.Flash(1);
  ASSERT_EQ(after.size(), 0x80000u);
  EXPECT_TRUE(std::equal(after.begin(), after.begin() + 0x40000, before.begin())) << "below the sector";
  EXPECT_EQ(after[0x3FFFF], 0x5A);
  EXPECT_EQ(std::count(after.begin() + 0x40000, after.end(), 0xFF), 0x40000) << "from 0x40000 to the end";
  EXPECT_FALSE(world.NewestRecordSlot(1).has_value()) << "the controller's record went with the area";
  EXPECT_EQ(world.Flash(2), std::vector<std::uint8_t>(0x100000, 0xFF));
  // No step was skipped as not applied.
  for (const std::string& line : world.EventLog()) EXPECT_EQ(line.find("(not"), std::string::npos) << line;
  for (unsigned drive : {1u, 2u}) {
    // Both erases are presets, so neither drive's blank-window account holds any incomplete
    // sector.
    const FlashExposure exposure = world.Exposure(drive);
    EXPECT_EQ(exposure.maxIncompleteSectors, 0u);
    EXPECT_EQ(exposure.incompleteNow, 0u);
  }

  // The next record goes to the area's first slot.
  EXPECT_EQ(world.ChangeSettings(1, false, false), "");
  EXPECT_EQ(world.NewestRecordSlot(1), std::optional<std::uint32_t>(0x78000));
  // 0x80000 is the first address past drive 1's flash.
  EXPECT_THROW(world.EraseFlashFrom(1, 0x80000), std::invalid_argument);
}

TEST_F(SimTest, TheBuiltInDemoDescribesTwoEnclosuresAndAPlainDisk) {
  std::string error;
  const auto demo = ParseScenario(DemoScenarioText(), error);
  ASSERT_TRUE(demo.has_value()) << error;
  world.Load(*demo);
  // The demo must play without any skipped or refused step.
  for (const std::string& line : world.EventLog()) EXPECT_EQ(line.find("(not"), std::string::npos) << line;
  for (const std::string& line : world.EventLog())
    EXPECT_EQ(line.find("(refused"), std::string::npos) << line;
  EXPECT_TRUE(world.IsPresent(0));
  EXPECT_FALSE(world.IsEnclosure(0));
  ASSERT_TRUE(world.IsEnclosure(1));
  ASSERT_TRUE(world.IsEnclosure(2));

  auto usb = Open(1);
  // The 0x8B frame with one prefix returns the information block, whose revision begins with
  // "090619.".
  const Answer info = Send(*usb, VendorFrame(true, 0x8B), DataDirection::In, 512);
  EXPECT_TRUE(Tagged(info.data));
  EXPECT_EQ(AtaText(info.data, 46, 7), "090619.") << "new enough for Auto Scan";
  EXPECT_EQ(world.Raid(1).activityFlags, 0x02) << "P1 rebuilds";

  const RaidState sata = world.Raid(2);
  EXPECT_EQ(sata.activityFlags & 0x83, 0x81) << "P0 scans";
  EXPECT_EQ(sata.raidSettingSource & 0x02, 0x02) << "auto scan on";
  EXPECT_GE(sata.badSectorCount, 2);
  Step(60);
  // The bad-sector count, already at least 2 at load, must have grown after 60 more seconds of
  // scanning.
  EXPECT_GT(world.Raid(2).badSectorCount, sata.badSectorCount) << "the scan finds more as it goes";
  EXPECT_EQ(world.ListVolumes(), (std::vector<std::string>{"C", "E", "F", "G"}));
}

TEST(ScenarioFileTest, EveryExampleScenarioLoadsWithoutRefusals) {
  int files = 0;
  // Only .scn files count. Each is loaded into its own clock and world, and an hour of clock time
  // passes before its log is checked.
  for (const auto& entry : std::filesystem::directory_iterator(CASPIRA_SCENARIO_DIR)) {
    if (entry.path().extension() != ".scn") continue;
    ++files;
    SCOPED_TRACE(entry.path().string());
    std::string error;
    const auto scenario = LoadScenarioFile(entry.path().string(), error);
    ASSERT_TRUE(scenario.has_value()) << error;
    caspira::testing::FakeClock clock;
    SimWorld world(clock);
    world.Load(*scenario);
    clock.AdvanceSeconds(3600);
    for (const std::string& line : world.EventLog()) {
      EXPECT_EQ(line.find("(not applied"), std::string::npos) << line;
      EXPECT_EQ(line.find("(refused"), std::string::npos) << line;
    }
  }
  // Requiring at least two files keeps an empty or wrong directory from passing with nothing
  // checked.
  EXPECT_GE(files, 2);
}

// incomplete-flash.scn is upgrade.scn's world with drive 1's upgrade stopped at 0x40000.
TEST(ScenarioFileTest, TheIncompleteFlashIsTheUpgradeWorldWithDrive1ErasedFromHalfWay) {
  caspira::testing::FakeClock clock;
  SimWorld upgrade(clock);
  SimWorld incomplete(clock);
  // Both worlds share one clock and neither is stepped, so the comparisons are between the states
  // each scenario builds when loaded.
  for (auto [world, name] :
       {std::pair{&upgrade, "upgrade.scn"}, std::pair{&incomplete, "incomplete-flash.scn"}}) {
    std::string error;
    const auto scenario = LoadScenarioFile(std::string(CASPIRA_SCENARIO_DIR) + "/" + name, error);
    ASSERT_TRUE(scenario.has_value()) << error;
    world->Load(*scenario);
  }
  const std::vector<std::uint8_t> whole = upgrade.Flash(1);
  const std::vector<std::uint8_t> half = incomplete.Flash(1);
  ASSERT_EQ(half.size(), 0x80000u);
  EXPECT_TRUE(std::equal(half.begin(), half.begin() + 0x40000, whole.begin()));
  EXPECT_EQ(std::count(half.begin() + 0x40000, half.end(), 0xFF), 0x40000);
  // Drive 1's whole image is not all 0xFF from 0x78000. The erased half therefore really differs
  // there, and the count above is not something both images would meet.
  EXPECT_NE(std::count(whole.begin() + 0x78000, whole.end(), 0xFF), 0x8000) << "a record there before";
  // The other drives, their raid activity and the volume list all match across the two worlds.
  EXPECT_EQ(incomplete.Flash(2), upgrade.Flash(2));
  EXPECT_EQ(incomplete.Raid(3).activityFlags, upgrade.Raid(3).activityFlags);
  EXPECT_EQ(incomplete.ListVolumes(), upgrade.ListVolumes());
}

TEST(ScenarioFileTest, UnreadableAndMalformedFilesNameTheFile) {
  caspira::testing::TempDir dir;
  std::string error;
  EXPECT_FALSE(LoadScenarioFile(dir / "missing.scn", error).has_value());
  // The message begins with the path, then says the file cannot be read.
  EXPECT_EQ(error.rfind(dir / "missing.scn: cannot be read", 0), 0u) << error;

  std::ofstream(dir / "bad.scn") << "disk 0\r\nwhatever\r\n";
  EXPECT_FALSE(LoadScenarioFile(dir / "bad.scn", error).has_value());
  EXPECT_EQ(error, dir / "bad.scn" + ": line 2: unknown statement \"whatever\"");

  std::ofstream(dir / "good.scn") << "disk 0\r\n";
  EXPECT_TRUE(LoadScenarioFile(dir / "good.scn", error).has_value()) << error;
}

// Whatever the path names, loading ends with a scenario or a message: a directory is not
// an empty scenario, /dev/zero is not read without end, and a FIFO nobody writes to does
// not block.
TEST(ScenarioFileTest, OnlyARegularFileOfAScenariosSizeIsRead) {
  caspira::testing::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  // The FIFO made here has no writer, so opening it to read would wait for one.
  ASSERT_EQ(mkfifo((dir / "fifo.scn").c_str(), 0600), 0);
  const std::string comment = "# " + std::string(98, 'x') + "\n";  // 100 bytes
  {
    std::ofstream full(dir / "full.scn");
    // Whole comment lines plus newlines for the remainder make full.scn exactly kMaxScenarioBytes.
    // large.scn gets one comment line more than fits, so it goes past the limit.
    for (std::size_t n = 0; n < kMaxScenarioBytes / comment.size(); ++n) full << comment;
    full << std::string(kMaxScenarioBytes % comment.size(), '\n');
    std::ofstream large(dir / "large.scn");
    for (std::size_t n = 0; n <= kMaxScenarioBytes / comment.size(); ++n) large << comment;
  }
  // The streams close at the end of the block above, so both files are complete on disk before the
  // size is checked.
  ASSERT_EQ(std::filesystem::file_size(dir / "full.scn"), kMaxScenarioBytes);

  struct Case {
    std::string path;
    std::string says;
  };
  // The directory, the FIFO and /dev/zero are each refused for what they are, and large.scn for
  // its size.
  const Case cases[] = {
      {dir.path(), dir.path() + ": is a directory, not a scenario file"},
      {dir / "fifo.scn", dir / "fifo.scn" + ": is not a regular file, so not a scenario file"},
      {"/dev/zero", "/dev/zero: is not a regular file, so not a scenario file"},
      {dir / "large.scn", dir / "large.scn" + ": is larger than 1 MiB; a scenario file is a small text"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(LoadScenarioFile(c.path, error).has_value()) << c.path;
    EXPECT_EQ(error, c.says);
  }
  std::string error;
  // A file of exactly kMaxScenarioBytes is accepted, so the limit is inclusive.
  EXPECT_TRUE(LoadScenarioFile(dir / "full.scn", error).has_value()) << error;
}

}  // namespace
}  // namespace caspira::sim::testing
