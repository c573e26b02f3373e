/*
 * Checks the readers of a controller's information sector, using sectors built here: the firmware
 * revision (8 characters at byte 46) and the model (40 characters at byte 54), stored with each
 * pair of bytes swapped. It also covers the revision rule for auto-scan, how volume names join
 * into a caption, and the per-device label drawn from an EnclosureRegistry's drive table.
 */
#include "device/device_info.h"

#include <gtest/gtest.h>

#include <cstring>

#include "device/discovery.h"

namespace caspira {
namespace {

// An information sector with the revision and model written in ATA string order.
Sector InfoSector(const std::string& revision, const std::string& model) {
  Sector s{};
  const auto put = [&s](std::size_t offset, std::size_t length, const std::string& text) {
    std::string padded = text;
    padded.resize(length, ' ');
    // Character i goes to offset + (i ^ 1), which swaps each pair: the revision "AB" puts 'B' at
    // byte 46 and 'A' at byte 47.
    for (std::size_t i = 0; i < length; ++i) s[offset + (i ^ 1)] = static_cast<std::uint8_t>(padded[i]);
  };
  put(46, 8, revision);
  put(54, 40, model);
  s[258] = 0x33;
  s[259] = 0x58;
  return s;
}

TEST(DeviceInfoTest, RevisionDecidesWhetherAutoScanIsSupported) {
  const struct {
    const char* revision;
    bool supported;
  } cases[] = {
      {"090619.1", true},  {"090618.1", false}, {"100101.0", true},
      {"000000.0", false}, {"0906191 ", false},  // no point as the seventh character
      {"09O619.1", false},                       // a letter among the digits
      {"0906", false},                           // too short
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.revision);
    const Sector info = InfoSector(c.revision, "TALVEN RD2");
    // Shorter revisions read back padded with blanks to eight characters, so "0906" comes back as
    // "0906    ".
    EXPECT_EQ(FirmwareRevisionOf(info), std::string(c.revision).append(8 - std::strlen(c.revision), ' '));
    EXPECT_EQ(AutoScanSupportedFor(FirmwareRevisionOf(info)), c.supported);
  }
  EXPECT_EQ(FirmwareRevisionText(InfoSector("090619.1", "x")), "F/W Rev. 090619.1");
}

TEST(DeviceInfoTest, ModelLosesTrailingBlanksButNeverItsFirstSixCharacters) {
  EXPECT_EQ(ControllerModelOf(InfoSector("", "TALVEN RD2 Controller")), "TALVEN RD2 Controller");
  // Trailing blanks are trimmed, but never below six characters, so "AB" keeps four of them.
  EXPECT_EQ(ControllerModelOf(InfoSector("", "AB")), "AB    ");
  EXPECT_EQ(ControllerModelOf(InfoSector("", std::string(40, 'M'))), std::string(40, 'M'));
  Sector withNul = InfoSector("", "TALVEN RD2");
  // Byte 54 + (8 ^ 1) = 63 holds character 8, the 'D' of "TALVEN RD2"; zeroing it cuts the model
  // to its first eight characters.
  withNul[54 + (8 ^ 1)] = 0;  // a NUL ends the text early
  EXPECT_EQ(ControllerModelOf(withNul), "TALVEN R");
}

TEST(DeviceInfoTest, VolumeNamesJoinAsLettersOrAsKernelNames) {
  EXPECT_EQ(JoinVolumeNames({}), "");
  // One-letter names join with no separator, while longer kernel names are separated by spaces.
  EXPECT_EQ(JoinVolumeNames({"E", "F"}), "EF");
  EXPECT_EQ(JoinVolumeNames({"sdb1", "sdb2"}), "sdb1 sdb2");
  EXPECT_EQ(JoinVolumeNames({"sdb"}), "sdb");
  EXPECT_EQ(DeviceCaption("Caspira v0.22 RAID Manager", "TALVEN RD2", {"E", "F"}),
            "Caspira v0.22 RAID Manager - TALVEN RD2 [EF]");
}

TEST(DeviceInfoTest, LabelListsTheFixedVolumesOfTheCurrentDevice) {
  EnclosureRegistry registry;
  registry.DeviceCount = 2;
  registry.DeviceSlots = {0xA1, 0x52};
  registry.DriveLetterCount = 5;
  registry.DriveTable[0] = {"C", kDriveFixed, 0};
  registry.DriveTable[1] = {"E", kDriveFixed, 1};
  registry.DriveTable[2] = {"F", kDriveFixed, 1};
  registry.DriveTable[3] = {"G", kDriveRemovable, 1};  // not fixed: not listed
  registry.DriveTable[4] = {"H", kDriveUnopenable, 1};
  registry.DriveTable[5] = {"I", kDriveFixed, 1};  // past DriveLetterCount: stale
  // Device 1 lists only E and F: C is on disk 0, G is removable, H cannot be opened, and row 5
  // lies beyond DriveLetterCount.
  EXPECT_EQ(BuildDeviceLabel(registry, 0), "1/2 Device1[EF]");
  EXPECT_EQ(BuildDeviceLabel(registry, 1), "2/2 Device2[]");
}

}  // namespace
}  // namespace caspira
