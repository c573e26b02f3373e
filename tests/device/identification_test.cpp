// Discovery and identification over the simulated world, and where the requests matter over
// the Linux backend too.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "device/device_info.h"
#include "device/discovery.h"
#include "sim/sim_world.h"
#include "support/fakes.h"
#include "support/host_pair.h"

namespace caspira {
namespace {

using sim::Attachment;
using sim::EnclosureConfig;
using sim::SimWorld;
using sim::VendorLayout;
using ::testing::ElementsAre;

std::vector<DeviceSlot> SlotsOf(const DetectionResult& r) {
  return {r.tables.deviceSlots.begin(), r.tables.deviceSlots.begin() + r.tables.deviceCount};
}

class IdentificationTest : public ::testing::Test {
 protected:
  DetectionInput Counted() {
    DetectionInput input;
    input.driveLetters = EnumerateDriveLetters(world);
    input.driveLetterCount = static_cast<std::int32_t>(input.driveLetters.size());
    input.physicalDriveCount = CountPhysicalDrives(transport);
    return input;
  }
  DetectionResult Detect() { return RunDetection(transport, Counted(), DetectionTables{}); }

  testing::FakeClock clock;
  SimWorld world{clock};
  Transport transport{world};
};

// The identification requests a drive received, in order: "READ 58", "IDENTIFY", "INQUIRY",
// and vendor frames as their leading bytes ("FE 8B" one prefix, "FE FE 8B" two).
std::vector<std::string> Probes(const std::vector<sim::RawRequest>& log) {
  const auto hex = [](std::uint8_t b) {
    static const char digits[] = "0123456789ABCDEF";
    return std::string{digits[b >> 4], digits[b & 15]};
  };
  std::vector<std::string> probes;
  for (const sim::RawRequest& r : log) {
    if (r.kind == sim::RawRequest::Kind::Ata) {
      probes.push_back(r.ataIn[AtaRegisters::Command] == 0xEC ? "IDENTIFY" : "ATA " + hex(r.ataIn[6]));
    } else if (r.kind == sim::RawRequest::Kind::Scsi && !r.cdb.empty()) {
      if (r.cdb[0] == 0x28 && r.lba) {
        probes.push_back("READ " + std::to_string(*r.lba));
      } else if (r.cdb[0] == 0x12) {
        probes.push_back("INQUIRY");
      } else if (r.cdb[0] == 0xFE && r.cdb.size() > 2) {
        probes.push_back(r.cdb[1] == 0xFE ? "FE FE " + hex(r.cdb[2]) : "FE " + hex(r.cdb[1]));
      } else {
        probes.push_back("SCSI " + hex(r.cdb[0]));
      }
    }
  }
  return probes;
}

EnclosureConfig Usb(VendorLayout layout, bool answersInfoKind = true) {
  EnclosureConfig c;
  c.attachment = Attachment::Usb;
  c.vendorLayout = layout;
  c.answersInfoKind = answersInfoKind;
  return c;
}

EnclosureConfig Attached(Attachment attachment, std::string model = "TALVEN TR-2 RAID") {
  EnclosureConfig c;
  c.attachment = attachment;
  c.model = std::move(model);
  return c;
}

// The same probes through either host: the simulated world itself, and the Linux backend's
// SG_IO encoding over a fixture tree whose sdd (a SATA port) reaches drive 3.
class IdentificationOnEachHost : public ::testing::TestWithParam<testing::HostKind> {
 protected:
  DetectionInput Counted() {
    DetectionInput input;
    input.driveLetters = EnumerateDriveLetters(pair.host());
    input.driveLetterCount = static_cast<std::int32_t>(input.driveLetters.size());
    input.physicalDriveCount = CountPhysicalDrives(transport);
    return input;
  }

