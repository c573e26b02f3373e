// The command set over the simulated world, on each path where the paths differ, and on both
// hosts: the world itself, and the Linux backend (its interlock and SG_IO encoding) over a
// fixture tree whose generic nodes reach the same world. Each enclosure is the one
// identification finds.
#include "controller/enclosure_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <span>

#include "device/discovery.h"
#include "device/reporter.h"
#include "sim/sim_world.h"
#include "support/command_paths.h"
#include "support/fakes.h"
#include "support/host_pair.h"
#include "support/scripted_dialogs.h"

namespace caspira {
namespace {

using sim::Attachment;
using sim::ControllerCommand;
using sim::EnclosureConfig;
using sim::RequestMatch;
using sim::VendorLayout;
using ::testing::ElementsAre;
using testing::HostKind;

// Every enclosure in these tests sits on this drive number, and every flash, log and flag query
// below reads it back from the same number.
constexpr unsigned kDrive = 1;

using testing::AtaPath;
using testing::MailboxPath;
using testing::PathCase;
using testing::VendorPath;
// The wrong-layout test picks entries 0 and 1 of this table by index, so reordering it changes
// what that test addresses.
constexpr const auto& kPaths = testing::kCommandPaths;

// Gives the same bytes for the same seed, with each engine output truncated to its low 8 bits.
// Seeding with the address makes each range's image differ, so a write landing at the wrong
// address shows up.
std::vector<std::uint8_t> Noise(std::size_t length, unsigned seed) {
  std::mt19937 engine(seed);
  std::vector<std::uint8_t> bytes(length);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(engine());
  return bytes;
}

// The command set and what it reports, over a world whose drive 1 the test fills.
class CommandsFixture {
 protected:
  // Members are built in declaration order: clock, then world, then pair, then transport. So world
  // exists before pair takes it, and pair exists before transport asks it for its host.
  explicit CommandsFixture(HostKind host) : pair(host, world) {}

  // One enclosure on drive 1, as identification finds it: its description is the target.
  void Use(const PathCase& path, std::uint32_t flashSize = 0x80000) {
    // Use runs again for each path or case within one test. The count check below confirms that
    // detection then sees exactly one enclosure on drive 1.
    testing::AddEnclosureOn(world, kDrive, path, flashSize);
    DetectionInput input;
    input.physicalDriveCount = CountPhysicalDrives(transport);
    EnclosureRegistry registry;
    // Detection starts from empty tables, so the target comes only from what the simulated drive
    // answers.
    AdoptDetectionTables(registry, RunDetection(transport, input, DetectionTables{}));
    ASSERT_EQ(registry.Count(), 1u) << path.name;
    target = *registry.At(0);
    ASSERT_EQ(target.slot, path.slot) << path.name;
    // Clears the detection requests so that Modes, Decoded and Sent show only the operation under
    // test.
    world.ClearLogs();
  }

  // An operation as a front end runs it: a failure reported in its words.
  bool Ok(Status done) {
    // A failure reaches status, and possibly dialogs, only through this call. Tests that check
    // status.back() must wrap the operation in Ok.
    if (!done) reporter.Report(done.error());
    return done.ok();
  }

  // The mode codes the controller received, in order.
  std::vector<std::uint8_t> Modes() {
    std::vector<std::uint8_t> modes;
    for (const ControllerCommand& c : world.Commands(kDrive))
      if (c.kind == ControllerCommand::Kind::Mode) modes.push_back(c.modeCode);
    return modes;
  }
  // Same filter as Modes, but it keeps whole decoded commands of one kind, such as Scan or
  // FlashProgram.
  std::vector<ControllerCommand> Decoded(ControllerCommand::Kind kind) {
    std::vector<ControllerCommand> out;
    for (const ControllerCommand& c : world.Commands(kDrive))
      if (c.kind == kind) out.push_back(c);
    return out;
  }
  // Requests that reached the drive, opens left out.
  std::vector<sim::RawRequest> Sent() {
    // Opens are dropped so that counts such as "one request sent" measure commands only. RawLog
    // itself still includes them.
    std::vector<sim::RawRequest> sent;
    for (const sim::RawRequest& r : world.RawLog(kDrive))
      if (r.kind != sim::RawRequest::Kind::Open) sent.push_back(r);
    return sent;
  }
  // Copies the whole flash image and returns a slice of it. Callers keep address + length within
  // the flash size, which Use sets to 0x80000 by default.
  std::vector<std::uint8_t> FlashRange(std::uint32_t address, std::uint32_t length) {
    const std::vector<std::uint8_t> flash = world.Flash(kDrive);
    return {flash.begin() + address, flash.begin() + address + length};
  }

