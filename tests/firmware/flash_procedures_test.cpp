// The firmware job's upgrade and direct programming over the simulated world, on both hosts
// (the world itself, and the Linux backend over a fixture tree on the same world): what
// reaches the controller, the progress the front end is shown, the status texts and the
// boxes, on every path and with faults switched on where a step fails.
#include "firmware/flash_procedures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <tuple>

#include "application/enclosures.h"
#include "application/firmware_job.h"
#include "firmware/firmware_image.h"
#include "firmware/sha256.h"
#include "platform/memory_file_system.h"
#include "sim/sim_world.h"
#include "support/command_paths.h"
#include "support/fakes.h"
#include "support/firmware_images.h"
#include "support/host_pair.h"
#include "support/scripted_dialogs.h"

namespace caspira {
namespace {

using sim::Attachment;
using sim::ControllerCommand;
using sim::RequestMatch;
using sim::VendorLayout;
using ::testing::ElementsAre;
using testing::HostKind;

constexpr unsigned kDrive = 1;
constexpr std::uint8_t kEnter = 0x11;
constexpr std::uint8_t kLeave = 0x10;

using testing::MailboxPath;
using testing::PathCase;
using testing::VendorPath;
constexpr const auto& kPaths = testing::kCommandPaths;

bool HasModeCommands(const PathCase& path) {
  return path.attachment != Attachment::Usb;  // the vendor path has no modes
}

Message CompletedBox() {
  return AppMessage(
      "Firmware Upgrade 3/3 completed!\n\nPlease power off this device or the system,\nand power on it to "
      "enable the new firmware!",
      "Firmware Upgrade Message", MessageIcon::Exclamation);
}

// What the front end was shown of the progress, change by change.
struct Shown {
  Progress::Change change;
  std::string title;
  std::string caption;
  std::int32_t total = 0;
  std::int32_t done = 0;
  std::optional<std::string> status;
};

class FlashFixture {
 protected:
  explicit FlashFixture(HostKind host) : pair(host, world) {
    transport.waiter = &waiter;  // lock waits in virtual time
    commands.SetPump([this] {
      if (onStep) onStep();
    });
  }

  // One enclosure on drive 1, as identification finds it in slot 0.
  void Use(const PathCase& path, std::uint32_t flashSize = 0x80000) {
    testing::AddEnclosureOn(world, kDrive, path, flashSize);
    Detect();
    ASSERT_EQ(enclosures.registry().Count(), 1u);
    ASSERT_EQ(enclosures.registry().DeviceSlots[0], path.slot);
    job.Firmware().flashSize = flashSize;
    world.ClearLogs();
  }
  void Detect() {
    static_cast<void>(enclosures.Count());
    static_cast<void>(enclosures.Detect(job.Target()));
  }

  // As the window runs them: inside a firmware action, whose end clears the target.
  Status Upgrade() {
    const auto action = job.Begin();
    return job.Upgrade(0, reporter, progress);
  }
  Status Program(std::uint32_t startOffset) {
    const auto action = job.Begin();
    progress.Reset("");
    if (job.Firmware().image.empty()) {
      ++openDialogs;
      if (onOpenDialog) onOpenDialog();
    }
    return job.DirectProgram(0, startOffset, reporter, progress);
  }

  Status UpgradeBy(UpgradeMethod method, bool recover = false) {
    const auto action = job.Begin();
    FirmwareJob::UpgradeRequest request;
    request.method = method;
    request.recover = recover;
    return job.Upgrade(0, request, reporter, progress);
  }

  // The box after a failure that may have left the flash incomplete, naming the enclosure as
  // its disk is named (nothing in the simulated world).
  Message Advice() { return IncompleteFlashAdvice(pair.kind() == HostKind::Linux ? "sdb" : ""); }

  // Fails the next request matching `match` once the progress count reaches `at`.
  void FailAt(std::int32_t at, RequestMatch match) {
    onStep = [this, at, match, armed = true]() mutable {
      if (armed && progress.Done() >= at) {
        world.FailNext(kDrive, match);
        armed = false;
      }
    };
  }

  void SetStatus(const std::string& text) {
    status = text;
    statusLog.push_back(text);
  }
  std::vector<std::string> Captions() const {
    std::vector<std::string> out;
    for (const Shown& s : shown)
      if (s.change == Progress::Change::Started || s.change == Progress::Change::Phase ||
          s.change == Progress::Change::Reset)
        out.push_back(s.caption);
    return out;
  }
  std::vector<std::uint8_t> Modes() {
    std::vector<std::uint8_t> modes;
    for (const ControllerCommand& c : world.Commands(kDrive))
      if (c.kind == ControllerCommand::Kind::Mode && !c.ignored) modes.push_back(c.modeCode);
    return modes;
  }
  std::vector<std::uint32_t> Addresses(ControllerCommand::Kind kind) {
    std::vector<std::uint32_t> out;
    for (const ControllerCommand& c : world.Commands(kDrive))
      if (c.kind == kind && !c.ignored) out.push_back(c.address);
    return out;
  }
  bool Sent(unsigned drive) {
    for (const sim::RawRequest& r : world.RawLog(drive))
      if (r.kind != sim::RawRequest::Kind::Open) return true;
    return false;
  }