  testing::FakeClock clock;
  SimWorld world{clock};
  testing::HostPair pair{GetParam(), world};
  Transport transport{pair.host()};
};

// Every disk is probed in the same order until a path answers; a disk is recorded only when
// the model in its buffer, as the probes left it, is an enclosure's. A controller that keeps
// its information sector only in IDENTIFY, or answers only the information query, leaves no
// model there and is not recorded.
TEST_P(IdentificationOnEachHost, EachAttachmentIsProbedInOrderAndRecordedOnlyWithItsModel) {
  const std::vector<std::string> sectorAndAta = {"READ 58", "IDENTIFY"};
  const std::vector<std::string> upToInquiry = {"READ 58", "IDENTIFY", "INQUIRY"};
  const auto then = [](std::vector<std::string> probes, std::initializer_list<const char*> more) {
    probes.insert(probes.end(), more.begin(), more.end());
    return probes;
  };
  const struct {
    const char* name;
    std::optional<EnclosureConfig> config;  // none: a plain disk
    std::vector<DeviceSlot> slots;          // for the drive on disk 3
    std::vector<std::string> probes;
  } cases[] = {
      {"plain disk", std::nullopt, {}, then(upToInquiry, {"FE 8B", "FE 78", "FE FE 8B", "FE FE 78"})},
      {"USB, one-prefix frames", Usb(VendorLayout::OnePrefix), {0xA3}, then(upToInquiry, {"FE 8B"})},
      {"USB, two-prefix frames only",
       Usb(VendorLayout::TwoPrefix),
       {0x23},
       then(upToInquiry, {"FE 8B", "FE 78", "FE FE 8B"})},
      {"USB, information query only",
       Usb(VendorLayout::OnePrefix, false),
       {},
       then(upToInquiry, {"FE 8B", "FE 78"})},
      {"USB, query only, two prefixes",
       Usb(VendorLayout::TwoPrefix, false),
       {},
       then(upToInquiry, {"FE 8B", "FE 78", "FE FE 8B", "FE FE 78"})},
      {"SATA", Attached(Attachment::Sata), {0x53}, sectorAndAta},
      {"ATA only", Attached(Attachment::AtaOnly), {}, sectorAndAta},
      {"tagged, another model", Attached(Attachment::Sata, "OTHERCO RAID BOX"), {}, sectorAndAta},
      {"vendor frames, another model",
       [] {
         EnclosureConfig c = Usb(VendorLayout::OnePrefix);
         c.model = "OTHERCO USB BRIDGE";
         return c;
       }(),
       {},
       then(upToInquiry, {"FE 8B"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world.AddDisk(0);
    if (c.config) {
      world.AddEnclosure(3, *c.config);
    } else {
      world.AddDisk(3);
    }
    const DetectionInput input = Counted();
    world.ClearLogs();
    const DetectionResult result = RunDetection(transport, input, DetectionTables{});
    EXPECT_EQ(SlotsOf(result), c.slots);
    EXPECT_EQ(Probes(world.RawLog(3)), c.probes);
    EXPECT_FALSE(result.statusText.has_value());
    if (!c.slots.empty()) {
      // The disk's buffer holds the controller's information sector for the window.
      const Sector& info = result.tables.driveSectorBuffers[3];
      EXPECT_EQ(FirmwareRevisionOf(info), c.config->revision);
      EXPECT_EQ(ControllerModelOf(info), c.config->model);
    }
    world.RemoveDrive(3);
  }
}

INSTANTIATE_TEST_SUITE_P(BothHosts, IdentificationOnEachHost, ::testing::ValuesIn(testing::kBothHosts),
                         testing::HostKindName);

// A disk that refused a probe returned no data: whatever an earlier run left in its buffer
// is not its answer. Here drive 3 held an enclosure at the last run and now holds a plain
// disk whose sector 58 read is lost.
TEST_F(IdentificationTest, ARefusedProbeLeavesNothingToJudge) {
  world.AddEnclosure(3, Attached(Attachment::Sata));
  const DetectionResult before = Detect();
  ASSERT_THAT(SlotsOf(before), ElementsAre(0x53));
  world.AddDisk(3);
  world.FailNext(3, sim::RequestMatch::ScsiAt(0x28, 58));
  const DetectionResult after = RunDetection(transport, Counted(), before.tables);
  EXPECT_EQ(after.statusText, "Read Error for LBA = 58 and sector count = 1");
  EXPECT_THAT(SlotsOf(after), ElementsAre());
}

// The detection thread shows nothing itself: the box is in the result for the window. Without
// IDENTIFY nothing but sector 58 speaks for the enclosure, and that is only what the disk
// stores: it is not recorded this time (the next run finds it), and never written to.
TEST_F(IdentificationTest, AnIdentifyBlockThatCannotBeObtainedIsReportedForTheWindow) {
  world.AddEnclosure(2, Attached(Attachment::Sata));
  transport.allocateBlock = [](std::size_t) { return std::unique_ptr<std::uint8_t[]>(); };
  const DetectionResult result = Detect();
  EXPECT_THAT(result.messages, ElementsAre(SystemMessage("Menory Alloc Error!!")));
  EXPECT_THAT(SlotsOf(result), ElementsAre());
  EXPECT_THAT(result.unconfirmedDisks, ElementsAre(2u));
  transport.allocateBlock = {};
  EXPECT_THAT(SlotsOf(Detect()), ElementsAre(0x52));
}

TEST_F(IdentificationTest, PlainDisksAreNotEnclosuresAndOnlyDisksThatOpenAreCounted) {
  world.AddDisk(0);
  world.AddUnopenableDrive(1);
  world.AddUnopenableDrive(2);
  world.AddEnclosure(4, Attached(Attachment::Sata));
  world.AddDisk(6);
  world.AddEnclosure(9, Usb(VendorLayout::OnePrefix));
  EXPECT_EQ(CountPhysicalDrives(transport), 4);
  // With four opened disks counted, probing goes on to disk 9 to reach the fourth.
  EXPECT_THAT(SlotsOf(Detect()), ElementsAre(0x54, 0xA9));
}

TEST_F(IdentificationTest, ProbingStopsOnceTheCountedDisksWereProbed) {
  world.AddEnclosure(0, Attached(Attachment::Sata));
  world.AddEnclosure(5, Attached(Attachment::Sata));
  DetectionInput input = Counted();
  input.physicalDriveCount = 1;  // counted before disk 5 came
  world.ClearLogs();
  DetectionResult result;
  EXPECT_EQ(IdentifyDevices(transport, input, result), 1);
  EXPECT_TRUE(world.RawLog(5).empty());
}

TEST_F(IdentificationTest, AtMostEightEnclosuresAreRecorded) {
  for (unsigned k = 0; k < 10; ++k) world.AddEnclosure(k, Attached(Attachment::Sata));
  EXPECT_THAT(SlotsOf(Detect()), ElementsAre(0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57));
}

// IDENTIFY still finds the controller; its model is read from what the disk's buffer held
// before the lost read.
TEST_F(IdentificationTest, AFailedLba58ReadIsReportedAndTheOtherPathsAreStillTried) {
  world.AddEnclosure(2, Attached(Attachment::Sata));
  world.FailNext(2, sim::RequestMatch::ScsiAt(0x28, 58));
  world.ClearLogs();
  const DetectionResult first = Detect();
  EXPECT_EQ(first.statusText, "Read Error for LBA = 58 and sector count = 1");
  EXPECT_EQ(Probes(world.RawLog(2)), (std::vector<std::string>{"READ 58", "IDENTIFY"}));
  EXPECT_THAT(SlotsOf(first), ElementsAre()) << "an empty buffer holds no model";

  const DetectionResult second = Detect();
  world.FailNext(2, sim::RequestMatch::ScsiAt(0x28, 58));
  const DetectionResult third = RunDetection(transport, Counted(), second.tables);
  EXPECT_FALSE(second.statusText.has_value());
  EXPECT_EQ(third.statusText, "Read Error for LBA = 58 and sector count = 1");
  EXPECT_THAT(SlotsOf(third), ElementsAre(0x12)) << "reached over ATA, with the model read before";
}

TEST_F(IdentificationTest, DriveTableRowsFollowTheVolumes) {
  world.AddDisk(0);
  world.AddEnclosure(1, Attached(Attachment::Sata));
  world.AddVolume({"C", kDriveFixed, 0u, true});
  world.AddVolume({"E", kDriveFixed, 1u, true});
  world.AddVolume({"F", kDriveRemovable, 1u, true});
  world.AddVolume({"G", kDriveFixed, 1u, false});           // cannot be opened
  world.AddVolume({"H", kDriveFixed, std::nullopt, true});  // its disk cannot be told

  DetectionTables previous;
  previous.driveTable[4] = {"old", 0, 7};
  previous.driveTable[5] = {"stale", kDriveFixed, 1};
  DetectionInput input = Counted();
  const DetectionResult result = RunDetection(transport, input, previous);
  const DriveTableRows& rows = result.tables.driveTable;
  EXPECT_EQ(rows[0], (DriveEntry{"C", kDriveFixed, 0}));
  EXPECT_EQ(rows[1], (DriveEntry{"E", kDriveFixed, 1}));
  EXPECT_EQ(rows[2], (DriveEntry{"F", kDriveRemovable, 1}));
  EXPECT_EQ(rows[3].driveType, kDriveUnopenable);
  EXPECT_EQ(rows[4], (DriveEntry{"H", kDriveFixed, 7}));      // keeps its previous disk number
  EXPECT_EQ(rows[5], (DriveEntry{"stale", kDriveFixed, 1}));  // past the count: untouched
  EXPECT_TRUE(result.messages.empty());
}

TEST_F(IdentificationTest, MoreThanTwentyVolumesFillTwentyRowsAndSayItOnce) {
  world.AddEnclosure(1, Attached(Attachment::Sata));
  for (char letter = 'C'; letter <= 'Z'; ++letter)
    world.AddVolume({std::string(1, letter), kDriveFixed, 1u, true});
  const DetectionInput input = Counted();
  EXPECT_EQ(input.driveLetterCount, 24);
  const DetectionResult result = RunDetection(transport, input, DetectionTables{});
  EXPECT_EQ(result.tables.driveTable[19].name, "V");
  EXPECT_EQ(result.tables.driveTable.size(), 20u);
  ASSERT_EQ(result.messages.size(), 1u);
  EXPECT_EQ(result.messages[0], SystemMessage("Drive Count Must less than 20."));
  EXPECT_THAT(SlotsOf(result), ElementsAre(0x51));  // identification still runs
}

TEST_F(IdentificationTest, NoVolumesLeaveTheTableAloneAndStillProbe) {
  world.AddEnclosure(2, Attached(Attachment::Sata));
  DetectionTables previous;
  previous.driveTable[0] = {"X", kDriveFixed, 4};
  const DetectionResult result = RunDetection(transport, Counted(), previous);
  EXPECT_EQ(result.tables.driveTable[0], (DriveEntry{"X", kDriveFixed, 4}));
  EXPECT_THAT(SlotsOf(result), ElementsAre(0x52));
}

TEST_F(IdentificationTest, LabelsOfTwoEnclosuresListTheirOwnVolumes) {
  world.AddDisk(0);
  world.AddEnclosure(1, Usb(VendorLayout::OnePrefix));
  world.AddEnclosure(2, Attached(Attachment::Sata));
  world.AddVolume({"C", kDriveFixed, 0u, true});
  world.AddVolume({"E", kDriveFixed, 1u, true});
  world.AddVolume({"F", kDriveFixed, 1u, true});
  const DetectionInput input = Counted();
  const DetectionResult result = RunDetection(transport, input, DetectionTables{});
  EnclosureRegistry registry;
  AdoptDetectionTables(registry, result);
  registry.DriveLetterCount = input.driveLetterCount;
  EXPECT_EQ(BuildDeviceLabel(registry, 0), "1/2 Device1[EF]");
  EXPECT_EQ(BuildDeviceLabel(registry, 1), "2/2 Device2[]");
}

TEST_F(IdentificationTest, TheDeviceBeingUpgradedKeepsItsSlotAndIsNotProbed) {
  world.AddEnclosure(1, Attached(Attachment::Sata));
  world.AddEnclosure(3, Usb(VendorLayout::OnePrefix));
  world.AddEnclosure(2, Attached(Attachment::Sata));  // came while upgrading disk 3
  DetectionInput input = Counted();
  input.upgradeSlotValue = 0xA3;  // the device being upgraded held disk 3
  world.ClearLogs();
  const DetectionResult result = RunDetection(transport, input, DetectionTables{});
  EXPECT_THAT(SlotsOf(result), ElementsAre(0x51, 0x52, 0xA3));
  EXPECT_EQ(result.upgradeSlotIndex, 2);
  EXPECT_TRUE(world.RawLog(3).empty());
}

}  // namespace
}  // namespace caspira

namespace caspira {
namespace {

using testing::HostKind;

// Disks that hold an image of an enclosure's first sectors, on both hosts. Drive 2 is a SATA
// enclosure; drive 0 (before it) and drive 3 (after it) are plain disks holding a copy of its
// sectors 0..130, and drive 1 is a USB enclosure whose volume holds the same copy.
class CopiedSectorsTest : public ::testing::TestWithParam<HostKind> {
 protected:
  CopiedSectorsTest() {
    world.AddEnclosure(2, Attached(Attachment::Sata, "TALVEN TR-2S MIRROR"));
    world.AddDisk(0);
    world.AddEnclosure(1, Usb(VendorLayout::OnePrefix));
    world.AddDisk(3);
    for (const unsigned copy : {0u, 1u, 3u}) world.CloneData(copy, 2);
  }

  DetectionResult Detect() {
    DetectionInput input;
    input.physicalDriveCount = CountPhysicalDrives(transport);
    return RunDetection(transport, input, DetectionTables{});
  }

  testing::FakeClock clock;
  SimWorld world{clock};
  testing::HostPair pair{GetParam(), world};
  Transport transport{pair.host()};
};

TEST_P(CopiedSectorsTest, OnlyAControllersOwnAnswerMakesAnEnclosure) {
  ASSERT_TRUE(HasControllerTag(*world.StoredSector(0, 58))) << "the copy carries the information sector";
  world.ClearLogs();
  const DetectionResult result = Detect();
  // The USB enclosure is reached through its own controller, not by its volume's content.
  EXPECT_THAT(SlotsOf(result), ElementsAre(0xA1, 0x52));
  EXPECT_THAT(result.unconfirmedDisks, ElementsAre(0u, 3u));
  EXPECT_EQ(ControllerModelOf(result.tables.driveSectorBuffers[1]), "TALVEN TR-2 RAID");
  EXPECT_EQ(Probes(world.RawLog(0)), (std::vector<std::string>{"READ 58", "IDENTIFY", "INQUIRY", "FE 8B",
                                                               "FE 78", "FE FE 8B", "FE FE 78"}));
  EXPECT_EQ(Probes(world.RawLog(1)), (std::vector<std::string>{"READ 58", "IDENTIFY", "INQUIRY", "FE 8B"}));
}

// An enclosure whose own controller answers IDENTIFY, but whose sector 58 holds another
// enclosure's information sector (a copy on its volume): that sector is not its controller's
// word, so the disk takes no identity from it.
TEST_P(CopiedSectorsTest, ACopyOfAnotherControllersSectorLendsNoIdentity) {
  EnclosureConfig ataOnly = Attached(Attachment::AtaOnly, "TALVEN TR-2A");
  ataOnly.serial = "TR2A-0001";
  world.AddEnclosure(3, ataOnly);
  world.CloneData(3, 2);
  const DetectionResult result = Detect();
  EXPECT_THAT(SlotsOf(result), ElementsAre(0xA1, 0x52));
  EXPECT_THAT(result.unconfirmedDisks, ElementsAre(0u, 3u));
}

// The Linux backend's interlock trusts a disk only once it saw a controller answer on it:
// identification's report of a disk it did not see answer gives that disk no writes.
TEST_P(CopiedSectorsTest, TheInterlockWantsToHaveSeenTheControllerAnswer) {
  if (GetParam() != HostKind::Linux) GTEST_SKIP() << "the simulated world has no interlock";
  LinuxHost& host = *pair.linuxHost();
  const DetectionResult result = Detect();
  ASSERT_THAT(SlotsOf(result), ElementsAre(0xA1, 0x52));
  std::vector<DeviceIdentity> opened;
  for (unsigned n = 0; n < 4; ++n) opened.push_back(host.OpenPhysicalDrive(n)->Identity());
  EXPECT_FALSE(host.guard().IsEnclosure(opened[0]));
  EXPECT_TRUE(host.guard().IsEnclosure(opened[1]));
  EXPECT_TRUE(host.guard().IsEnclosure(opened[2]));
  // As if identification had taken the copy for an enclosure.
  host.SetEnclosures({opened[0], opened[2], opened[3]}, {});
  EXPECT_FALSE(host.guard().IsEnclosure(opened[0]));
  EXPECT_TRUE(host.guard().IsEnclosure(opened[2]));
  EXPECT_FALSE(host.guard().IsEnclosure(opened[3]));
  DeviceHandle copy = OpenDevice(transport, 0);
  Sector sector{};
  EXPECT_FALSE(WriteSectors(copy, 20, 1, sector));
  for (const sim::RawRequest& request : world.RawLog(0))
    EXPECT_FALSE(request.kind == sim::RawRequest::Kind::Scsi && request.cdb[0] == 0x2A)
        << "a write reached it";
}

INSTANTIATE_TEST_SUITE_P(BothHosts, CopiedSectorsTest, ::testing::ValuesIn(testing::kBothHosts),
                         testing::HostKindName);

}  // namespace
}  // namespace caspira