  testing::FakeClock clock;
  sim::SimWorld world{clock};
  testing::HostPair pair;
  testing::ScriptedDialogs dialogs;
  testing::FakeRandom random;
  // Detection and the command set share this transport. Whether requests go straight to the world
  // or through the Linux backend depends only on the host the pair was built for.
  Transport transport{pair.host()};
  std::vector<std::string> status;
  // Failure texts collect in status, while boxes collect in dialogs.shown. Tests check the two
  // separately.
  Reporter reporter{dialogs, [this](const std::string& text) { status.push_back(text); }};
  Progress progress;
  // The command set draws mailbox sectors from random. Going by the cases below, a queued value n
  // selects sector 3 + n, so 10 selects 13.
  EnclosureCommands commands{transport, random};
  EnclosureDescription target;
};

class CommandSetTest : public CommandsFixture, public ::testing::TestWithParam<HostKind> {
 protected:
  // GetParam is valid in the constructor of a TestWithParam subclass, so the fixture is built for
  // the host under test.
  CommandSetTest() : CommandsFixture(GetParam()) {}
};

TEST_P(CommandSetTest, EraseProgramAndReadBackRoundTripOnEveryPath) {
  // Ranges below, across and above the protected low area.
  const struct {
    std::uint32_t address, length;
    bool unlocks;
  } ranges[] = {
      {0x0000, 0x2000, true}, {0xB000, 0x2000, true}, {0xC000, 0x2000, false}, {0x7F000, 0x1000, false}};
  for (const PathCase& path : kPaths) {
    Use(path);
    for (const auto& r : ranges) {
      SCOPED_TRACE(std::string(path.name) + " at " + std::to_string(r.address));
      world.ClearLogs();
      const std::vector<std::uint8_t> image = Noise(r.length, r.address);
      ASSERT_TRUE(Ok(commands.EraseFlash(target, r.address, r.length)));
      // An erased range reads back as all 0xFF.
      EXPECT_EQ(FlashRange(r.address, r.length), std::vector<std::uint8_t>(r.length, 0xFF));
      ASSERT_TRUE(Ok(commands.ProgramFlash(target, r.address, r.length, image)));
      std::vector<std::uint8_t> back(r.length);
      ASSERT_TRUE(Ok(commands.ReadFlash(target, r.address, r.length, back)));
      EXPECT_EQ(back, image);
      EXPECT_EQ(FlashRange(r.address, r.length), image);
      // gtest evaluates the streamed status.back() only when the check fails, so it never runs on
      // an empty vector.
      EXPECT_TRUE(status.empty()) << status.back();

      // The low area is unlocked exactly around the operations that start below it.
      using namespace ControllerMode;
      std::vector<std::uint8_t> expected;
      // USB-attached paths send no mode commands, so the expected list stays empty for them.
      if (path.attachment != Attachment::Usb) {
        // The operations run in the order erase, program, read, and only erase and program unlock.
        // For the range at 0x0000 that gives 10 codes: Begin, Unlock, Lock, End twice, then Begin,
        // End.
        const std::vector<std::uint8_t> bracketed =
            r.unlocks ? std::vector<std::uint8_t>{SpiAccessBegin, LowAreaUnlock, LowAreaLock, SpiAccessEnd}
                      : std::vector<std::uint8_t>{SpiAccessBegin, SpiAccessEnd};
        expected = bracketed;
        expected.insert(expected.end(), bracketed.begin(), bracketed.end());
        expected.insert(expected.end(), {SpiAccessBegin, SpiAccessEnd});
      }
      EXPECT_EQ(Modes(), expected);
      const auto flags = world.Flags(kDrive);
      // After all three operations, both the flash access and the low-area unlock must be closed
      // again.
      EXPECT_FALSE(flags.spiAccessOpen);
      EXPECT_FALSE(flags.lowAreaUnlocked);
    }
  }
  // Holds on both hosts: no request was refused by the host pair on any path.
  EXPECT_TRUE(pair.refusals.empty()) << pair.refusals.front();
}

TEST_P(CommandSetTest, ProgressCountsReadAndProgrammedHalfKilobytesAndErasedSectors) {
  Use(MailboxPath());
  int pumps = 0;
  // The pump stands in for the window's message loop and is counted to prove the operations call
  // it while they work.
  commands.SetPump([&pumps] { ++pumps; });
  const std::vector<std::uint8_t> data(0x2000, 0x00);
  std::vector<std::uint8_t> back(0x2000);
  const struct {
    const char* name;
    std::function<Status(Progress&)> run;
    int steps;
  } cases[] = {
      {"read 8 KB", [&](Progress& p) { return commands.ReadFlash(target, 0x10000, 0x2000, back, &p); }, 16},
      {"program 8 KB", [&](Progress& p) { return commands.ProgramFlash(target, 0x10000, 0x2000, data, &p); },
       16},
      {"program one page", [&](Progress& p) { return commands.ProgramFlash(target, 0x20000, 256, data, &p); },
       0},
      {"erase 8 KB", [&](Progress& p) { return commands.EraseFlash(target, 0x30000, 0x2000, &p); }, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Progress per case keeps the counts from adding up across cases.
    Progress counted;
    pumps = 0;
    ASSERT_TRUE(Ok(c.run(counted)));
    EXPECT_EQ(counted.Done(), c.steps);
    EXPECT_GT(pumps, 0);  // the window keeps processing its messages
  }
}

TEST_P(CommandSetTest, TheRecordSearchReadsTheSlotBeforeTheFirstErasedOne) {
  // The area holds 128 slots of 256 bytes, from 0x78000 up to 0x80000. Presetting it erased first
  // wipes whatever an earlier case wrote.
  const std::vector<std::uint8_t> erased(0x8000, 0xFF);
  std::vector<std::uint8_t> written(256, 0x00);
  const struct {
    const char* name;
    std::uint32_t spiSize;
    std::uint32_t writtenSlots;  // slots written from the start of the area
    std::uint32_t readFrom;
  } cases[] = {
      {"erased area", 0x80000, 0, 0x80000 - 256},
      {"three records", 0x80000, 3, 0x78200},
      {"full area", 0x80000, 128, 0x80000 - 256},
      {"flash smaller than the area", 0x40000, 0, 0x78000 - 256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Use(VendorPath());
    world.PresetFlash(kDrive, 0x78000, erased);
    for (std::uint32_t slot = 0; slot < c.writtenSlots; ++slot)
      world.PresetFlash(kDrive, 0x78000 + slot * 256, written);
    world.ClearLogs();
    // The record buffer must hold at least 512 bytes; a later test shows 511 is refused.
    Sector record{};
    ASSERT_TRUE(Ok(commands.ReadStatusRecord(target, record, c.spiSize)));
    const std::vector<sim::RawRequest> sent = Sent();
    ASSERT_FALSE(sent.empty());
    const sim::RawRequest& last = sent.back();
    // The final read is kind 1 (flag 0) at the address found.
    EXPECT_THAT(last.cdb, ElementsAre(0xFE, 0x85, 0, c.readFrom >> 16 & 0xFF, c.readFrom >> 8 & 0xFF,
                                      c.readFrom & 0xFF, 0, 0, 0, 0));
    // Only the case whose flash is smaller than the area meets this condition. There the single
    // request sent is the final read.
    if (c.spiSize < 0x78100) {
      EXPECT_EQ(sent.size(), 1u);  // nothing probed
    }
  }
}

TEST_P(CommandSetTest, TheMailboxPathReadsTheRecordFromSector33) {
  Use(MailboxPath());
  Sector record{};
  ASSERT_TRUE(Ok(commands.ReadStatusRecord(target, record, 0x80000)));
  const sim::StatusRecordBytes live = world.LiveRecord(kDrive);
  // The mailbox path's record must equal the world's live record byte for byte.
  EXPECT_TRUE(std::equal(live.begin(), live.end(), record.begin()));
}

// One fault scenario: which path, which request the world fails, which operation runs, and what it
// must report. path points at the shared PathCase objects the path functions return.
struct FailureCase {
  const char* name;
  const PathCase* path;
  std::function<void(sim::SimWorld&)> fault;
  std::function<Status(EnclosureCommands&, const EnclosureDescription&)> run;
  std::string status;
  std::vector<std::uint8_t> modes;  // mode commands the controller received
};

TEST_P(CommandSetTest, EveryFailureShowsItsTextAndStillClosesTheFlashAccess) {
  using namespace ControllerMode;
  // Sized to the largest flash, so no operation here can be refused for a short buffer.
  std::vector<std::uint8_t> buffer(0x80000);
  using Target = const EnclosureDescription&;
  const auto read = [&](EnclosureCommands& c, Target t) { return c.ReadFlash(t, 0x10000, 0x1000, buffer); };
  // Programming from 0x0000 starts in the protected area and so brackets the page writes with
  // unlock and lock.
  const auto writeLow = [&](EnclosureCommands& c, Target t) {
    return c.ProgramFlash(t, 0x0000, 0x1000, buffer);
  };
  const auto write = [&](EnclosureCommands& c, Target t) {
    return c.ProgramFlash(t, 0x10000, 0x1000, buffer);
  };
  const auto erase = [&](EnclosureCommands& c, Target t) { return c.EraseFlash(t, 0x10000, 0x1000); };
  const auto record = [&](EnclosureCommands& c, Target t) { return c.ReadStatusRecord(t, buffer, 0x80000); };
  // 0x2A and 0x28 are the SCSI WRITE(10) and READ(10) opcodes. The mailbox path sends its commands
  // as sector writes, so failing a write at an LBA fails the command sent there.
  const auto failAt = [](std::uint32_t lba) {
    return [lba](sim::SimWorld& w) { w.FailNext(kDrive, RequestMatch::ScsiAt(0x2A, lba)); };
  };
  // The expected modes show the rules. A failed Begin is not followed by End. A failed End is not
  // counted as received. Any other failure still sends End. The vendor path sends no modes at all.
  const FailureCase cases[] = {
      {"vendor read",
       &VendorPath(),
       [](sim::SimWorld& w) { w.FailNext(kDrive, RequestMatch::Vendor(0x85)); },
       read,
       "Read SPI Error USB",
       {}},
      {"vendor program",
       &VendorPath(),
       [](sim::SimWorld& w) { w.FailNext(kDrive, RequestMatch::Vendor(0x89)); },
       write,
       "Write SPI Error USB",
       {}},
      {"vendor erase",
       &VendorPath(),
       [](sim::SimWorld& w) { w.FailNext(kDrive, RequestMatch::Vendor(0x81)); },
       erase,
       "Erase SPI Error USB",
       {}},
      // The random source gives 10, 20, 30...: SpiAccessBegin goes to sector 13, the first
      // read command to 23.
      {"mailbox sector",
       &MailboxPath(),
       failAt(23),
       read,
       "Write Error at Sec_CNT=1 LBA=23",
       {SpiAccessBegin, SpiAccessEnd}},
      {"sector 60",
       &MailboxPath(),
       [](sim::SimWorld& w) { w.FailNext(kDrive, RequestMatch::ScsiAt(0x28, 60)); },
       read,
       "Read Error for LBA = 60 and sector count = 1",
       {SpiAccessBegin, SpiAccessEnd}},
      {"sector 20, low area",
       &MailboxPath(),
       failAt(20),
       writeLow,
       "Write Error for LBA = 20 and sector count = 1",
       {SpiAccessBegin, LowAreaUnlock, LowAreaLock, SpiAccessEnd}},
      {"sector 20, erase",
       &AtaPath(),
       failAt(20),
       erase,
       "Write Error for LBA = 20 and sector count = 1",
       {SpiAccessBegin, SpiAccessEnd}},
      {"ATA flash read",
       &AtaPath(),
       [](sim::SimWorld& w) { w.FailNext(kDrive, RequestMatch::Ata(0x88, 0x01)); },
       read,
       "VU command 0x88 FEA 0x01 Read Error",
       {SpiAccessBegin, SpiAccessEnd}},
      {"ATA access begin",
       &AtaPath(),
       [](sim::SimWorld& w) { w.FailNext(kDrive, RequestMatch::Ata(0x88, 0x03)); },
       read,
       "VU command 0x88 FEA 03 Error",
       {}},
      {"ATA access end",
       &AtaPath(),
       [](sim::SimWorld& w) { w.FailNext(kDrive, RequestMatch::Ata(0x88, 0x02)); },
       read,
       "VU command 0x88 FEA 02 Error",
       {SpiAccessBegin}},
      {"ATA unlock",
       &AtaPath(),
       [](sim::SimWorld& w) { w.FailNext(kDrive, RequestMatch::Ata(0x88, 0x04)); },
       writeLow,
       "VU command 0x88 FEA 04 Error",
       {SpiAccessBegin, SpiAccessEnd}},
      {"vendor record",
       &VendorPath(),
       [](sim::SimWorld& w) { w.FailEvery(kDrive, RequestMatch::Vendor(0x85)); },
       record,
       "Read Error for USB",
       {}},
      {"sector 33",
       &MailboxPath(),
       [](sim::SimWorld& w) { w.FailNext(kDrive, RequestMatch::ScsiAt(0x28, 33)); },
       record,
       "Read Error for LBA = 33 and sector count = 1",
       {}},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    Use(*c.path);
    // Re-queued per case, so Begin always lands on sector 13 and the next command on 23, matching
    // failAt(23).
    random.queued = {10, 20, 30, 40, 50, 60};
    status.clear();
    c.fault(world);
    const Status done = c.run(commands, target);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().text, c.status);
    // Each failure carries the request that failed as its cause.
    EXPECT_TRUE(done.error().cause.has_value()) << "the request that failed";
    EXPECT_EQ(Modes(), c.modes);
    EXPECT_TRUE(done.error().messages.empty());
    // Required before the next case, because "vendor record" uses FailEvery and would otherwise
    // keep failing later reads.
    world.ClearFaults(kDrive);
  }
}

// A controller that answers the other vendor frame layout than its slot names refuses every
// frame with CHECK CONDITION. The request completes on the bus, yet nothing was read,
// programmed or erased: each operation fails with its own text and stops at the first frame.
TEST_P(CommandSetTest, AVendorControllerAddressedInTheWrongLayoutFailsEveryFlashOperation) {
  const struct {
    const char* name;
    const PathCase* path;
    DeviceSlot wrongSlot;
  } wrongLayouts[] = {
      {"slot says one prefix, controller takes two", &kPaths[1], 0xA1},
      {"slot says two prefixes, controller takes one", &kPaths[0], 0x21},
  };
  // Nonzero data, so a program that did land would change the flash compared with the snapshot.
  std::vector<std::uint8_t> buffer = Noise(0x1000, 3);
  using Target = const EnclosureDescription&;
  const struct {
    const char* name;
    std::function<Status(EnclosureCommands&, Target)> run;
    std::string status;
  } operations[] = {
      {"read", [&](EnclosureCommands& c, Target t) { return c.ReadFlash(t, 0x10000, 0x1000, buffer); },
       "Read SPI Error USB"},
      {"program", [&](EnclosureCommands& c, Target t) { return c.ProgramFlash(t, 0x10000, 0x1000, buffer); },
       "Write SPI Error USB"},
      {"erase", [&](EnclosureCommands& c, Target t) { return c.EraseFlash(t, 0x10000, 0x1000); },
       "Erase SPI Error USB"},
      {"record", [&](EnclosureCommands& c, Target t) { return c.ReadStatusRecord(t, buffer, 0x80000); },
       "Read Error for USB"},
  };
  for (const auto& layout : wrongLayouts) {
    for (const auto& operation : operations) {
      SCOPED_TRACE(std::string(layout.name) + ", " + operation.name);
      Use(*layout.path);
      // Only the slot of the detected description is altered, so the request reaches the same
      // drive in the other frame layout.
      EnclosureDescription wrong = target;
      wrong.slot = layout.wrongSlot;
      const std::vector<std::uint8_t> flash = world.Flash(kDrive);
      const Status done = operation.run(commands, wrong);
      ASSERT_FALSE(done.ok());
      EXPECT_EQ(done.error().text, operation.status);
      // Refused separates a request the device completed and rejected from one the host could not
      // deliver.
      EXPECT_EQ(done.error().kind, ErrorKind::Refused);
      EXPECT_EQ(world.Flash(kDrive), flash);
      const std::vector<sim::RawRequest> sent = Sent();
      ASSERT_FALSE(sent.empty());
      EXPECT_TRUE(sent.back().completed);
      // SCSI status 2 is CHECK CONDITION.
      EXPECT_EQ(sent.back().status, 2) << "CHECK CONDITION";
      // The record operation is the one exempt from the single-frame check.
      if (operation.status != "Read Error for USB") {
        EXPECT_EQ(sent.size(), 1u) << "the first refusal ends the loop";
      }
    }
  }
  EXPECT_TRUE(dialogs.shown.empty());
}

// The box that says so is the command set's to raise; the transport shows nothing.
TEST_P(CommandSetTest, AnAtaRequestBlockThatCannotBeObtainedShowsTheMemoryMessage) {
  Use(AtaPath());
  // An allocator that always returns null, making every ATA request block unobtainable.
  transport.allocateBlock = [](std::size_t) { return std::unique_ptr<std::uint8_t[]>(); };
  std::vector<std::uint8_t> buffer(0x1000);
  const struct {
    const char* name;
    std::function<Status()> run;
    std::string status;
  } cases[] = {
      {"read", [&] { return commands.ReadFlash(target, 0x10000, 0x1000, buffer); },
       "VU command 0x88 FEA 03 Error"},
      {"upgrade mode", [&] { return commands.SetMode(target, ControllerMode::UpgradeModeEnter); },
       "VU command 0x88 FEA 11 Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dialogs.shown.clear();
    status.clear();
    const Status done = c.run();
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().kind, ErrorKind::NoMemory);
    // Ok reports the failure, which puts the memory box in dialogs and the operation's text in
    // status.
    EXPECT_FALSE(Ok(done));
    EXPECT_THAT(dialogs.shown, ElementsAre(SystemMessage("Menory Alloc Error!!")));
    EXPECT_THAT(status, ElementsAre(c.status));
  }
  // The failure happens before anything is sent on either case.
  EXPECT_TRUE(Sent().empty());
}

TEST_P(CommandSetTest, ABufferShorterThanItsStepsIsRefusedBeforeAnythingIsSent) {
  Use(MailboxPath());
  std::vector<std::uint8_t> buffer(0x1000);
  const std::span<std::uint8_t> span(buffer);
  const std::function<Status()> operations[] = {
      [&] { return commands.ReadFlash(target, 0, 0x1000, span.first(0xFFF)); },
      [&] { return commands.ReadFlash(target, 0, 0x300, span.first(0x300)); },  // the second step reads 512
      [&] { return commands.ProgramFlash(target, 0, 0x1000, span.first(0xF00)); },
      [&] { return commands.ProgramFlash(target, 0, 0x80, span.first(0x80)); },  // a page is 256 bytes
      [&] { return commands.ReadStatusRecord(target, span.first(511), 0x80000); },
  };
  for (const auto& operation : operations) {
    const Status done = operation();
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().kind, ErrorKind::NotSent);
  }
  // RawLog includes opens, so the refusal happens before the drive is even opened.
  EXPECT_TRUE(world.RawLog(kDrive).empty());
}

TEST_P(CommandSetTest, AFailedAccessBeginSendsNoEndAndAFailedUnlockDoes) {
  using namespace ControllerMode;
  Use(MailboxPath());
  const std::vector<std::uint8_t> page(256, 0);
  // A single value: Begin goes to sector 13 and fails, so no End is ever drawn or sent.
  random.queued = {10};  // SpiAccessBegin to sector 13
  world.FailNext(kDrive, RequestMatch::ScsiAt(0x2A, 13));
  EXPECT_FALSE(Ok(commands.ProgramFlash(target, 0, 256, page)));
  EXPECT_EQ(status.back(), "Write Error at Sec_CNT=1 LBA=13");
  EXPECT_THAT(Modes(), ElementsAre());
  // Only the failed Begin reached the drive.
  EXPECT_EQ(Sent().size(), 1u);

  world.ClearLogs();
  // Begin goes to 13, the unlock to 23 where it fails, and End still goes to 33.
  random.queued = {10, 20, 30};  // begin, unlock (fails), end
  world.FailNext(kDrive, RequestMatch::ScsiAt(0x2A, 23));
  EXPECT_FALSE(Ok(commands.ProgramFlash(target, 0, 256, page)));
  EXPECT_THAT(Modes(), ElementsAre(SpiAccessBegin, SpiAccessEnd));
  // Once the unlock fails, no page is programmed.
  EXPECT_TRUE(Decoded(ControllerCommand::Kind::FlashProgram).empty());
}

// An enclosure whose disk cannot be opened (pulled, or another disk under its number) is the
// invalid-drive failure, and nothing is sent.
TEST_P(CommandSetTest, AnEnclosureThatDoesNotOpenIsTheInvalidDrive) {
  Use(MailboxPath());
  // Unplugging makes the disk fail to open for all five operations.
  world.Unplug(kDrive);
  std::vector<std::uint8_t> buffer(0x1000);
  const std::function<Status()> operations[] = {
      [&] { return commands.ReadFlash(target, 0, 0x1000, buffer); },
      [&] { return commands.EraseFlash(target, 0, 0x1000); },
      [&] { return commands.ReadStatusRecord(target, buffer, 0x80000); },
      [&] { return commands.WriteSettings(target, true, false); },
      [&] { return commands.SetMode(target, ControllerMode::UpgradeModeEnter); },
  };
  for (const auto& operation : operations) {
    dialogs.shown.clear();
    const Status done = operation();
    EXPECT_FALSE(Ok(done));
    EXPECT_EQ(done.error().kind, ErrorKind::InvalidDrive);
    // Ok raises this box for each operation in turn, so the list is cleared before each one.
    EXPECT_THAT(dialogs.shown, ElementsAre(SystemMessage("Invalid Drive")));
  }
  EXPECT_TRUE(Sent().empty());
}

TEST_P(CommandSetTest, ModeChangesFollowThePathOfTheAddressedDevice) {
  // The vendor path has no mode commands: every code succeeds and nothing is sent.
  Use(VendorPath());
  // All 256 codes are tried, including the ones the mailbox path refuses, to show the vendor path
  // sends nothing at all, not even an open.
  for (int code = 0; code < 256; ++code)
    EXPECT_TRUE(Ok(commands.SetMode(target, static_cast<std::uint8_t>(code))));
  EXPECT_TRUE(world.RawLog(kDrive).empty());

  // On the mailbox path unknown codes, and the codes that belong inside a flash operation,
  // are refused before anything is sent.
  Use(MailboxPath());
  // These five codes fail with no request sent, which Sent confirms just below.
  for (const int code : {0x12, 0x1F, 0x90, 0x02, 0x03})
    EXPECT_FALSE(Ok(commands.SetMode(target, static_cast<std::uint8_t>(code)))) << code;
  EXPECT_TRUE(Sent().empty());
  EXPECT_TRUE(Ok(commands.SetMode(target, ControllerMode::UpgradeModeEnter)));
  EXPECT_TRUE(world.Flags(kDrive).upgradeMode);
  EXPECT_TRUE(Ok(commands.SetMode(target, ControllerMode::UpgradeModeLeave)));
  EXPECT_FALSE(world.Flags(kDrive).upgradeMode);

  Use(AtaPath());
  EXPECT_TRUE(Ok(commands.SetMode(target, ControllerMode::UpgradeModeEnter)));
  EXPECT_TRUE(world.Flags(kDrive).upgradeMode);
  // Use cleared the logs, so the single request is the mode command itself: vendor command 0x88
  // with feature 0x11.
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(Sent()[0].ataIn[AtaRegisters::Features], 0x11);
  EXPECT_EQ(Sent()[0].ataIn[AtaRegisters::Command], 0x88);
}

TEST_P(CommandSetTest, TheCommandSectorKeepsWhatEarlierCommandsLeftInIt) {
  Use(MailboxPath());
  const std::vector<std::uint8_t> page = Noise(256, 7);
  // Programming a page leaves its 256 bytes at offsets 7 to 262 of the command sector.
  ASSERT_TRUE(Ok(commands.ProgramFlash(target, 0x20000, 256, page)));
  world.ClearLogs();
  // The settings command rewrites only its own fields. The page bytes from the earlier command
  // stay in the sector that is sent, and the kept CommandSector matches it exactly.
  ASSERT_TRUE(Ok(commands.WriteSettings(target, true, true)));
  const std::vector<sim::RawRequest> sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  const std::vector<std::uint8_t>& sector = sent[0].dataOut;
  ASSERT_EQ(sector.size(), 512u);
  EXPECT_EQ(sector[509], 0x55);
  EXPECT_TRUE(std::equal(page.begin(), page.end(), sector.begin() + 7));
  EXPECT_EQ(sector[2], 0x20);
  EXPECT_EQ(sent[0].lba, 20u);
  EXPECT_TRUE(std::equal(sector.begin(), sector.end(), commands.CommandSector().begin()));
}

TEST_P(CommandSetTest, SettingsReachTheEnclosureNamed) {
  for (const PathCase& path : kPaths) {
    SCOPED_TRACE(path.name);
    Use(path);
    const struct {
      bool mute, autoScan;
      std::uint8_t sourceBits;  // raidSettingSource bit 0: buzzer sounds, bit 1: auto scan
    } cases[] = {{true, false, 0x00}, {false, true, 0x03}, {true, true, 0x02}};
    for (const auto& c : cases) {
      int sending = 0;
      // The callback must run exactly once per command.
      ASSERT_TRUE(Ok(commands.WriteSettings(target, c.mute, c.autoScan, [&sending] { ++sending; })));
      // Only the two low bits are compared; the rest of raidSettingSource is not tested here.
      EXPECT_EQ(world.Raid(kDrive).raidSettingSource & 0x03, c.sourceBits);
      EXPECT_EQ(sending, 1) << "the front end greys its boxes once the command goes out";
    }
  }
}

TEST_P(CommandSetTest, ScanCommandsCarryTheDiskAndBothLbasLeastSignificantByteFirst) {
  Use(MailboxPath());
  // Here disk 1 starts a scan with first LBA 0x010203040506 and last LBA 0xFFFFFFFFFFFF.
  ASSERT_TRUE(Ok(commands.SendScan(target, ScanRequest{1, true, 0x010203040506, 0xFFFFFFFFFFFF})));
  std::vector<sim::RawRequest> sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  const std::vector<std::uint8_t>& s = sent[0].dataOut;
  EXPECT_EQ(s[2], 0x24);
  EXPECT_EQ(s[3], 0);  // start
  EXPECT_EQ(s[4], 1);  // P1
  // Each LBA takes six bytes, least significant first. 0x010203040506 becomes 6,5,4,3,2,1,
  // followed by six 0xFF for the last LBA.
  EXPECT_THAT(std::vector<std::uint8_t>(s.begin() + 7, s.begin() + 19),
              ElementsAre(6, 5, 4, 3, 2, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF));
  const auto scans = Decoded(ControllerCommand::Kind::Scan);
  ASSERT_EQ(scans.size(), 1u);
  EXPECT_TRUE(scans[0].scanStart);
  EXPECT_EQ(scans[0].firstLba, 0x010203040506u);

  ASSERT_TRUE(Ok(commands.SendScan(target, ScanRequest{1, false, 0, 100})));
  EXPECT_EQ(Sent().back().dataOut[3], 1);  // stop

  // The scan command goes out as a write to sector 20, so failing that write fails the scan.
  world.FailNext(kDrive, RequestMatch::ScsiAt(0x2A, 20));
  EXPECT_FALSE(Ok(commands.SendScan(target, ScanRequest{1, false, 0, 100})));
  EXPECT_EQ(status.back(), "Write Error for LBA = 20 and sector count = 1");
}

TEST_P(CommandSetTest, AFlashOperationRefusesToStartInsideAnother) {
  Use(MailboxPath());
  std::vector<std::uint8_t> buffer(0x1000);
  std::optional<Status> nested;
  // The pump runs while the read is in progress. The !nested guard makes the nested erase attempt
  // happen only once.
  commands.SetPump([&] {
    if (commands.FlashOperationRunning() && !nested) nested = commands.EraseFlash(target, 0x40000, 0x1000);
  });
  EXPECT_TRUE(Ok(commands.ReadFlash(target, 0x10000, 0x1000, buffer)));
  ASSERT_TRUE(nested.has_value());
  ASSERT_FALSE(nested->ok());
  EXPECT_EQ(nested->error().kind, ErrorKind::Busy);
  // The running flag clears once the outer read returns.
  EXPECT_FALSE(commands.FlashOperationRunning());
}

// Every CommandSetTest case runs once per host, named by HostKindName.
INSTANTIATE_TEST_SUITE_P(BothHosts, CommandSetTest, ::testing::ValuesIn(testing::kBothHosts),
                         testing::HostKindName);

// The drive a description names now holds an ordinary disk of eight sectors: it refuses every
// write and read past its end with CHECK CONDITION and aborts the ATA vendor command. Each
// refusal fails its command with the same text as a request the host could not deliver. (The
// Linux backend's interlock would refuse these before the disk: that is its own test.)
class RefusingDiskTest : public CommandsFixture, public ::testing::Test {
 protected:
  // Sim host only: the disk must receive the requests itself and not be stopped earlier.
  RefusingDiskTest() : CommandsFixture(HostKind::Sim) {}
};

TEST_F(RefusingDiskTest, ACommandTheDeviceRefusesShowsItsFailureText) {
  using namespace ControllerMode;
  std::vector<std::uint8_t> buffer(0x1000);
  using Target = const EnclosureDescription&;
  const struct {
    const char* name;
    DeviceSlot slot;
    // With n selecting sector 3 + n, 40 lands on sector 43, past the disk's eight sectors. Values
    // 0, 1 and 2 land on 3, 4 and 5, which the disk accepts, so the failure comes later at LBA 60
    // or LBA 20.
    std::deque<std::uint32_t> random;  // mailbox sectors 3 + n: below 8 the disk takes them
    std::function<Status(EnclosureCommands&, Target)> run;
    std::string status;
  } cases[] = {
      {"mailbox mode command",
       0x41,
       {40},
       [&](EnclosureCommands& c, Target t) { return c.ReadFlash(t, 0x10000, 0x1000, buffer); },
       "Write Error at Sec_CNT=1 LBA=43"},
      {"sector 60",
       0x41,
       {0, 1, 2},
       [&](EnclosureCommands& c, Target t) { return c.ReadFlash(t, 0x10000, 0x1000, buffer); },
       "Read Error for LBA = 60 and sector count = 1"},
      {"page program",
       0x41,
       {0, 1},
       [&](EnclosureCommands& c, Target t) { return c.ProgramFlash(t, 0x10000, 0x1000, buffer); },
       "Write Error for LBA = 20 and sector count = 1"},
      {"erase",
       0x41,
       {0, 1},
       [&](EnclosureCommands& c, Target t) { return c.EraseFlash(t, 0x10000, 0x1000); },
       "Write Error for LBA = 20 and sector count = 1"},
      {"record",
       0x41,
       {},
       [&](EnclosureCommands& c, Target t) { return c.ReadStatusRecord(t, buffer, 0x80000); },
       "Read Error for LBA = 33 and sector count = 1"},
      {"settings",
       0x41,
       {},
       [&](EnclosureCommands& c, Target t) { return c.WriteSettings(t, true, false); },
       "Write Error for LBA = 20 and sector count = 1"},
      {"scan stop",
       0x41,
       {},
       [&](EnclosureCommands& c, Target t) {
         return c.SendScan(t, ScanRequest{1, false, 0, 100});
       },
       "Write Error for LBA = 20 and sector count = 1"},
      {"ATA access begin",
       0x11,
       {},
       [&](EnclosureCommands& c, Target t) { return c.ReadFlash(t, 0x10000, 0x1000, buffer); },
       "VU command 0x88 FEA 03 Error"},
      {"ATA upgrade mode",
       0x11,
       {},
       [&](EnclosureCommands& c, Target t) { return c.SetMode(t, UpgradeModeEnter); },
       "VU command 0x88 FEA 11 Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An eight-sector plain disk goes on drive 1 before each case, so every fixed mailbox LBA from
    // 20 upward lies past its end.
    world.AddDisk(kDrive, sim::PlainDiskConfig{"SIMDISK TINY", "T-1", "1.0", 8});
    random.queued = c.random;
    world.ClearLogs();
    // The description is never detected; only the slot is set, so the command set routes purely by
    // slot.
    EnclosureDescription disk;
    disk.slot = c.slot;
    const Status done = c.run(commands, disk);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().text, c.status);
    EXPECT_EQ(done.error().kind, ErrorKind::Refused);
    const std::vector<sim::RawRequest> sent = Sent();
    ASSERT_FALSE(sent.empty());
    const bool refused = std::any_of(sent.begin(), sent.end(), [](const sim::RawRequest& r) {
      // A refusal is SCSI status 2, or bit 0 of the returned ATA status register, the error bit.
      return r.completed && (r.status == 2 || (r.ataOut[AtaRegisters::Command] & 0x01) != 0);
    });
    EXPECT_TRUE(refused) << "the request completed and the device refused it";
  }
  // Refusals return an error without raising any box.
  EXPECT_TRUE(dialogs.shown.empty());
}

TEST(CommandSectorTest, SumsCountThePayloadOnly) {
  Sector sector{};
  EXPECT_EQ(CommandSectorSum(sector), 0x0000);
  // Setting bytes 0, 2 and 6 leaves the sum unchanged, which proves those bytes are not counted.
  sector[0] = sector[2] = sector[6] = 0x77;  // tag, code and address are not summed
  EXPECT_EQ(CommandSectorSum(sector), 0x0000);
  std::fill(sector.begin() + 7, sector.begin() + 263, 0xFF);
  sector[509] = 0x55;
  // 256 bytes of 0xFF sum to 0xFF00, and adding byte 509's 0x55 gives 0xFF55.
  EXPECT_EQ(CommandSectorSum(sector), 0xFF55);
  // Stamping stores the sum least significant byte first: 0x55 at byte 510 and 0xFF at byte 511.
  StampCommandSector(sector);
  EXPECT_EQ(sector[510], 0x55);
  EXPECT_EQ(sector[511], 0xFF);
}

}  // namespace
}  // namespace caspira