  testing::FakeClock clock;
  sim::SimWorld world{clock};
  testing::HostPair pair;
  testing::FakeWaiter waiter;
  testing::ScriptedDialogs dialogs;
  testing::FakeRandom random;
  Transport transport{pair.host()};
  Enclosures enclosures{transport};
  EnclosureCommands commands{transport, random};
  FirmwareJob job{commands, enclosures.registry()};
  Reporter reporter{dialogs, [this](const std::string& text) { SetStatus(text); }};
  std::vector<Shown> shown;
  Progress progress{[this](const Progress& p, Progress::Change change) {
    if (change == Progress::Change::Step) return;
    shown.push_back(Shown{change, p.Title(), p.Caption(), p.Total(), p.Done(), p.CheckpointStatus()});
    if (p.CheckpointStatus()) SetStatus(*p.CheckpointStatus());
  }};
  std::function<void()> onStep;
  std::function<void()> onOpenDialog;
  std::string status;
  std::vector<std::string> statusLog;
  int openDialogs = 0;
};

class FlashProcedureTest : public FlashFixture, public ::testing::TestWithParam<HostKind> {
 protected:
  FlashProcedureTest() : FlashFixture(GetParam()) {}
};

class UpgradeOnEveryPath : public FlashFixture,
                           public ::testing::TestWithParam<std::tuple<HostKind, PathCase>> {
 protected:
  UpgradeOnEveryPath() : FlashFixture(std::get<0>(GetParam())) {}
};

TEST_P(UpgradeOnEveryPath, WritesTheWholeFlashAndReportsEachStep) {
  const PathCase& path = std::get<1>(GetParam());
  Use(path);
  const std::vector<std::uint8_t> image = testing::MakeFirmwareImage(0x80000, 3);
  job.Firmware().Install(image);

  ASSERT_TRUE(Upgrade().ok()) << status;
  EXPECT_EQ(world.Flash(kDrive), image);
  EXPECT_EQ(progress.Done(), 2176);  // 128 erase + 1024 program + 1024 verify steps
  ASSERT_GE(shown.size(), 2u);
  EXPECT_EQ(shown.front().change, Progress::Change::Started);
  EXPECT_EQ(shown.front().title, "Firmware Update...");
  EXPECT_EQ(shown.front().total, 2206);
  EXPECT_EQ(shown.front().done, 0);
  EXPECT_EQ(shown.front().caption, "Process 1 / 3");
  EXPECT_EQ(shown[shown.size() - 2].status, "SPI Verify OK");
  EXPECT_EQ(shown.back().change, Progress::Change::Finished);
  EXPECT_THAT(Captions(), ElementsAre("Process 1 / 3", "Process 2 / 3", "Process 3 / 3"));
  EXPECT_THAT(statusLog, ElementsAre("SPI Erase OK", "SPI Program OK", "SPI Verify OK"));
  EXPECT_THAT(dialogs.shown, ElementsAre(CompletedBox()));
  EXPECT_FALSE(world.Flags(kDrive).upgradeMode);
  if (HasModeCommands(path)) {
    const std::vector<std::uint8_t> modes = Modes();
    ASSERT_FALSE(modes.empty());
    EXPECT_EQ(modes.front(), kEnter);
    EXPECT_EQ(modes.back(), kLeave);
  }
  // The image stays loaded, to be written again; the target goes with the action.
  EXPECT_EQ(job.Firmware().image.size(), image.size());
  EXPECT_FALSE(job.Target().has_value());
  EXPECT_FALSE(job.Busy());
  EXPECT_TRUE(pair.refusals.empty()) << pair.refusals.front();
}

INSTANTIATE_TEST_SUITE_P(Paths, UpgradeOnEveryPath,
                         ::testing::Combine(::testing::ValuesIn(testing::kBothHosts),
                                            ::testing::ValuesIn(kPaths)),
                         [](const auto& test) {
                           return std::string(std::get<0>(test.param) == HostKind::Sim ? "SimWorld_"
                                                                                       : "LinuxHost_") +
                                  std::get<1>(test.param).name;
                         });

TEST_P(FlashProcedureTest, AnImageLongerThanTheFlashIsCutAtTheFlashSize) {
  Use(MailboxPath(), 0x100000);
  const std::vector<std::uint8_t> image = testing::MakeFirmwareImage(0x100000, 5);
  job.Firmware().Install(image);
  job.Firmware().flashSize = 0x80000;  // the 4M choice on a larger flash
  const std::vector<std::uint8_t> before = world.Flash(kDrive);
  ASSERT_TRUE(Upgrade().ok()) << status;
  const std::vector<std::uint8_t> flashNow = world.Flash(kDrive);
  EXPECT_TRUE(std::equal(image.begin(), image.begin() + 0x80000, flashNow.begin()));
  EXPECT_TRUE(std::equal(before.begin() + 0x80000, before.end(), flashNow.begin() + 0x80000));
}

// Refusals before anything is erased: the box, and upgrade mode left again.
struct Refusal {
  const char* name;
  std::function<void(sim::SimWorld&)> arrange;
  std::uint8_t imageConfigVersion;
  Message box;
  ErrorKind kind;
};

void PrintTo(const Refusal& refusal, std::ostream* os) {
  *os << refusal.name;
}

class UpgradeRefusal : public FlashFixture, public ::testing::TestWithParam<std::tuple<HostKind, Refusal>> {
 protected:
  UpgradeRefusal() : FlashFixture(std::get<0>(GetParam())) {}
};

TEST_P(UpgradeRefusal, NothingIsErasedAndUpgradeModeIsLeft) {
  const Refusal& refusal = std::get<1>(GetParam());
  Use(MailboxPath());
  job.Firmware().Install(testing::MakeFirmwareImage(0x80000, 1, refusal.imageConfigVersion));
  if (refusal.arrange) refusal.arrange(world);
  world.ClearLogs();

  const Status upgraded = Upgrade();
  ASSERT_FALSE(upgraded.ok());
  EXPECT_EQ(upgraded.error().kind, refusal.kind);
  EXPECT_THAT(dialogs.shown, ElementsAre(refusal.box));
  EXPECT_TRUE(Addresses(ControllerCommand::Kind::FlashErase).empty());
  EXPECT_TRUE(Addresses(ControllerCommand::Kind::FlashProgram).empty());
  EXPECT_THAT(Modes(), ElementsAre(kEnter, kLeave));
  EXPECT_FALSE(world.Flags(kDrive).upgradeMode);
  EXPECT_TRUE(shown.empty()) << "the progress panel never showed";
}

void WithActivity(sim::SimWorld& world, std::uint8_t flags) {
  sim::RaidState raid = world.Raid(kDrive);
  raid.activityFlags = flags;
  world.SetRaid(kDrive, raid);
}

const Message kBusyBox = SystemMessage("Don't upgrade new firmware when device is rebuilding or scanning.");

INSTANTIATE_TEST_SUITE_P(
    Checks, UpgradeRefusal,
    ::testing::Combine(
        ::testing::ValuesIn(testing::kBothHosts),
        ::testing::Values(
            Refusal{"ConfigurationVersionDiffers", nullptr, 0xA1,
                    SystemMessage("SPI Configuration Version Error"), ErrorKind::VersionMismatch},
            Refusal{"RebuildTowardsP0", [](sim::SimWorld& w) { WithActivity(w, 0x01); }, 0xA0, kBusyBox,
                    ErrorKind::DeviceBusy},
            Refusal{"RebuildTowardsP1", [](sim::SimWorld& w) { WithActivity(w, 0x02); }, 0xA0, kBusyBox,
                    ErrorKind::DeviceBusy},
            Refusal{"ScanOfP1", [](sim::SimWorld& w) { WithActivity(w, 0x82); }, 0xA0, kBusyBox,
                    ErrorKind::DeviceBusy},
            Refusal{"BothSides", [](sim::SimWorld& w) { WithActivity(w, 0x03); }, 0xA0, kBusyBox,
                    ErrorKind::DeviceBusy},
            Refusal{"RecordReadFails",
                    [](sim::SimWorld& w) { w.FailNext(kDrive, RequestMatch::ScsiAt(0x28, 33)); }, 0xA0,
                    AppMessage("Get SPI Record fail "), ErrorKind::RecordUnreadable})),
    [](const auto& test) {
      return std::string(std::get<0>(test.param) == HostKind::Sim ? "SimWorld_" : "LinuxHost_") +
             std::get<1>(test.param).name;
    });

TEST_P(FlashProcedureTest, ScanFlagAndBadSectorFlagsAloneDoNotRefuse) {
  for (std::uint8_t flags : {std::uint8_t{0x80}, std::uint8_t{0x0C}}) {
    SCOPED_TRACE(int(flags));
    Use(MailboxPath());
    job.Firmware().Install(testing::MakeFirmwareImage(0x80000, flags));
    WithActivity(world, flags);
    dialogs.shown.clear();
    EXPECT_TRUE(Upgrade().ok()) << status;
    EXPECT_THAT(dialogs.shown, ElementsAre(CompletedBox()));
  }
}

TEST_P(FlashProcedureTest, WithNoImageNothingIsSent) {
  Use(MailboxPath());
  const Status upgraded = Upgrade();
  ASSERT_FALSE(upgraded.ok());
  EXPECT_EQ(upgraded.error().kind, ErrorKind::NoImage);
  EXPECT_THAT(dialogs.shown, ElementsAre(AppMessage("Please Load Firmware File First ")));
  EXPECT_FALSE(Sent(kDrive));
}

// An image that does not reach as far as the upgrade reads is refused before anything is
// sent: programming the flash from it would read past its end.
TEST_P(FlashProcedureTest, AShortImageIsRefusedBeforeAnythingIsSent) {
  const struct {
    std::uint32_t flashSize;
    std::uint32_t imageSize;
    std::uint32_t needed;
  } cases[] = {
      {0x80000, 0x78002, 0x80000},    // a loadable image, but shorter than the flash
      {0x100000, 0x80000, 0x100000},  // the 8M choice with a 4M image
      {0x20000, 0x20000, 0x78002},    // as long as a 1M flash, but without the version byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.imageSize);
    Use(MailboxPath(), c.flashSize);
    job.Firmware().Install(testing::MakeFirmwareImage(c.imageSize));
    dialogs.shown.clear();
    const auto action = job.Begin();
    const Status upgraded = job.Upgrade(0, reporter, progress);
    ASSERT_FALSE(upgraded.ok());
    EXPECT_EQ(upgraded.error().kind, ErrorKind::ShortImage);
    EXPECT_THAT(dialogs.shown,
                ElementsAre(AppMessage(
                    "The firmware image is too short for this flash: " + std::to_string(c.imageSize) +
                    " bytes, " + std::to_string(c.needed) + " needed.\nNothing was sent to the device.")));
    EXPECT_FALSE(Sent(kDrive));
    EXPECT_FALSE(job.Target().has_value()) << "no enclosure was taken for the work";
  }
}

// Another Caspira program at work on the device (its lock held): neither procedure sends
// anything, not even the mode change, and each says why, after waiting its while (in virtual
// time here).
TEST_P(FlashProcedureTest, ADeviceAnotherProgramHoldsIsNotTouched) {
  Use(MailboxPath());
  job.Firmware().Install(testing::MakeFirmwareImage(0x80000));
  const auto otherProgram = pair.host().LockPhysicalDrive(kDrive, DriveLockMode::Exclusive);
  ASSERT_NE(otherProgram, nullptr);
  const Status upgraded = Upgrade();
  ASSERT_FALSE(upgraded.ok());
  EXPECT_EQ(upgraded.error().kind, ErrorKind::InUse);
  EXPECT_GE(waiter.slept, kExclusiveLockWait);
  EXPECT_FALSE(Program(0).ok());
  EXPECT_THAT(dialogs.shown, ElementsAre(AppMessage(kDeviceInUse), AppMessage(kDeviceInUse)));
  EXPECT_EQ(status, kDeviceInUse);
  EXPECT_FALSE(Sent(kDrive));
}

// A step that fails mid-way: its text in the status bar and in the failure box, never the
// success box, and upgrade mode left.
struct StepFault {
  const char* name;
  const PathCase* path;
  std::int32_t at;  // progress count when the fault is switched on
  RequestMatch match;
  std::string text;
};

void PrintTo(const StepFault& fault, std::ostream* os) {
  *os << fault.name;
}

class UpgradeStepFault : public FlashFixture,
                         public ::testing::TestWithParam<std::tuple<HostKind, StepFault>> {
 protected:
  UpgradeStepFault() : FlashFixture(std::get<0>(GetParam())) {}
};

TEST_P(UpgradeStepFault, ReportsTheFailureAndLeavesUpgradeMode) {
  const StepFault& fault = std::get<1>(GetParam());
  Use(*fault.path);
  job.Firmware().Install(testing::MakeFirmwareImage());
  FailAt(fault.at, fault.match);

  const Status upgraded = Upgrade();
  ASSERT_FALSE(upgraded.ok());
  EXPECT_EQ(upgraded.error().kind, ErrorKind::FlashFailed);
  EXPECT_EQ(upgraded.error().text, fault.text);
  EXPECT_EQ(status, fault.text);
  // Every fault comes after the first erase: the flash may be incomplete, and the user is
  // told what to do.
  EXPECT_THAT(dialogs.shown, ElementsAre(AppMessage(fault.text), Advice()));
  EXPECT_EQ(shown.back().change, Progress::Change::Finished);
  EXPECT_FALSE(world.Flags(kDrive).upgradeMode);
  if (HasModeCommands(*fault.path)) {
    EXPECT_EQ(Modes().back(), kLeave);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, UpgradeStepFault,
    ::testing::Combine(
        ::testing::ValuesIn(testing::kBothHosts),
        ::testing::Values(
            StepFault{"MidEraseVendor", &kPaths[0], 60, RequestMatch::Vendor(0x81), "SPI Erase Fail."},
            StepFault{"MidEraseMailbox", &kPaths[2], 60, RequestMatch::ScsiAt(0x2A, 20), "SPI Erase Fail."},
            StepFault{"MidProgramVendor", &kPaths[1], 600, RequestMatch::Vendor(0x89), "SPI Program Fail."},
            StepFault{"MidProgramAta", &kPaths[3], 600, RequestMatch::ScsiAt(0x2A, 20), "SPI Program Fail."},
            StepFault{"MidVerifyMailbox", &kPaths[2], 1600, RequestMatch::ScsiAt(0x28, 60),
                      "Read Error for LBA = 60 and sector count = 1"},
            StepFault{"MidVerifyAta", &kPaths[3], 1600, RequestMatch::Ata(0x88, 0x01),
                      "VU command 0x88 FEA 0x01 Read Error"})),
    [](const auto& test) {
      return std::string(std::get<0>(test.param) == HostKind::Sim ? "SimWorld_" : "LinuxHost_") +
             std::get<1>(test.param).name;
    });

TEST_P(FlashProcedureTest, AStuckBitFailsTheVerifyOnEveryPath) {
  for (const PathCase& path : kPaths) {
    SCOPED_TRACE(path.name);
    Use(path);
    std::vector<std::uint8_t> image = testing::MakeFirmwareImage();
    image[0x20000] = 0x00;  // the stuck bit cannot follow
    world.SetStuckBit(kDrive, 0x20000, 3);
    job.Firmware().Install(image);
    dialogs.shown.clear();
    statusLog.clear();

    const Status upgraded = Upgrade();
    ASSERT_FALSE(upgraded.ok());
    EXPECT_EQ(upgraded.error().kind, ErrorKind::VerifyFailed);
    EXPECT_THAT(statusLog, ElementsAre("SPI Erase OK", "SPI Program OK", "SPI Verify fail !!!"));
    EXPECT_THAT(dialogs.shown, ElementsAre(AppMessage("SPI Verify fail !!!"), Advice()));
    EXPECT_FALSE(world.Flags(kDrive).upgradeMode);
  }
}

// A detection run during the upgrade (one asked for before it began, which probes every disk)
// finds the device gone and another enclosure in its slot: the upgrade stops there, and not
// one more command goes to the other enclosure.
TEST_P(FlashProcedureTest, ADeviceGoneMidUpgradeLeavesTheEnclosureInItsSlotAlone) {
  Use(MailboxPath());
  sim::EnclosureConfig other;
  other.attachment = Attachment::Sata;
  world.AddEnclosure(2, other);
  job.Firmware().Install(testing::MakeFirmwareImage());
  world.ClearLogs();
  onStep = [this, done = false]() mutable {
    if (done || progress.Done() < 40) return;
    done = true;
    pair.Unplug(kDrive);
    static_cast<void>(enclosures.Detect());  // what the window adopts while it processes its messages
    ASSERT_EQ(enclosures.registry().DeviceSlots[0], 0x52u);
    world.ClearLogs();
  };

  EXPECT_FALSE(Upgrade().ok());
  EXPECT_FALSE(Sent(2));
  EXPECT_THAT(dialogs.shown, ElementsAre(AppMessage("SPI Erase Fail."), Advice()));
}

// Direct programming: the ranges it erases and programs, its captions and progress.
TEST_P(FlashProcedureTest, DirectProgrammingFromTheOffsetOrFromZero) {
  const struct {
    std::uint32_t offset;
    std::int32_t maximum;
    const char* eraseCaption;
    bool unlocks;
  } cases[] = {
      {0xC000, 1044, "Process to Erase Full SPI 475136", false},
      {0, 1152, "Process to Erase Full SPI 524288", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    Use(MailboxPath());
    const std::vector<std::uint8_t> before = world.Flash(kDrive);
    const std::vector<std::uint8_t> image = testing::MakeFirmwareImage(0x80000, 9);
    job.Firmware().Install(image);
    shown.clear();
    statusLog.clear();
    dialogs.shown.clear();

    ASSERT_TRUE(Program(c.offset).ok()) << status;
    const std::vector<std::uint32_t> erased = Addresses(ControllerCommand::Kind::FlashErase);
    const std::vector<std::uint32_t> programmed = Addresses(ControllerCommand::Kind::FlashProgram);
    ASSERT_FALSE(erased.empty());
    EXPECT_EQ(erased.front(), c.offset);
    EXPECT_EQ(erased.back(), 0x7F000u);
    EXPECT_EQ(erased.size(), (0x80000 - c.offset) / 4096);
    ASSERT_FALSE(programmed.empty());
    EXPECT_EQ(programmed.front(), c.offset);
    EXPECT_EQ(programmed.back(), 0x7FF00u);
    const std::vector<std::uint8_t> flashNow = world.Flash(kDrive);
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + c.offset, flashNow.begin()));
    EXPECT_TRUE(std::equal(image.begin() + c.offset, image.end(), flashNow.begin() + c.offset));

    EXPECT_THAT(Captions(), ElementsAre("", c.eraseCaption, "Process to program Full SPI 524288"));
    EXPECT_EQ(shown[1].title, "File To SPI...");
    EXPECT_EQ(shown[1].total, c.maximum);
    EXPECT_EQ(progress.Done(), c.maximum);  // a full run ends at the maximum
    EXPECT_THAT(statusLog, ElementsAre("Full SPI Erase OK", "SPI Page Program OK"));
    EXPECT_THAT(dialogs.shown, ElementsAre(AppMessage("File To SPI OK.")));
    const std::vector<std::uint8_t> modes = Modes();
    EXPECT_EQ(modes.front(), kEnter);
    EXPECT_EQ(modes.back(), kLeave);
    EXPECT_EQ(std::count(modes.begin(), modes.end(), 0x04), c.unlocks ? 2 : 0);
    EXPECT_FALSE(world.Flags(kDrive).upgradeMode);
  }
}

TEST_P(FlashProcedureTest, DirectProgrammingSendsNoLeaveAndNoBoxAfterAFailure) {
  const struct {
    const char* name;
    std::int32_t at;
    std::vector<std::string> statuses;
    bool programs;
  } cases[] = {
      {"erase", 30, {"Write Error for LBA = 20 and sector count = 1", "Full SPI Erase Fail."}, false},
      {"program",
       500,
       {"Full SPI Erase OK", "Write Error for LBA = 20 and sector count = 1", "SPI Page Program Fail."},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Use(MailboxPath());
    job.Firmware().Install(testing::MakeFirmwareImage());
    dialogs.shown.clear();
    statusLog.clear();
    FailAt(c.at, RequestMatch::ScsiAt(0x2A, 20));

    EXPECT_FALSE(Program(0xC000).ok());
    EXPECT_EQ(statusLog, c.statuses);
    EXPECT_TRUE(dialogs.shown.empty());
    const std::vector<std::uint8_t> modes = Modes();
    EXPECT_EQ(std::count(modes.begin(), modes.end(), kLeave), 0);
    EXPECT_EQ(Addresses(ControllerCommand::Kind::FlashProgram).empty(), !c.programs);
    EXPECT_EQ(shown.back().change, Progress::Change::Finished);
  }
}

TEST_P(FlashProcedureTest, DirectProgrammingAsksForAnImageAndRefusesAShortOne) {
  Use(VendorPath());
  // The open dialog is cancelled.
  EXPECT_FALSE(Program(0xC000).ok());
  EXPECT_EQ(openDialogs, 1);
  EXPECT_THAT(dialogs.shown, ElementsAre(AppMessage("Please Load Firmware File First ")));
  EXPECT_FALSE(Sent(kDrive));

  // The dialog loads an image, shorter than the flash.
  dialogs.shown.clear();
  onOpenDialog = [this] { job.Firmware().Install(testing::MakeFirmwareImage(0x78002)); };
  EXPECT_FALSE(Program(0xC000).ok());
  EXPECT_EQ(openDialogs, 2);
  ASSERT_EQ(dialogs.shown.size(), 1u);
  EXPECT_EQ(
      dialogs.shown[0].text,
      "The firmware image is too short for this flash: 491522 bytes, 524288 needed.\nNothing was sent to "
      "the device.");
  EXPECT_FALSE(Sent(kDrive));

  // A loaded image is used as it is.
  job.Firmware().Install(testing::MakeFirmwareImage());
  dialogs.shown.clear();
  EXPECT_TRUE(Program(0xC000).ok());
  EXPECT_EQ(openDialogs, 2);
}

// Without an enclosure at the selector's position the job refuses in the system's words;
// while an action holds the guard a second one is refused at once.
TEST_P(FlashProcedureTest, WithoutATargetOrWhileBusyNothingIsSent) {
  job.Firmware().Install(testing::MakeFirmwareImage());
  {
    const Status upgraded = Upgrade();
    ASSERT_FALSE(upgraded.ok());
    EXPECT_EQ(upgraded.error().kind, ErrorKind::NoUpgradeMode);
    EXPECT_EQ(status, "Device not found!!!");
    EXPECT_THAT(dialogs.shown, ElementsAre(AppMessage("No Device found !")));
  }
  Use(MailboxPath());
  dialogs.shown.clear();
  {
    const auto action = job.Begin();
    const Status upgraded = job.Upgrade(1, reporter, progress);
    ASSERT_FALSE(upgraded.ok());
    EXPECT_EQ(upgraded.error().kind, ErrorKind::NoUpgradeMode);
    EXPECT_EQ(status, "No Upgrade Mode!!!");
    EXPECT_THAT(dialogs.shown, ElementsAre(AppMessage("No Upgrade Mode !")));
    EXPECT_TRUE(job.Busy());
    EXPECT_FALSE(job.Begin().has_value()) << "one firmware action at a time";
  }
  EXPECT_FALSE(job.Busy());
  EXPECT_FALSE(Sent(kDrive));
}

// ---- The changed-sector upgrade ----

// Against a table of images over a flash that holds `base`: only the sectors that differ are
// erased, each programmed right after its own erase (so never two blank at once), the boot
// loader's last; a sector the image wants erased is not programmed; the flash ends equal to
// the image, byte for byte.
TEST_P(FlashProcedureTest, TheChangedSectorUpgradeWritesOnlyWhatDiffers) {
  const std::vector<std::uint8_t> base = testing::MakeFirmwareImage(0x80000, 3);
  // Every image has the same erased tail after its record (0x79000 on).
  std::vector<std::uint32_t> everySector;
  for (std::uint32_t a = 0xC000; a < 0x79000; a += 0x1000) everySector.push_back(a);
  for (std::uint32_t a = 0; a < 0xC000; a += 0x1000) everySector.push_back(a);
  const struct {
    const char* name;
    std::function<std::vector<std::uint8_t>()> image;
    std::vector<std::uint32_t> erased;  // in the order they are erased
    std::uint32_t programmed;
    bool bootArea;
  } cases[] = {
      {"equal", [&] { return base; }, {}, 0, false},
      {"one sector",
       [&] {
         auto i = base;
         i[0x20010] ^= 0xFF;
         return i;
       },
       {0x20000},
       1,
       false},
      {"boot area only",
       [&] {
         auto i = base;
         i[0x5000] ^= 0x01;
         return i;
       },
       {0x5000},
       1,
       true},
      {"record area only",
       [&] {
         auto i = base;
         i[0x78100] = 0x00;
         return i;
       },
       {0x78000},
       1,
       false},
      {"boot area and code, boot area last",
       [&] {
         auto i = base;
         i[0x1000] ^= 0x01;
         i[0x30000] ^= 0x01;
         return i;
       },
       {0x30000, 0x1000},
       2,
       true},
      {"a sector the image wants erased",
       [&] {
         auto i = base;
         std::fill(i.begin() + 0x40000, i.begin() + 0x41000, 0xFF);
         return i;
       },
       {0x40000},
       0,
       false},
      {"everything", [] { return testing::MakeFirmwareImage(0x80000, 9); }, everySector, 121, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Use(VendorPath());
    world.PresetFlash(kDrive, 0, base);
    const std::vector<std::uint8_t> image = c.image();
    job.Firmware().Install(image);
    world.ClearLogs();
    world.ResetExposure(kDrive);
    dialogs.shown.clear();

    ASSERT_TRUE(UpgradeBy(UpgradeMethod::ChangedSectors).ok()) << status;
    EXPECT_EQ(world.Flash(kDrive), image);
    EXPECT_EQ(Addresses(ControllerCommand::Kind::FlashErase), c.erased);
    EXPECT_LE(world.Exposure(kDrive).maxIncompleteSectors, 1u) << "never two sectors blank at once";
    const FlashWriteReport& report = job.LastReport();
    EXPECT_EQ(report.erasedSectors, c.erased.size());
    EXPECT_EQ(report.programmedSectors, c.programmed);
    EXPECT_EQ(report.bootAreaWritten, c.bootArea);
    // Programs follow the erase of their own sector, and only that sector's.
    std::optional<std::uint32_t> erasedSector;
    for (const ControllerCommand& command : world.Commands(kDrive)) {
      if (command.ignored) continue;
      if (command.kind == ControllerCommand::Kind::FlashErase) erasedSector = command.address & ~0xFFFu;
      if (command.kind == ControllerCommand::Kind::FlashProgram) {
        ASSERT_TRUE(erasedSector.has_value());
        EXPECT_EQ(command.address & ~0xFFFu, *erasedSector);
      }
    }
    // An equal image costs one read of the flash (beside the record's; each read of the
    // flash is 1024 steps and the record area's 64 once more, shifted); anything written is
    // read back once more.
    const std::size_t reads = Addresses(ControllerCommand::Kind::FlashRead).size() - 1;
    EXPECT_EQ(reads, c.erased.empty() ? 1088u : 2176u);
    EXPECT_FALSE(world.Flags(kDrive).upgradeMode);
    ASSERT_FALSE(dialogs.shown.empty());
    EXPECT_EQ(dialogs.shown.back().title, "Firmware Upgrade Message");
  }
}

// The same on every command path: one changed sector reaches the flash.
TEST_P(FlashProcedureTest, TheChangedSectorUpgradeWorksOnEveryPath) {
  for (const PathCase& path : kPaths) {
    SCOPED_TRACE(path.name);
    Use(path);
    std::vector<std::uint8_t> image = world.Flash(kDrive);
    image[0x31234] ^= 0x5A;
    job.Firmware().Install(image);
    world.ClearLogs();
    ASSERT_TRUE(UpgradeBy(UpgradeMethod::ChangedSectors).ok()) << status;
    EXPECT_EQ(world.Flash(kDrive), image);
    // The record area is read as the flash holds it (the newest slot's read brings the live
    // record along on the vendor path): it is not taken for a change.
    EXPECT_THAT(Addresses(ControllerCommand::Kind::FlashErase), ElementsAre(0x31000u));
  }
}

// ---- A flash left incomplete, and the way back ----

// A full upgrade whose program fails after the erase has passed the record area leaves a flash
// whose record reads erased: a plain retry is refused (as it always was) but says why and what
// to do; the retry with recovery writes the image, and the flash equals it.
TEST_P(FlashProcedureTest, AnIncompleteFlashIsRefusedWithAdviceAndRecovered) {
  Use(VendorPath());
  const std::vector<std::uint8_t> image = testing::MakeFirmwareImage(0x80000, 5);
  job.Firmware().Install(image);
  FailAt(600, RequestMatch::Vendor(0x89));  // a page program, well past the erase
  const Status failed = UpgradeBy(UpgradeMethod::Full);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(job.LastReport().FlashTouched());
  EXPECT_THAT(dialogs.shown, ElementsAre(AppMessage("SPI Program Fail."), Advice()));
  onStep = nullptr;

  for (const UpgradeMethod method : {UpgradeMethod::Full, UpgradeMethod::ChangedSectors}) {
    dialogs.shown.clear();
    world.ClearLogs();
    const Status retried = UpgradeBy(method);
    ASSERT_FALSE(retried.ok());
    EXPECT_EQ(retried.error().kind, ErrorKind::IncompleteFlash);
    EXPECT_THAT(dialogs.shown, ElementsAre(SystemMessage("SPI Configuration Version Error"), Advice()));
    EXPECT_TRUE(Addresses(ControllerCommand::Kind::FlashErase).empty());
  }

  dialogs.shown.clear();
  const Status recovered = UpgradeBy(UpgradeMethod::ChangedSectors, true);
  ASSERT_TRUE(recovered.ok()) << status;
  EXPECT_TRUE(job.LastReport().recovering);
  EXPECT_EQ(world.Flash(kDrive), image);
  EXPECT_FALSE(world.Flags(kDrive).upgradeMode);
}

// A cable pulled while the flash is programmed: the enclosure comes back with half a flash,
// a plain retry is refused with the advice, and recovery writes the image.
TEST_P(FlashProcedureTest, AnUpgradeCutOffByAnUnplugIsRecovered) {
  Use(VendorPath());
  const std::vector<std::uint8_t> image = testing::MakeFirmwareImage(0x80000, 6);
  job.Firmware().Install(image);
  onStep = [this, done = false]() mutable {
    if (done || progress.Done() < 700) return;  // well into the program phase
    done = true;
    pair.Unplug(kDrive);
  };
  ASSERT_FALSE(UpgradeBy(UpgradeMethod::Full).ok());
  EXPECT_TRUE(job.LastReport().FlashTouched());
  onStep = nullptr;

  pair.Plug(kDrive);
  Detect();
  ASSERT_EQ(enclosures.registry().Count(), 1u);
  const std::vector<std::uint8_t> left = world.Flash(kDrive);
  EXPECT_EQ(std::count(left.begin() + 0x78000, left.end(), 0xFF), 0x8000) << "the record area reads erased";

  dialogs.shown.clear();
  const Status retried = UpgradeBy(UpgradeMethod::ChangedSectors);
  ASSERT_FALSE(retried.ok());
  EXPECT_EQ(retried.error().kind, ErrorKind::IncompleteFlash);
  EXPECT_THAT(dialogs.shown, ElementsAre(SystemMessage("SPI Configuration Version Error"), Advice()));

  ASSERT_TRUE(UpgradeBy(UpgradeMethod::ChangedSectors, true).ok()) << status;
  EXPECT_EQ(world.Flash(kDrive), image);
}

// Recovery skips the checks only for a record that reads erased: a device with a record is
// checked as always.
TEST_P(FlashProcedureTest, RecoveryStillChecksADeviceWithARecord) {
  Use(VendorPath());
  job.Firmware().Install(testing::MakeFirmwareImage(0x80000, 1, 0xA1));
  world.ClearLogs();
  const Status refused = UpgradeBy(UpgradeMethod::ChangedSectors, true);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, ErrorKind::VersionMismatch);
  EXPECT_FALSE(job.LastReport().recovering);
  EXPECT_TRUE(Addresses(ControllerCommand::Kind::FlashErase).empty());
}

// A refusal's box is shown while the device is still in upgrade mode; the leave comes after
// it is answered.
TEST_P(FlashProcedureTest, ARefusalsBoxComesBeforeUpgradeModeIsLeft) {
  Use(MailboxPath());
  job.Firmware().Install(testing::MakeFirmwareImage(0x80000, 1, 0xA1));
  std::vector<bool> inUpgradeMode;
  dialogs.whileShown = [&](const Message&) { inUpgradeMode.push_back(world.Flags(kDrive).upgradeMode); };
  EXPECT_FALSE(Upgrade().ok());
  EXPECT_THAT(inUpgradeMode, ElementsAre(true));
  EXPECT_FALSE(world.Flags(kDrive).upgradeMode);
}

// ---- What the job keeps ----

// A copy of the flash is kept before anything is written, and each attempt goes to the
// history (and the journal) with what it wrote and how it ended.
TEST_P(FlashProcedureTest, TheJobKeepsABackupAndTheHistory) {
  MemoryFileSystem files;
  testing::RecordingJournal journal;
  FlashRecords records(files, "/state", clock, &journal);
  job.SetRecords(&records, true);
  Use(VendorPath());
  const std::vector<std::uint8_t> before = world.Flash(kDrive);
  std::vector<std::uint8_t> image = before;
  image[0x22222] ^= 0x01;
  job.Firmware().Install(image);

  const std::string firstImageSha = Sha256Hex(image);
  ASSERT_TRUE(UpgradeBy(UpgradeMethod::ChangedSectors).ok()) << status;
  const std::string firstBackup = job.LastBackup();
  ASSERT_FALSE(firstBackup.empty());
  std::string kept;
  std::string error;
  ASSERT_TRUE(files.ReadFile(job.LastBackup(), 1 << 20, kept, error));
  // Byte for byte, the record area included.
  EXPECT_EQ(std::vector<std::uint8_t>(kept.begin(), kept.end()), before);
  const FlashWriteReport first = job.LastReport();

  FailAt(5, RequestMatch::Vendor(0x81));  // the erase of the changed sector
  image[0x22222] ^= 0x03;
  job.Firmware().Install(image);
  EXPECT_FALSE(UpgradeBy(UpgradeMethod::ChangedSectors).ok());

  std::size_t unreadable = 0;
  const std::vector<FlashHistoryEntry> history = records.History(unreadable);
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(unreadable, 0u);
  EXPECT_EQ(history[0].method, "changed-sectors");
  EXPECT_EQ(history[0].outcome, "done");
  EXPECT_EQ(history[0].erasedSectors, 1u);
  EXPECT_EQ(history[0].programmedSectors, 1u);
  EXPECT_EQ(first.erasedSectors, 1u);
  EXPECT_EQ(history[0].imageSha256, firstImageSha);
  EXPECT_EQ(history[0].backup, firstBackup);
  EXPECT_EQ(history[1].outcome, "flash-failed");
  EXPECT_EQ(history[1].erasedSectors, 0u);
  EXPECT_EQ(journal.entries.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(BothHosts, FlashProcedureTest, ::testing::ValuesIn(testing::kBothHosts),
                         testing::HostKindName);

}  // namespace
}  // namespace caspira
