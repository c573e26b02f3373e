// The monitor cycle without a window, on both hosts: which enclosures a cycle reads, how a
// failing one is rested and dropped, what it leaves alone, and when the program's start-up
// state ends. The window and caspira-cli only map its hooks and views.
#include "application/monitor_cycle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "application/enclosures.h"
#include "platform/memory_file_system.h"
#include "raid/log_file_store.h"
#include "sim/sim_world.h"
#include "support/fakes.h"
#include "support/host_pair.h"

namespace caspira {
namespace {

using sim::RawRequest;
using testing::HostKind;

constexpr std::uint8_t kRead10 = 0x28;
constexpr std::uint32_t kRecordLba = 33;

// Two enclosures: drive 1 on the USB bridge (slot 0), drive 2 on a SATA port (slot 1).
class MonitorCycleTest : public ::testing::TestWithParam<HostKind> {
 protected:
  MonitorCycleTest() : pair(GetParam(), world) {
    sim::EnclosureConfig usb;
    usb.attachment = sim::Attachment::Usb;
    world.AddEnclosure(1, usb);
    sim::EnclosureConfig sata;
    sata.attachment = sim::Attachment::Sata;
    world.AddEnclosure(2, sata);
    static_cast<void>(enclosures.Count());
    static_cast<void>(enclosures.Detect());
    hooks.enabled = [this](std::size_t slot) { return !dropped[slot]; };
    hooks.answered = [this](std::size_t slot) { ++answered[slot]; };
    hooks.failed = [this](std::size_t slot, const Error& error) { failures[slot].push_back(error.text); };
    hooks.dropped = [this](std::size_t slot) { dropped[slot] = true; };
  }

  PollResult Cycle(const std::optional<EnclosureDescription>& upgrading = std::nullopt) {
    world.ClearLogs();
    const PollResult result = monitor.Poll(hooks, upgrading);
    monitor.Record(result);
    return result;
  }
  // Reads of the record sector (drive 2's path; the vendor path on drive 1 asks its own way).
  int RecordReads(unsigned drive) {
    const std::vector<RawRequest> log = world.RawLog(drive);
    return static_cast<int>(std::count_if(log.begin(), log.end(), [](const RawRequest& r) {
      return r.kind == RawRequest::Kind::Scsi && !r.cdb.empty() && r.cdb[0] == kRead10 && r.lba == kRecordLba;
    }));
  }
  bool Touched(unsigned drive) {
    const std::vector<RawRequest> log = world.RawLog(drive);
    return std::any_of(log.begin(), log.end(),
                       [](const RawRequest& r) { return r.kind != RawRequest::Kind::Open; });
  }

  testing::FakeClock clock;
  sim::SimWorld world{clock};
  testing::HostPair pair;
  testing::FakeRandom random;
  Transport transport{pair.host()};
  Enclosures enclosures{transport};
  EnclosureCommands commands{transport, random};
  MemoryFileSystem files;
  LogFileStore store{files, "/log"};
  EventRecorder recorder{"Caspira", clock, store};
  MonitorCycle monitor{commands, enclosures.registry(), recorder};
  PollHooks hooks;
  std::array<int, kMaxDeviceSlots> answered{};
  std::array<std::vector<std::string>, kMaxDeviceSlots> failures;
  std::array<bool, kMaxDeviceSlots> dropped{};
};

TEST_P(MonitorCycleTest, ReadsEveryEnclosureAndKeepsEachOnesOwnRecord) {
  ASSERT_EQ(enclosures.registry().Count(), 2u);
  const PollResult result = Cycle();
  EXPECT_EQ(result.answeredMask, 0b11u);
  EXPECT_TRUE(Touched(1));
  EXPECT_EQ(RecordReads(2), 1);
  EXPECT_EQ(monitor.Watch(0).record, world.LiveRecord(1));
  EXPECT_EQ(monitor.Watch(1).record, world.LiveRecord(2));
  EXPECT_EQ(result.lastVisited, 1u);
}

// A device whose reads fail is read only every other cycle, its failures reported each time,
// and it is dropped at the sixth in a row; the other goes on being read every cycle.
TEST_P(MonitorCycleTest, AFailingDeviceIsRestedAndDroppedAtItsSixthFailure) {
  world.FailEvery(2, sim::RequestMatch::ScsiAt(kRead10, kRecordLba));
  for (int cycle = 1; cycle <= 11; ++cycle) {
    SCOPED_TRACE(cycle);
    const PollResult result = Cycle();
    EXPECT_EQ(Touched(2), cycle % 2 == 1) << "read only on odd cycles";
    EXPECT_TRUE(Touched(1));
    EXPECT_EQ(dropped[1], cycle == 11);
    if (cycle < 11) {
      EXPECT_TRUE(result.retrying);
    }
  }
  EXPECT_EQ(failures[1].size(), 6u);
  for (const std::string& text : failures[1]) EXPECT_FALSE(text.empty());
  EXPECT_TRUE(failures[0].empty());
  EXPECT_FALSE(dropped[0]);
  EXPECT_EQ(monitor.Watch(1).pollFailures, 0);

  Cycle();
  EXPECT_FALSE(Touched(2));
  EXPECT_TRUE(Touched(1));
}

// The enclosure flash work is aimed at is not read at all, and one another program holds is
// left alone without counting against it.
TEST_P(MonitorCycleTest, LeavesAloneTheUpgradeTargetAndADeviceAnotherProgramHolds) {
  const PollResult upgrading = Cycle(enclosures.registry().At(1));
  EXPECT_EQ(upgrading.answeredMask, 0b01u);
  EXPECT_FALSE(Touched(2));

  const std::unique_ptr<DriveLock> otherProgram = pair.host().LockPhysicalDrive(2, DriveLockMode::Exclusive);
  ASSERT_NE(otherProgram, nullptr);
  for (int cycle = 0; cycle < 14; ++cycle) {
    const PollResult result = Cycle();
    EXPECT_TRUE(result.held);
    EXPECT_EQ(RecordReads(2), 0);
  }
  EXPECT_FALSE(dropped[1]);
  EXPECT_TRUE(failures[1].empty());
  EXPECT_EQ(answered[0], 15);
}

// The start-up state (the start banner, today's file read in) ends once a whole record has
// been shown after the first records were recorded, not before.
TEST_P(MonitorCycleTest, TheStartUpStateEndsWhenARecordIsPresented) {
  static_cast<void>(monitor.Present(0));
  EXPECT_TRUE(monitor.StartupPending()) << "nothing read yet";
  const PollResult first = Cycle();
  ASSERT_NE(first.answeredMask, 0u);
  EXPECT_TRUE(monitor.StartupPending());
  const RaidStatusView view = monitor.Present(0);
  EXPECT_FALSE(monitor.StartupPending());
  EXPECT_FALSE(recorder.Log().Lines().empty()) << "the start banner";
  EXPECT_TRUE(view.whole);
  EXPECT_EQ(view.state, monitor.View(0).state);
}

INSTANTIATE_TEST_SUITE_P(BothHosts, MonitorCycleTest, ::testing::ValuesIn(testing::kBothHosts),
                         testing::HostKindName);

}  // namespace
}  // namespace caspira
