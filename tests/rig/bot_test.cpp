// The rig's USB mass-storage bridge: Bulk-Only Transport wrappers, and SCSI and ATA
// pass-through answered by simulated drives as the kernel's usb-storage driver sees them.
#include "rig/bot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/linux/sg_io.h"
#include "sim/sim_world.h"
#include "support/fakes.h"

namespace caspira::rig {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Sets only tag, length, direction and command block; the LUN and any command-block bytes past the
// list keep a default Cbw's values. The list must fit in cbw.cdb, and cdbLength is its size.
Cbw MakeCbw(std::initializer_list<std::uint8_t> cdb, std::uint32_t length, bool in, std::uint32_t tag = 7) {
  Cbw cbw;
  cbw.tag = tag;
  cbw.transferLength = length;
  cbw.dataIn = in;
  cbw.cdbLength = static_cast<std::uint8_t>(cdb.size());
  std::copy(cdb.begin(), cdb.end(), cbw.cdb.begin());
  return cbw;
}

// Each case starts from the 31-byte encoding of one valid READ(10) block, resizes it (30 drops the
// last byte, 32 adds a zero) and overwrites at most one byte. Byte 14 as 0x2A keeps a length of 10
// in its low five bits but sets 0x20 above them, so the problem is Reserved; 0 and 17 fit the low
// bits and are refused as lengths.
TEST(Cbw, ParsesOnlyValidAndMeaningfulBlocks) {
  const auto good = EncodeCbw(MakeCbw({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 512, true, 0x11223344));
  struct Case {
    const char* what;
    std::size_t at;  // byte to change; SIZE_MAX: none
    std::uint8_t value;
    std::size_t length;
    CbwProblem problem;
  };
  const Case cases[] = {
      {"a valid block", SIZE_MAX, 0, 31, CbwProblem::None},
      {"one byte short", SIZE_MAX, 0, 30, CbwProblem::Length},
      {"one byte long", SIZE_MAX, 0, 32, CbwProblem::Length},
      {"a wrong signature", 0, 'X', 31, CbwProblem::Signature},
      {"a reserved flag bit", 12, 0x81, 31, CbwProblem::Reserved},
      {"reserved LUN bits", 13, 0x10, 31, CbwProblem::Reserved},
      {"reserved length bits", 14, 0x2A, 31, CbwProblem::Reserved},
      {"no command block", 14, 0, 31, CbwProblem::CdbLength},
      {"a command block of 17 bytes", 14, 17, 31, CbwProblem::CdbLength},
  };
  for (const Case& c : cases) {
    Bytes bytes(good.begin(), good.end());
    bytes.resize(c.length, 0);
    if (c.at != SIZE_MAX) bytes[c.at] = c.value;
    CbwProblem problem{};
    const auto cbw = ParseCbw(bytes, &problem);
    EXPECT_EQ(problem, c.problem) << c.what;
    // A block is returned exactly when no problem is reported, so the field checks below run only
    // for the unchanged case.
    EXPECT_EQ(cbw.has_value(), c.problem == CbwProblem::None) << c.what;
    if (!cbw) continue;
    EXPECT_EQ(cbw->tag, 0x11223344u);
    EXPECT_EQ(cbw->transferLength, 512u);
    EXPECT_TRUE(cbw->dataIn);
    EXPECT_EQ(cbw->cdbLength, 10);
    EXPECT_EQ(cbw->cdb[0], 0x28);
  }
}

// Signature USBS, tag 0x01020304 little-endian as 4, 3, 2, 1, residue 0x200 as 0, 2, 0, 0, then
// PhaseError as status 2: 13 bytes.
TEST(Csw, CarriesTagResidueAndStatus) {
  EXPECT_THAT(BuildCsw(0x01020304, 0x200, CswStatus::PhaseError),
              ::testing::ElementsAre('U', 'S', 'B', 'S', 4, 3, 2, 1, 0, 2, 0, 0, 2));
}

// One drive of each kind behind a bridge, as the rig's scenario has them.
class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest() {
    world.AddDisk(0, {});
    sim::EnclosureConfig sata;
    sata.attachment = sim::Attachment::Sata;
    world.AddEnclosure(1, sata);
    disk = world.OpenPhysicalDrive(0);
    enclosure = world.OpenPhysicalDrive(1);
  }

  struct Result {
    CommandResult command;
    Bytes sense;  // what REQUEST SENSE returned right after
  };
  // Each command is followed at once by REQUEST SENSE (opcode 0x03, 96 bytes in) so a case sees
  // the sense it left; that request must itself pass, and it consumes the pending sense.
  static Result Run(Bridge& bridge, const Cbw& cbw, const Bytes& out = {}) {
    Result r;
    r.command = bridge.Execute(cbw, out);
    const auto sense = bridge.Execute(MakeCbw({0x03, 0, 0, 0, 96, 0}, 96, true), {});
    EXPECT_EQ(sense.status, CswStatus::Passed);
    r.sense = sense.dataIn;
    return r;
  }

  testing::FakeClock clock;
  sim::SimWorld world{clock};
  std::unique_ptr<BlockDevice> disk;
  std::unique_ptr<BlockDevice> enclosure;
};

TEST_F(BridgeTest, AnswersTheCommandsTheKernelSendsAtAttach) {
  Bridge bridge(*disk);
  struct Case {
    const char* what;
    Cbw cbw;
    CswStatus status;
    std::size_t dataIn;
    std::uint32_t residue;
    std::uint8_t senseKey;  // of the REQUEST SENSE that follows
    std::uint8_t asc;
  };
  // MODE SENSE(6) fails and reports all 192 requested bytes as residue; the phase errors
  // (direction against the opcode, no data phase, a 0xFFFFFFFF length) move no data, report
  // residue 0 and leave sense key 0.
  const Case cases[] = {
      {"INQUIRY", MakeCbw({0x12, 0, 0, 0, 36, 0}, 36, true), CswStatus::Passed, 36, 0, 0, 0},
      {"TEST UNIT READY", MakeCbw({0x00, 0, 0, 0, 0, 0}, 0, false), CswStatus::Passed, 0, 0, 0, 0},
      {"READ CAPACITY(10)", MakeCbw({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, true), CswStatus::Passed, 8, 0, 0,
       0},
      {"READ(10) of sector 0", MakeCbw({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 512, true), CswStatus::Passed, 512,
       0, 0, 0},
      {"MODE SENSE(6), all pages", MakeCbw({0x1A, 0, 0x3F, 0, 192, 0}, 192, true), CswStatus::Failed, 0, 192,
       0x05, 0x20},
      {"a second logical unit",
       [] {
         Cbw c = MakeCbw({0x00, 0, 0, 0, 0, 0}, 0, false);
         c.lun = 1;
         return c;
       }(),
       CswStatus::Failed, 0, 0, 0x05, 0x25},
      {"READ(10) offered as data-out", MakeCbw({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 512, false),
       CswStatus::PhaseError, 0, 0, 0, 0},
      {"READ(10) with no data phase", MakeCbw({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 0, true),
       CswStatus::PhaseError, 0, 0, 0, 0},
      {"a data phase of 4 GiB", MakeCbw({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 0xFFFFFFFF, true),
       CswStatus::PhaseError, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const Result r = Run(bridge, c.cbw);
    EXPECT_EQ(r.command.status, c.status) << c.what;
    EXPECT_EQ(r.command.dataIn.size(), c.dataIn) << c.what;
    EXPECT_EQ(r.command.residue, c.residue) << c.what;
    // Even after a pass the sense must be 14 bytes or more with response code 0x70; key and ASC
    // are 0 unless the command failed.
    ASSERT_GE(r.sense.size(), 14u) << c.what;
    EXPECT_EQ(r.sense[0], 0x70) << c.what;
    EXPECT_EQ(r.sense[2], c.senseKey) << c.what;
    EXPECT_EQ(r.sense[12], c.asc) << c.what;
  }
  // The sense is handed out once: asked again, there is none.
  Run(bridge, MakeCbw({0x1A, 0, 0x3F, 0, 192, 0}, 192, true));
  // Run's REQUEST SENSE already took this failure's sense.
  EXPECT_EQ(bridge.PendingSense().size(), 0u);
  // A REQUEST SENSE the device cannot answer (offered as data-out) does not lose it.
  bridge.Execute(MakeCbw({0x1A, 0, 0x3F, 0, 192, 0}, 192, true), {});
  // This REQUEST SENSE declares data-out, is answered with a phase error, and must leave the sense
  // of the failure above pending.
  EXPECT_EQ(bridge.Execute(MakeCbw({0x03, 0, 0, 0, 96, 0}, 96, false), {}).status, CswStatus::PhaseError);
  EXPECT_FALSE(bridge.PendingSense().empty());
}

TEST_F(BridgeTest, WritesReachTheDriveAndReadBack) {
  Bridge bridge(*disk);
  const Bytes sector(512, 0x5A);
  // LBA 9 comes from bytes 2 to 5 (0, 0, 0, 9) and one block from bytes 7 and 8 (0, 1), matching
  // 512 bytes out; the READ(10) below uses the same fields.
  EXPECT_EQ(bridge.Execute(MakeCbw({0x2A, 0, 0, 0, 0, 9, 0, 0, 1, 0}, 512, false), sector).status,
            CswStatus::Passed);
  const auto read = bridge.Execute(MakeCbw({0x28, 0, 0, 0, 0, 9, 0, 0, 1, 0}, 512, true), {});
  EXPECT_EQ(read.dataIn, sector);
}

// ATA PASS-THROUGH(16) as the backend builds it, answered as a SAT bridge does, and read
// back with the backend's decoder.
TEST_F(BridgeTest, CarriesAtaCommandsAndReturnsTheirRegistersInDescriptorSense) {
  Bridge bridge(*enclosure);
  struct Case {
    const char* what;
    AtaRegisters registers;
    std::uint32_t sectors;
    CswStatus status;
    std::uint8_t senseKey;  // 0: no sense expected
    std::uint8_t ataStatus;
    std::uint8_t ataError;
  };
  const Case cases[] = {
      {"IDENTIFY DEVICE, PIO data-in", {{0, 1, 0, 0, 0, 0xE0, 0xEC}}, 1, CswStatus::Passed, 0, 0, 0},
      {"the vendor command, a mode code",
       {{0x02, 0, 0, 0, 0, 0xE0, 0x88}},
       0,
       CswStatus::Failed,
       0x01,
       0x50,
       0},
      {"the vendor command, an unknown code",
       {{0x7F, 0, 0, 0, 0, 0xE0, 0x88}},
       0,
       CswStatus::Failed,
       0x0B,
       0x51,
       0x04},
  };
  for (const Case& c : cases) {
    Bytes data(c.sectors * 512);
    AtaRequest request;
    request.registers = c.registers;
    request.sectors = c.sectors;
    request.data = c.sectors > 0 ? data.data() : nullptr;
    // The backend turns the ATA request into a SCSI command whose length, direction and command
    // block are copied into a CBW; tag and LUN stay at a default Cbw's values.
    const auto pt = linux_backend::BuildAtaPassThrough(request);
    ASSERT_TRUE(pt) << c.what;
    Cbw cbw;
    cbw.transferLength = pt->scsi.transferLength;
    cbw.dataIn = pt->scsi.direction == DataDirection::In;
    cbw.cdbLength = pt->scsi.cdbLength;
    cbw.cdb = pt->scsi.cdb;
    const Result r = Run(bridge, cbw);
    EXPECT_EQ(r.command.status, c.status) << c.what;
    if (c.senseKey == 0) {
      ASSERT_EQ(r.command.dataIn.size(), 512u) << c.what;
      EXPECT_EQ(r.command.dataIn[258], '3') << "the controller tag";
      EXPECT_EQ(r.command.dataIn[259], 'X') << "the controller tag";
      continue;
    }
    // Failures return 22 bytes of descriptor sense (response code 0x72), key at byte 1 and 0x1D at
    // byte 3; the decoder puts the ATA status in the Command slot and the error in Features: 0x50
    // with no error for a mode code, 0x51 with 0x04 for an unknown one.
    ASSERT_EQ(r.sense.size(), 22u) << c.what;
    EXPECT_EQ(r.sense[0], 0x72) << c.what;
    EXPECT_EQ(r.sense[1], c.senseKey) << c.what;
    EXPECT_EQ(r.sense[3], 0x1D) << c.what;
    const auto registers = linux_backend::DecodeAtaRegisters(r.sense);
    ASSERT_TRUE(registers) << c.what;
    EXPECT_EQ((*registers)[AtaRegisters::Command], c.ataStatus) << c.what;
    EXPECT_EQ((*registers)[AtaRegisters::Features], c.ataError) << c.what;
  }
}

TEST_F(BridgeTest, RefusesPassThroughItDoesNotCarry) {
  Bridge bridge(*enclosure);
  struct Case {
    const char* what;
    Cbw cbw;
    CswStatus status;
  };
  // IDENTIFY DEVICE with the protocol byte, the transfer byte and the count given.
  const auto pt = [](std::uint8_t byte1, std::uint8_t byte2, std::uint8_t count, std::uint32_t length,
                     bool in) {
    // Byte 1 holds the protocol shifted left by one with the extend bit at 0x01; the count sits in
    // byte 6, and 0xE0 and 0xEC fill bytes 13 and 14.
    Cbw c = MakeCbw({0x85, byte1, byte2, 0, 0, 0, count, 0, 0, 0, 0, 0, 0, 0xE0, 0xEC, 0}, length, in);
    return c;
  };
  // Against the accepted form (protocol 4, byte 2 as 0x0E, one sector, 512 bytes in), each case
  // changes one thing: protocol 5 with 0x06, the extend bit, 0x0A lacking bit 0x04, half the data
  // phase, or the direction. Field changes fail with invalid-field sense; a data phase that
  // disagrees with the command is a phase error.
  const Case cases[] = {
      {"PIO data-out", pt(5 << 1, 0x06, 1, 512, false), CswStatus::Failed},
      {"48-bit commands", pt(4 << 1 | 1, 0x0E, 1, 512, true), CswStatus::Failed},
      {"a length counted in bytes", pt(4 << 1, 0x0A, 1, 512, true), CswStatus::Failed},
      {"data-in whose host offers less", pt(4 << 1, 0x0E, 1, 256, true), CswStatus::PhaseError},
      {"data-in offered as data-out", pt(4 << 1, 0x0E, 1, 512, false), CswStatus::PhaseError},
  };
  for (const Case& c : cases) {
    const Result r = Run(bridge, c.cbw);
    EXPECT_EQ(r.command.status, c.status) << c.what;
    EXPECT_TRUE(r.command.dataIn.empty()) << c.what;
    if (c.status == CswStatus::Failed) {
      ASSERT_GE(r.sense.size(), 14u) << c.what;
      EXPECT_EQ(r.sense[2], kSenseIllegalRequest) << c.what;
      EXPECT_EQ(r.sense[12], kAscInvalidField) << c.what;
    }
  }
}

TEST(PartitionTable, SplitsTheDiskAfterTheFirstMebibyte) {
  // Reads the little-endian 32-bit field at offset at of 16-byte entry i, the table starting at
  // byte 446; offset 8 is the start sector and 12 the count.
  const auto entry = [](const std::array<std::uint8_t, 512>& s, unsigned i, std::size_t at) {
    const std::uint8_t* e = &s[446 + 16 * i + at];
    return std::uint32_t{e[0]} | std::uint32_t{e[1]} << 8 | std::uint32_t{e[2]} << 16 |
           std::uint32_t{e[3]} << 24;
  };
  // 3048 sectors: the first 2048, one MiB of 512-byte sectors, stay free and 1000 are split in
  // two, so the starts are 2048 and 2548 with 500 each.
  const auto two = PartitionTable(2048 + 1000, 2);
  EXPECT_EQ(two[510], 0x55);
  EXPECT_EQ(two[511], 0xAA);
  EXPECT_EQ(two[446 + 4], 0x83);
  EXPECT_EQ(entry(two, 0, 8), 2048u);
  EXPECT_EQ(entry(two, 0, 12), 500u);
  EXPECT_EQ(entry(two, 1, 8), 2548u);
  EXPECT_EQ(entry(two, 1, 12), 500u);
  EXPECT_EQ(two[446 + 32 + 4], 0) << "no third partition";

  // 2^33 sectors: the count is capped at 0xFFFFFFFF - 2048, so start plus count still fits in 32
  // bits.
  const auto big = PartitionTable(1ull << 33, 1);  // beyond what 32-bit entries hold
  EXPECT_EQ(entry(big, 0, 12), 0xFFFFFFFFu - 2048);

  // 100 sectors end inside the first MiB: no entry is written, but the signature still is.
  const auto tiny = PartitionTable(100, 1);
  EXPECT_EQ(tiny[446 + 4], 0) << "no room after the first MiB";
  EXPECT_EQ(tiny[510], 0x55);
}

}  // namespace
}  // namespace caspira::rig
