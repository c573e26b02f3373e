// Each attachment answers the identification probes on exactly its own paths; a plain
// disk answers none of them and still completes every request.
#include <gtest/gtest.h>

#include "sim_fixture.h"

namespace caspira::sim::testing {
namespace {

// Puts one attachment kind at drive 3 for each parameter and checks which identification probes
// come back tagged: sector 58, ATA IDENTIFY, the vendor frame 0x8B with one and with two prefixes,
// and a ten-byte query. Probes holds the expected outcome of each probe, with no enclosure meaning
// a plain disk. Further tests cover the information sector's string layout and checksum, and
// copies made with CloneData. They also cover a plain disk refusing a vendor ATA command, data
// phases that do not fit, INQUIRY with a zero allocation length, and vendor frames carrying stray
// bytes.
struct Probes {
  const char* name;
  std::optional<EnclosureConfig> enclosure;  // none: a plain disk
  bool sector58Tagged;
  bool identifyTagged;
  bool kind16OnePrefix;
  bool kind16TwoPrefix;
  bool queryOnePrefix;
  bool queryTwoPrefix;
};

// Passing false for info gives an enclosure that answers the query but not the 0x8B frame, which
// is the UsbQueryOnly row.
EnclosureConfig UsbConfig(VendorLayout layout, bool info = true) {
  EnclosureConfig c;
  c.attachment = Attachment::Usb;
  c.vendorLayout = layout;
  c.answersInfoKind = info;
  return c;
}

EnclosureConfig Attached(Attachment a) {
  EnclosureConfig c;
  c.attachment = a;
  return c;
}

class IdentificationTest : public SimTest, public ::testing::WithParamInterface<Probes> {};

TEST_P(IdentificationTest, AnswersOnItsOwnPathsOnly) {
  const Probes& p = GetParam();
  if (p.enclosure) {
    world.AddEnclosure(3, *p.enclosure);
  } else {
    world.AddDisk(3);
  }
  auto device = Open(3);
  ASSERT_NE(device, nullptr);

  const Answer sector58 = ReadLba(*device, 58);
  ASSERT_TRUE(sector58.completed);
  EXPECT_EQ(Tagged(sector58.data), p.sector58Tagged);

  const AtaAnswer identify = SendAta(*device, Registers(0xEC), 1);
  ASSERT_TRUE(identify.completed);
  EXPECT_EQ(Tagged(identify.data), p.identifyTagged);

  // This INQUIRY has an allocation length of 36. Byte 4 of the answer is the additional length:
  // 0x1F, or 31, plus the 5 bytes before it makes 36.
  const Answer inquiry = Send(*device, {0x12, 0, 0, 0, 36, 0, 0, 0, 0, 0}, DataDirection::In, 36);
  ASSERT_TRUE(inquiry.completed);
  EXPECT_EQ(inquiry.data[4], 0x1F) << "a standard 36-byte answer";

  for (const bool onePrefix : {true, false}) {
    SCOPED_TRACE(onePrefix ? "one prefix" : "two prefixes");
    const Answer kind16 = Send(*device, VendorFrame(onePrefix, 0x8B), DataDirection::In, 512);
    ASSERT_TRUE(kind16.completed) << "a refused vendor frame still completes";
    // An answer counts as information only with GOOD status and a tagged buffer. Anything else
    // must be the refusal checked below, whose buffer still holds 0xEE in every byte.
    const bool info = kind16.status == 0 && Tagged(kind16.data);
    EXPECT_EQ(info, onePrefix ? p.kind16OnePrefix : p.kind16TwoPrefix);
    if (!info) {
      EXPECT_EQ(kind16.status, 2) << "CHECK CONDITION";
      EXPECT_EQ(kind16.senseKey, 5) << "ILLEGAL REQUEST";
      EXPECT_EQ(kind16.data, Bytes(512, 0xEE)) << "no data moves with an error";
    }

    Bytes query(10, 0);
    query[0] = 0xFE;
    query[1] = 0xFE;
    // Byte 0 is 0xFE and 0x78 follows one or two 0xFE bytes, giving FE 78 for one prefix and FE FE
    // 78 for two. Only a matching enclosure answers with 0x50 0x8B at the start.
    query[onePrefix ? 1 : 2] = 0x78;
    const Answer q = Send(*device, query, DataDirection::In, 20);
    ASSERT_TRUE(q.completed);
    EXPECT_EQ(q.status == 0 && q.data[0] == 0x50 && q.data[1] == 0x8B,
              onePrefix ? p.queryOnePrefix : p.queryTwoPrefix);
  }
}

// Each row's flags read, in order: sector 58, IDENTIFY, 0x8B with one prefix and with two, then
// the query with one prefix and with two. The row's name becomes the test's name.
INSTANTIATE_TEST_SUITE_P(
    Attachments, IdentificationTest,
    ::testing::Values(
        Probes{"UsbOnePrefix", UsbConfig(VendorLayout::OnePrefix), false, false, true, false, true, false},
        Probes{"UsbTwoPrefix", UsbConfig(VendorLayout::TwoPrefix), false, false, false, true, false, true},
        Probes{"UsbQueryOnly", UsbConfig(VendorLayout::OnePrefix, false), false, false, false, false, true,
               false},
        Probes{"Sata", Attached(Attachment::Sata), true, true, false, false, false, false},
        Probes{"AtaOnly", Attached(Attachment::AtaOnly), false, true, false, false, false, false},
        Probes{"PlainDisk", std::nullopt, false, false, false, false, false, false}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(SimTest, InformationSectorCarriesRevisionAndModelInAtaStringOrder) {
  EnclosureConfig c;
  c.revision = "090619.1";
  c.model = "TALVEN TR-2S";
  world.AddEnclosure(1, c);
  auto device = Open(1);
  const Answer a = ReadLba(*device, 58);
  // In the IDENTIFY layout, bytes 46 to 53 are the firmware revision words and bytes 54 to 93 the
  // model words. The model is padded with spaces to 40 characters.
  EXPECT_EQ(AtaText(a.data, 46, 8), "090619.1");
  EXPECT_EQ(AtaText(a.data, 54, 40), "TALVEN TR-2S" + std::string(28, ' '));
  EXPECT_EQ(a.data[46], '9') << "the two characters of a word are swapped";
  EXPECT_EQ(a.data[47], '0');
  unsigned sum = 0;
  for (const std::uint8_t b : a.data) sum += b;
  // Byte 510 is the 0xA5 signature and byte 511 a checksum chosen so that all 512 bytes sum to 0
  // modulo 256.
  EXPECT_EQ(a.data[510], 0xA5);
  EXPECT_EQ(sum % 256, 0u) << "IDENTIFY data integrity word";
}

// clone-data: the copy holds what the source answered for its first sectors (its information
// sector and live record included), as plain data the copy's own controller knows nothing of.
TEST_F(SimTest, ACopyOfAnEnclosuresSectorsIsPlainDataOnTheCopy) {
  world.AddEnclosure(2, Attached(Attachment::Sata));
  world.AddDisk(0);
  world.AddEnclosure(1, UsbConfig(VendorLayout::OnePrefix));
  auto source = Open(2);
  SectorBytes marked{};
  marked[0] = 0x42;
  world.PresetSector(2, 100, marked);
  // Sector 100 is marked on the source before the logs are cleared. An empty raw log for drive 2
  // after both copies therefore shows that copying left nothing there.
  world.ClearLogs();
  world.CloneData(0, 2);
  world.CloneData(1, 2);
  EXPECT_TRUE(world.RawLog(2).empty()) << "nothing logged";
  for (const unsigned copy : {0u, 1u}) {
    auto device = Open(copy);
    EXPECT_EQ(ReadLba(*device, 58).data, ReadLba(*source, 58).data) << copy;
    EXPECT_EQ(ReadLba(*device, 100).data[0], 0x42) << copy;
    // Sector 33 is stored on each copy and sector 131 is not, so a copy covers a leading run of
    // sectors that ends somewhere between them.
    EXPECT_FALSE(world.StoredSector(copy, 131).has_value()) << copy;
    EXPECT_EQ(world.StoredSector(copy, 33).has_value(), true) << copy;
    // Even on the USB enclosure at drive 1, IDENTIFY stays untagged. The copied sector 58
    // therefore does not change what the copy's controller reports.
    const AtaAnswer identify = SendAta(*device, Registers(0xEC, 0), 1);
    EXPECT_FALSE(Tagged(identify.data)) << "IDENTIFY is the copy's own";
  }
  // Drive 5 was never added, so cloning onto it throws.
  EXPECT_THROW(world.CloneData(5, 2), std::invalid_argument);
}

TEST_F(SimTest, PlainDiskRefusesTheVendorAtaCommandAndKeepsItsSectors) {
  world.AddDisk(0);
  auto device = Open(0);
  const AtaAnswer vendor = SendAta(*device, Registers(0x88, 0x03));
  ASSERT_TRUE(vendor.completed);
  // In the returned registers, the Command slot holds the status, whose bit 0 is ERR. The Features
  // slot holds the error register, whose 0x04 bit is ABRT.
  EXPECT_EQ(vendor.registers[AtaRegisters::Command] & 0x01, 0x01) << "ERR in the status register";
  EXPECT_EQ(vendor.registers[AtaRegisters::Features], 0x04) << "ABRT";

  Sector data{};
  data.fill(0x5A);
  ASSERT_TRUE(WriteLba(*device, 20, data).completed);
  EXPECT_EQ(ReadLba(*device, 20).data, Bytes(data.begin(), data.end()));
  EXPECT_EQ(ReadLba(*device, 21).data, Bytes(512, 0)) << "never-written sectors read as zeros";
}

// What a real bus does with a request whose data phase does not fit the command.
TEST_F(SimTest, MismatchedDataPhasesDoNotComplete) {
  world.AddDisk(0);
  world.AddEnclosure(1, Usb());
  auto disk = Open(0);
  auto usb = Open(1);
  // READ(10) of LBA 5 for two sectors needs 1024 bytes, but only 512 are offered.
  EXPECT_FALSE(Send(*disk, Rw10(0x28, 5, 2), DataDirection::In, 512).completed) << "two sectors into one";
  EXPECT_FALSE(Send(*disk, Rw10(0x28, 5), DataDirection::Out, 512).completed) << "a read sent as data out";
  EXPECT_FALSE(Send(*usb, VendorFrame(true, 0x85), DataDirection::In, 256).completed)
      << "kind 1 moves 512 bytes";
  EXPECT_FALSE(Send(*usb, VendorFrame(true, 0x89), DataDirection::In, 256).completed) << "kind 2 is data out";
  // This read past the end has a data phase that fits, so it completes and reports the error as a
  // status rather than failing on the bus.
  const Answer outside = ReadLba(*disk, 500118192);
  ASSERT_TRUE(outside.completed);
  EXPECT_EQ(outside.status, 2) << "an LBA past the end is CHECK CONDITION";
}

// An allocation length of 0 is no error: the device answers GOOD and moves no data.
TEST_F(SimTest, InquiryWithAllocationLengthZeroMovesNoData) {
  world.AddDisk(0);
  world.AddEnclosure(1, Sata());
  world.AddEnclosure(2, Usb());
  for (const unsigned drive : {0u, 1u, 2u}) {
    SCOPED_TRACE(drive);
    auto device = Open(drive);
    // Byte 4 of the 6-byte INQUIRY is the allocation length. At 0 it succeeds both with no data
    // phase and with a 36-byte In buffer, and it leaves that buffer's 0xEE fill untouched.
    const Answer none = Send(*device, {0x12, 0, 0, 0, 0, 0}, DataDirection::None, 0);
    EXPECT_TRUE(none.completed);
    EXPECT_EQ(none.status, 0);
    const Answer offered = Send(*device, {0x12, 0, 0, 0, 0, 0}, DataDirection::In, 36);
    EXPECT_TRUE(offered.completed);
    EXPECT_EQ(offered.status, 0);
    EXPECT_EQ(offered.data, Bytes(36, 0xEE)) << "nothing written";
  }
}

TEST_F(SimTest, VendorFramesWithStrayBytesAreRefused) {
  world.AddEnclosure(1, Usb());
  auto device = Open(1);
  Bytes cdb = VendorFrame(true, 0x85, 0x1000);
  cdb[6] = 0x01;  // a reserved byte
  EXPECT_EQ(Send(*device, cdb, DataDirection::In, 512).status, 2);
  EXPECT_EQ(Send(*device, VendorFrame(true, 0x85, 0x1000, 2), DataDirection::In, 512).status, 2) << "flag 2";
  EXPECT_EQ(Send(*device, VendorFrame(true, 0x8B, 0x100), DataDirection::In, 512).status, 2)
      << "kind 16 only at address 0";
  // The same frame without the stray byte is sent last and gets GOOD. Each refusal above therefore
  // comes from its one changed byte, flag or address.
  EXPECT_EQ(Send(*device, VendorFrame(true, 0x85, 0x1000), DataDirection::In, 512).status, 0);
}

}  // namespace
}  // namespace caspira::sim::testing
