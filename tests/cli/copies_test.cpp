// Disks that carry a copy of an enclosure's sectors are never taken for enclosures: list says
// why they were skipped, every command on them is refused before anything is sent, and the
// enclosure they were copied from is still found and worked on, by name and by serial. Over
// the simulated world and over the Linux backend (a fixture tree of /sys on the same world).
#include <gtest/gtest.h>

#include "cli_fixture.h"
#include "support/firmware_images.h"
#include "support/host_pair.h"

namespace caspira {
namespace {

using nlohmann::json;
using testing::CliRun;
using testing::CliWorld;
using testing::HostKind;

std::string ScenarioText(const char* name) {
  std::ifstream file(std::string(CASPIRA_SCENARIO_DIR) + "/" + name);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// No request that writes (WRITE(10), a vendor program or erase, the ATA vendor command) ever
// reached `drive`.
void ExpectNothingWritten(sim::SimWorld& world, unsigned drive) {
  for (const sim::RawRequest& r : world.RawLog(drive)) {
    if (r.kind == sim::RawRequest::Kind::Ata) {
      EXPECT_EQ(r.ataIn[AtaRegisters::Command], 0xEC) << "drive " << drive << ": " << sim::Describe(r);
    } else if (r.kind == sim::RawRequest::Kind::Scsi && !r.cdb.empty()) {
      EXPECT_NE(r.cdb[0], 0x2A) << "drive " << drive << ": " << sim::Describe(r);
      if (r.cdb[0] == 0xFE) {
        EXPECT_EQ(r.direction, DataDirection::In) << "drive " << drive << ": " << sim::Describe(r);
      }
    }
  }
}

// sim/scenarios/clone.scn: sda and sdd are plain disks holding an image of sdc's first
// sectors, sdb a USB enclosure whose volume holds it, sdc the SATA enclosure itself.
class CliCopies : public ::testing::TestWithParam<HostKind> {
 protected:
  CliCopies() { cli.linuxHost = pair.linuxHost(); }

  CliWorld cli{ScenarioText("clone.scn")};
  testing::HostPair pair{GetParam(), cli.world};
  testing::TempDir dir;
};

TEST_P(CliCopies, ListSkipsTheCopiesAndSaysWhy) {
  const CliRun text = cli.Run({"list"});
  EXPECT_EQ(text.code, 0) << text.err;
  EXPECT_NE(text.out.find("sda: skipped, not an enclosure: its LBA 58 looks like an enclosure's information "
                          "sector, but no controller answered for it\n"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("sdd: skipped, not an enclosure: its LBA 58"), std::string::npos) << text.out;

  const CliRun run = cli.Run({"list", "--json"});
  ASSERT_EQ(run.code, 0) << run.err;
  const json doc = run.Json();
  ASSERT_EQ(doc["enclosures"].size(), 2u) << doc.dump(1);
  EXPECT_EQ(doc["enclosures"][0]["device"], "sdb");
  EXPECT_EQ(doc["enclosures"][0]["paths"], json::array({"vendor-scsi"})) << "reached through its controller";
  EXPECT_EQ(doc["enclosures"][0]["serial"], "TR2U-0419");
  EXPECT_EQ(doc["enclosures"][1]["device"], "sdc");
  EXPECT_EQ(doc["enclosures"][1]["serial"], "TR2S-7716");
  const json skipped = {
      {{"device", "sda"}, {"reason", "not an enclosure"}, {"detail", kUnconfirmedEnclosureText}},
      {{"device", "sdd"}, {"reason", "not an enclosure"}, {"detail", kUnconfirmedEnclosureText}}};
  EXPECT_EQ(doc["skipped"], skipped);
}

TEST_P(CliCopies, EveryCommandOnACopyIsRefusedBeforeAnythingIsSent) {
  const std::string image = dir / "image.bin";
  testing::WriteBytes(image, testing::MakeFirmwareImage(0x80000, 5));
  const std::vector<std::vector<std::string>> commands = {
      {"set", "DEVICE", "--buzzer", "off"},
      {"set", "DEVICE", "--auto-scan", "on"},
      {"scan", "DEVICE", "P0", "start", "--yes"},
      {"upgrade", "DEVICE", image, "--yes"},
      {"status", "DEVICE"},
  };
  for (const char* device : {"sda", "/dev/sda", "sdd"}) {
    for (std::vector<std::string> args : commands) {
      std::replace(args.begin(), args.end(), std::string("DEVICE"), std::string(device));
      SCOPED_TRACE(args[0] + " " + device);
      const CliRun run = cli.Run(args);
      EXPECT_EQ(run.code, 3) << run.out << run.err;
      EXPECT_NE(
          run.err.find(std::string(device) + " is not an enclosure: its LBA 58 looks like an enclosure's "
                                             "information sector, but no controller answered for it. "
                                             "Nothing was sent."),
          std::string::npos)
          << run.err;
    }
  }
  ExpectNothingWritten(cli.world, 0);
  ExpectNothingWritten(cli.world, 3);
  if (pair.linuxHost() != nullptr) {
    EXPECT_EQ(pair.linuxHost()->guard().RefusedCount(), 0u) << "nothing tried";
  }
}

// The serial names the enclosure the copies came from, whichever drive numbers they have.
TEST_P(CliCopies, TheRealEnclosureIsFoundAndWorkedOnByNameAndSerial) {
  const CliRun bySerial = cli.Run({"set", "TR2S-7716", "--buzzer", "off"});
  ASSERT_EQ(bySerial.code, 0) << bySerial.err;
  EXPECT_EQ(bySerial.out, "sdc: buzzer off, auto scan on\n");
  EXPECT_EQ(cli.world.Raid(2).raidSettingSource & sim::kSettingBuzzerSounds, 0);

  const CliRun usb = cli.Run({"set", "sdb", "--buzzer", "off"});
  ASSERT_EQ(usb.code, 0) << usb.err;
  EXPECT_EQ(cli.world.Raid(1).raidSettingSource & sim::kSettingBuzzerSounds, 0);
  // The USB enclosure's settings went to its controller, not into the copy on its volume.
  EXPECT_EQ(cli.world.StoredSector(1, 58), cli.world.StoredSector(0, 58));
  ExpectNothingWritten(cli.world, 0);
  ExpectNothingWritten(cli.world, 3);
}

INSTANTIATE_TEST_SUITE_P(BothHosts, CliCopies, ::testing::ValuesIn(testing::kBothHosts),
                         testing::HostKindName);

// Two enclosures reporting one serial: a name by serial could be either, so it names neither.
TEST(CliNames, ASerialTwoEnclosuresReportIsRefusedWithTheirDisks) {
  CliWorld cli(
      "enclosure 1 sata serial \"TWIN-0001\"\n"
      "enclosure 2 usb serial \"TWIN-0001\"\n");
  cli.world.ClearLogs();
  const CliRun run = cli.Run({"set", "TWIN-0001", "--buzzer", "off"});
  EXPECT_EQ(run.code, 3);
  EXPECT_NE(run.err.find("the serial number \"TWIN-0001\" is reported by more than one enclosure (sdb, sdc); "
                         "name the one meant by its disk"),
            std::string::npos)
      << run.err;
  ExpectNothingWritten(cli.world, 1);
  ExpectNothingWritten(cli.world, 2);
  EXPECT_EQ(cli.Run({"set", "sdc", "--buzzer", "off"}).code, 0);
}

}  // namespace
}  // namespace caspira
