// caspira-cli over simulated worlds: list and status, the device names, errors and exit
// codes, JSON that stays valid whatever the device reports, set and scan with the window's
// checks, and the firmware upgrade with its refusals.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <functional>

#include "cli/health.h"
#include "firmware/sha256.h"
#include "platform/text.h"
#include "support/firmware_images.h"
#include "tests/cli/cli_fixture.h"

namespace caspira {
namespace {

using nlohmann::json;
using testing::CliRun;
using testing::CliWorld;

// Returns the built-in demo scenario as an owned string, so callers can append lines to it or hand
// it to CliWorld.
std::string DemoText() {
  return std::string(sim::DemoScenarioText());
}

// An empty `part` is always found, because find("") returns 0 for any string. The error tables
// rely on this: a row whose message is "" checks only the exit code.
bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Removes trailing spaces only. Disk model and serial fields are compared through it, so padding
// to a fixed width does not matter.
std::string TrimRight(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// --- list and status of the demo -------------------------------------------------------

TEST(CliDemo, ListNamesEveryEnclosureAndTheSkippedDisk) {
  CliWorld demo(DemoText());
  const CliRun text = demo.Run({"list"});
  // Found, and their health in the exit code: sdb rebuilds, sdc has bad sectors.
  EXPECT_EQ(text.code, cli::kHealthRebuilding | cli::kHealthBadSectors) << text.err;
  // Each expected line is matched as a substring of the whole output, so the order of lines and
  // any extra lines do not matter. The fields within a line are separated by two spaces.
  EXPECT_TRUE(Contains(text.out, "sdb  TALVEN TR-2U MIRROR  serial TR2U-0419  F/W 090619.1")) << text.out;
  EXPECT_TRUE(Contains(text.out, "paths: vendor-scsi (one-prefix)   volumes: E F")) << text.out;
  EXPECT_TRUE(Contains(text.out, "sdc  TALVEN TR-2S MIRROR  serial TR2S-7716  F/W 091102.3")) << text.out;
  EXPECT_TRUE(Contains(text.out, "paths: sector, ata   volumes: G")) << text.out;
  EXPECT_TRUE(Contains(text.out, "sda: skipped, not an enclosure")) << text.out;

  // The same world is used again. The JSON listing must report the same enclosures and the same
  // health bits as the text listing.
  const CliRun run = demo.Run({"list", "--json"});
  ASSERT_EQ(run.code, cli::kHealthRebuilding | cli::kHealthBadSectors) << run.err;
  const json doc = run.Json();
  EXPECT_EQ(doc["format_version"], 1);
  ASSERT_EQ(doc["enclosures"].size(), 2u);
  // Indexing relies on enclosures coming in drive order: sdb (drive 1) first, then sdc (drive 2).
  const json& usb = doc["enclosures"][0];
  EXPECT_EQ(usb["device"], "sdb");
  EXPECT_EQ(usb["drive"], 1);
  EXPECT_TRUE(usb["generic_node"].is_null());  // the simulated world has no generic nodes
  EXPECT_EQ(usb["paths"], json::array({"vendor-scsi"}));
  EXPECT_EQ(usb["frame_layout"], "one-prefix");
  EXPECT_EQ(usb["model"], "TALVEN TR-2U MIRROR");
  EXPECT_EQ(usb["serial"], "TR2U-0419");
  EXPECT_EQ(usb["firmware_revision"], "090619.1");
  EXPECT_EQ(usb["volumes"], json::array({"E", "F"}));
  const json& sata = doc["enclosures"][1];
  EXPECT_EQ(sata["device"], "sdc");
  EXPECT_EQ(sata["drive"], 2);
  EXPECT_EQ(sata["paths"], json::array({"sector", "ata"}));
  // frame_layout is null for the SATA enclosure; only the USB enclosure's vendor-scsi path reports
  // a layout.
  EXPECT_TRUE(sata["frame_layout"].is_null());
  EXPECT_EQ(sata["model"], "TALVEN TR-2S MIRROR");
  EXPECT_EQ(sata["serial"], "TR2S-7716");
  EXPECT_EQ(sata["firmware_revision"], "091102.3");
  EXPECT_EQ(sata["volumes"], json::array({"G"}));
  ASSERT_EQ(doc["skipped"].size(), 1u);
  EXPECT_EQ(doc["skipped"][0]["device"], "sda");
  EXPECT_EQ(doc["skipped"][0]["reason"], "not an enclosure");
}

// Checks one disk entry of the status JSON. The expected gb is sectors shifted right by 21 bits,
// that is sectors divided by 2097152 and rounded down: 1953525168 >> 21 gives 931, and 3907029168
// >> 21 gives 1863.
void ExpectDisk(const json& disk, const char* port, const char* state, const char* model, const char* serial,
                std::uint64_t sectors, int sata, bool badSector) {
  // The port is put in the trace, so a failure says whether P0 or P1 was wrong.
  SCOPED_TRACE(port);
  EXPECT_EQ(disk["port"], port);
  EXPECT_EQ(disk["state"], state);
  EXPECT_EQ(TrimRight(disk["model"]), model);
  EXPECT_EQ(TrimRight(disk["serial"]), serial);
  EXPECT_EQ(disk["sectors"], sectors);
  EXPECT_EQ(disk["gb"], sectors >> 21);
  EXPECT_EQ(disk["sata_generation"], sata);
  EXPECT_EQ(disk["bad_sector"], badSector);
}

TEST(CliDemo, StatusJsonCarriesEveryFieldOfThePanel) {
  CliWorld demo(DemoText());
  const CliRun run = demo.Run({"status", "--json"});
  ASSERT_EQ(run.code, cli::kHealthRebuilding | cli::kHealthBadSectors) << run.err;
  const json doc = run.Json();
  EXPECT_EQ(doc["format_version"], 1);
  ASSERT_EQ(doc["enclosures"].size(), 2u);

  const json& usb = doc["enclosures"][0];
  EXPECT_EQ(usb["device"], "sdb");
  EXPECT_EQ(usb["model"], "TALVEN TR-2U MIRROR");
  EXPECT_EQ(usb["serial"], "TR2U-0419");
  EXPECT_EQ(usb["firmware"]["revision"], "090619.1");
  EXPECT_EQ(usb["firmware"]["code"], "B07");
  EXPECT_EQ(usb["mode"], "Mirror");
  EXPECT_EQ(usb["capacity"]["sectors"], 1953525168u);
  // Integer division, not rounding: 1953525168 / 2097152 is about 931.5, which reports as 931.
  EXPECT_EQ(usb["capacity"]["gb"], 931);
  EXPECT_EQ(usb["state"], "rebuilding");
  // A first read knows no pace yet.
  EXPECT_EQ(usb["activity"], json({{"kind", "rebuild"},
                                   {"disk", "P1"},
                                   {"percent", 35},
                                   {"percent_per_second", nullptr},
                                   {"seconds_left", nullptr}}));
  ExpectDisk(usb["disks"][0], "P0", "initialized", "SIMDISK SD1000", "SD1-SIM-10A1", 1953525168, 2, false);
  // P1 is "inserted" rather than "initialized"; it is the disk the activity names as the rebuild's
  // target.
  ExpectDisk(usb["disks"][1], "P1", "inserted", "SIMDISK SD1000", "SD1-SIM-10B7", 1953525168, 2, false);
  // bad_sectors is an object even when there are none: count 0 and an empty lbas array, never
  // null.
  EXPECT_EQ(usb["bad_sectors"], json({{"count", 0}, {"lbas", json::array()}}));
  EXPECT_EQ(usb["buzzer"], "on");
  EXPECT_EQ(usb["auto_scan"], "off");
  EXPECT_EQ(usb["auto_scan_supported"], true);

  const json& sata = doc["enclosures"][1];
  EXPECT_EQ(sata["device"], "sdc");
  EXPECT_EQ(sata["firmware"]["revision"], "091102.3");
  EXPECT_EQ(sata["firmware"]["code"], "C12");
  EXPECT_EQ(sata["mode"], "Mirror");
  EXPECT_EQ(sata["capacity"]["sectors"], 3907029168u);
  EXPECT_EQ(sata["state"], "scanning");
  EXPECT_EQ(sata["activity"]["kind"], "scan");
  EXPECT_EQ(sata["activity"]["disk"], "P0");
  // P0 is the disk being scanned and the only one flagged bad_sector. Its SATA generation is 3,
  // where the USB enclosure's disks report 2.
  ExpectDisk(sata["disks"][0], "P0", "initialized", "SIMDISK SD2000", "SD2-SIM-20C3", 3907029168, 3, true);
  ExpectDisk(sata["disks"][1], "P1", "initialized", "SIMDISK SD2000", "SD2-SIM-20D9", 3907029168, 3, false);
  // The LBAs appear in the order the scenario gave them.
  EXPECT_EQ(sata["bad_sectors"], json({{"count", 2}, {"lbas", {10240, 20487}}}));
  EXPECT_EQ(sata["buzzer"], "on");
  EXPECT_EQ(sata["auto_scan"], "on");
}

TEST(CliDemo, StatusTextShowsWhatThePanelShows) {
  CliWorld demo(DemoText());
  const CliRun run = demo.Run({"status", "sdc"});
  // Naming sdc alone limits the exit code to sdc's health: only the bad-sectors bit, without the
  // rebuilding bit that sdb adds to the whole-demo runs.
  ASSERT_EQ(run.code, cli::kHealthBadSectors) << run.err;
  // Labels are padded so that values start in one column. The firmware line joins the revision and
  // the code with a dot, and the capacity line shows gb and sectors together, as in 1863
  // GB(3907029168 Sectors).
  for (const char* line :
       {"sdc  TALVEN TR-2S MIRROR  serial TR2S-7716", "Firmware:   091102.3.C12", "RAID mode:  Mirror",
        "Capacity:   1863 GB(3907029168 Sectors)", "State:      P0 Scan 0%",
        "P0:         initialized, SATA3, SIMDISK SD2000, serial SD2-SIM-20C3, 1863 GB(3907029168 Sectors)  "
        "[Bad Sector]",
        "Bad sectors: 2 (last LBAs: 10240 20487)", "Buzzer:     on", "Auto scan:  on"})
    EXPECT_TRUE(Contains(run.out, line)) << line << "\n" << run.out;
  EXPECT_FALSE(Contains(run.out, "sdb")) << "only the device asked for";
}

// DEVICE names an enclosure by kernel name, /dev path or serial.
TEST(CliDemo, DeviceNamesResolve) {
  CliWorld demo(DemoText());
  const struct {
    const char* device;
    const char* expected;
  } cases[] = {
      {"sdb", "sdb"}, {"/dev/sdb", "sdb"}, {"TR2U-0419", "sdb"}, {"sdc", "sdc"}, {"TR2S-7716", "sdc"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    const CliRun run = demo.Run({"status", c.device, "--json"});
    // Masking with 7 keeps only the low command bits, so the health bits the demo's enclosures set
    // do not make a resolved name look like a failure.
    ASSERT_EQ(run.code & 7, 0) << run.err;
    // Whether the name is a kernel name, a /dev path or a serial, it must resolve to exactly one
    // enclosure.
    ASSERT_EQ(run.Json()["enclosures"].size(), 1u);
    EXPECT_EQ(run.Json()["enclosures"][0]["device"], c.expected);
  }
}

// --- status of enclosures in every state -----------------------------------------------

// Each state, in the JSON, the text and the health bits of the exit code.
TEST(CliStatus, RebuildingScanningAndDegradedEnclosures) {
  // The two base lines differ only in revision. The older one, 090101.1, is used where firmware
  // without auto scan is wanted.
  const std::string sata = "enclosure 1 sata revision 091102.3 model \"TALVEN TR-2S\"\n";
  const std::string old = "enclosure 1 sata revision 090101.1 model \"TALVEN TR-2S\"\n";
  const struct {
    const char* name;
    std::string scenario;
    const char* state;
    json activity;
    const char* p0;
    const char* p1;
    const char* text;  // the state line of the text output
    int health;        // the exit code's health bits
  } cases[] = {
      // clang-format off
      {"rebuild towards P0", sata + "rebuild 1 P0 seconds 100 from 40\n", "rebuilding",
       {{"kind", "rebuild"}, {"disk", "P0"}, {"percent", 40}}, "inserted", "initialized",
       "State:      Rebuild P1 --> P0 40%", cli::kHealthRebuilding},
      {"scan of P1", sata + "scan 1 P1 seconds 100\n", "scanning",
       {{"kind", "scan"}, {"disk", "P1"}, {"percent", 0}}, "initialized", "initialized",
       "State:      P1 Scan 0%", 0},
      // Firmware that knows no auto scan reports every activity as a rebuild.
      {"scan under old firmware", old + "scan 1 P1 seconds 100\n", "rebuilding",
       {{"kind", "rebuild"}, {"disk", "P1"}, {"percent", 0}}, "initialized", "initialized",
       "State:      Rebuild P0 --> P1 0%", cli::kHealthRebuilding},
      {"P1 pulled", sata + "remove 1 P1\n", "single-disk", nullptr, "initialized", "absent",
       "State:      Single HDD Present", cli::kHealthDiskMissing},
      {"P1 failed", sata + "fail 1 P1\n", "single-disk", nullptr, "initialized", "failed",
       "State:      Single HDD Present", cli::kHealthDiskMissing},
      {"both pulled", sata + "remove 1 P0\nremove 1 P1\n", "failure", nullptr, "absent", "absent",
       "State:      Failure", cli::kHealthDiskMissing},
      {"quiet", sata, "normal", nullptr, "initialized", "initialized", "State:      Normal", 0},
      {"bad sectors found", sata + "bad-sectors 1 P0 77 78\n", "normal", nullptr, "initialized", "initialized",
       "State:      Normal", cli::kHealthBadSectors},
      // clang-format on
  };
  // Each case builds a fresh world, so no scenario's activity carries into the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CliWorld world(c.scenario);
    const CliRun run = world.Run({"status", "sdb", "--json"});
    ASSERT_EQ(run.code, c.health) << run.err;
    const json status = run.Json()["enclosures"][0];
    EXPECT_EQ(status["state"], c.state);
    // The table leaves out the pace fields, and they are added here as null. Rows whose activity
    // is null stay null, because update is only applied to an object.
    json activity = c.activity;
    if (!activity.is_null()) activity.update({{"percent_per_second", nullptr}, {"seconds_left", nullptr}});
    EXPECT_EQ(status["activity"], activity);
    EXPECT_EQ(status["disks"][0]["state"], c.p0);
    EXPECT_EQ(status["disks"][1]["state"], c.p1);
    // The text run comes after the JSON run in the same world and must give the same health bits.
    const CliRun text = world.Run({"status", "sdb"});
    EXPECT_TRUE(Contains(text.out, c.text)) << text.out;
    EXPECT_EQ(text.code, c.health);
  }
}

// --- errors and exit codes -------------------------------------------------------------

TEST(CliErrors, ClearMessagesAndDocumentedExitCodes) {
  // The serial SN-1 is what the "/dev/SN-1" case tries to misuse as a path.
  const std::string sata = "enclosure 1 sata revision 091102.3 model \"TALVEN TR-2S\" serial SN-1\n";
  const std::string usb = "enclosure 1 usb layout two-prefix revision 090619.1 model \"TALVEN TR-2U\"\n";
  const struct {
    const char* name;
    std::string scenario;
    std::vector<std::string> args;
    int code;
    const char* message;  // on the error output
  } cases[] = {
      // clang-format off
      {"unknown device", sata, {"status", "sdz"}, 3, "no enclosure \"sdz\""},
      {"a disk that is no enclosure", sata + "disk 0\n", {"status", "sda"}, 3, "no enclosure \"sda\""},
      {"a serial is no /dev path", sata, {"status", "/dev/SN-1"}, 3, "no enclosure"},
      {"no enclosure at all", "disk 0\n", {"status"}, 3, "no enclosure found"},
      {"no enclosure to set", "disk 0\n", {"set", "sdb", "--buzzer", "on"}, 3, "no enclosure found"},
      {"list without enclosures", "disk 0\n", {"list"}, 3, ""},
      // Not answering: the command's own 4, and the health bit that says an enclosure did not.
      {"record reads refused", sata + "refuse-every 1 scsi 0x28 lba 33\n", {"status", "sdb"}, 4 | 64,
       "sdb does not answer: Read Error for LBA = 33 and sector count = 1 (the device answered with sense key 5h, "
       "ASC 24h, ASCQ 00h)"},
      {"vendor record reads refused", usb + "refuse-every 1 vendor 0x85\n", {"status", "--json"}, 4 | 64,
       "sdb does not answer"},
      {"set to a device that does not answer", sata + "refuse-every 1 scsi 0x28 lba 33\n",
       {"set", "sdb", "--buzzer", "off"}, 4, "sdb does not answer"},
      {"unknown subcommand", sata, {"frobnicate"}, 2, ""},
      {"no subcommand", sata, {}, 2, ""},
      {"set without a setting", sata, {"set", "sdb"}, 2, "set needs --buzzer or --auto-scan"},
      {"bad on/off", sata, {"set", "sdb", "--buzzer", "loud"}, 2, ""},
      {"bad disk", sata, {"scan", "sdb", "P2", "start"}, 2, ""},
      {"interval out of range", sata, {"monitor", "--interval", "0"}, 2, ""},
      {"no image file", sata, {"upgrade", "sdb", "/nonexistent/image.bin", "--yes"}, 2, ""},
      // Rules are written for the host's disks, never for a simulated one.
      {"grant-access in a simulated world", sata, {"grant-access", "sdb"}, 2, "works on the host's disks only"},
      {"revoke-access in a simulated world", sata, {"revoke-access"}, 2, "works on the host's disks only"},
      // clang-format on
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CliWorld world(c.scenario);
    const CliRun run = world.Run(c.args);
    // Exit codes in this table: 2 for a wrong command line, 3 for no such enclosure, 4 when the
    // device does not answer, with 64 added where an enclosure went unread.
    EXPECT_EQ(run.code, c.code) << run.out << run.err;
    // Rows with an empty message check only the exit code, since Contains finds "" in any text.
    EXPECT_TRUE(Contains(run.err, c.message)) << run.err;
    // Every message carries the program's name, a wrong command line's too.
    if (c.code != 3 || !run.err.empty()) {
      // rfind with start position 0 can only match at the beginning, so this is a starts-with
      // test.
      EXPECT_EQ(run.err.rfind("caspira-cli: ", 0), 0u) << run.err;
    }
  }
}

// Every numeric option refuses NaN and the infinities, which pass a range check (every
// comparison with NaN is false), and says a negative value is one rather than reading "-1"
// as the largest unsigned number.
TEST(CliErrors, EveryNumericOptionRefusesWhatIsNoUsableNumber) {
  // In caspira-cli the messages put a colon after the option name, and each must follow the
  // program prefix directly.
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      // clang-format off
      {{"--speed", "nan", "list"}, "--speed: must be a finite number, not \"nan\""},
      {{"--speed", "inf", "list"}, "--speed: must be a finite number, not \"inf\""},
      {{"--speed", "-4", "list"}, "--speed: must not be negative, not \"-4\""},
      {{"monitor", "--interval", "nan"}, "--interval: must be a finite number, not \"nan\""},
      {{"monitor", "--interval", "-infinity"}, "--interval: must be a finite number"},
      {{"monitor", "--interval", "0"}, "--interval: must be from 0.05 to 3600, not \"0\""},
      {{"monitor", "--run-for", "NaN"}, "--run-for: must be a finite number, not \"NaN\""},
      {{"monitor", "--run-for", "1e999999"}, "--run-for: must be a finite number"},
      {{"monitor", "--run-for", "-0"}, "--run-for: must not be negative"},
      {{"monitor", "--run-for", "4e7"}, "--run-for: must be from 0.001 to 31536000, not \"4e7\""},
      {{"check", "--expect", "nan"}, "--expect: must be a finite number"},
      {{"check", "--expect", "-1"}, "--expect: must not be negative, not \"-1\""},
      {{"check", "--warning-bad-sectors", "inf"}, "--warning-bad-sectors: must be a finite number"},
      {{"check", "--critical-bad-sectors", "-2"}, "--critical-bad-sectors: must not be negative"},
      {{"scan", "sdb", "P0", "start", "--first", "-1"}, "--first: must not be negative, not \"-1\""},
      {{"scan", "sdb", "P0", "start", "--last", "-5"}, "--last: must not be negative"},
      {{"scan", "sdb", "P0", "start", "--last", "nan"}, "--last: must be a finite number"},
      // clang-format on
  };
  // One world serves every row, since each row should be refused while its command line is read.
  CliWorld world("enclosure 1 sata\n");
  // A monitor that took its NaN would otherwise poll on for good.
  world.waiter.stopAfter = 1;
  for (const auto& c : cases) {
    // The trace is the last two arguments: the option and its value.
    SCOPED_TRACE(c.args[c.args.size() - 2] + " " + c.args.back());
    const CliRun run = world.Run(c.args);
    // -0 counts as negative although it compares equal to 0, so the rule goes by the sign and not
    // by a less-than-zero comparison. 4e7 (40000000) is refused for being above 31536000.
    EXPECT_EQ(run.code, 2) << run.out << run.err;
    EXPECT_TRUE(Contains(run.err, "caspira-cli: " + std::string(c.message))) << run.err;
  }
}

TEST(CliErrors, HelpAndVersionSucceed) {
  // An empty world is enough: help and version need no enclosure.
  CliWorld world;
  const CliRun help = world.Run({"--help"});
  EXPECT_EQ(help.code, 0);
  for (const char* command :
       {"list", "status", "monitor", "set", "scan", "upgrade", "grant-access", "revoke-access"})
    EXPECT_TRUE(Contains(help.out, command)) << command;
  const CliRun version = world.Run({"--version"});
  EXPECT_EQ(version.code, 0);
  // Only the start of the version is checked, so the minor and patch numbers may change freely.
  EXPECT_TRUE(Contains(version.out, "caspira-cli 0.")) << version.out;
}

TEST(CliErrors, AScenarioThatCannotBeUsedIsAUsageError) {
  testing::TempDir dir;
  {
    // The inner block closes the ofstream, so the file is complete on disk before RunCli reads it.
    std::ofstream bad(dir / "bad.scn");
    bad << "enclosure 1 sata\nfrobnicate 3\n";
  }
  const struct {
    std::string path;
    const char* message;
  } cases[] = {{dir / "missing.scn", "missing.scn"}, {dir / "bad.scn", "line 2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::ostringstream out;
    std::ostringstream err;
    std::istringstream in;
    cli::Environment env{out, err, in};
    EXPECT_EQ(cli::RunCli({"--scenario", c.path, "list"}, env), 2);
    EXPECT_TRUE(Contains(err.str(), c.message)) << err.str();
  }
}

// --- JSON whatever the device reports --------------------------------------------------

TEST(CliText, Latin1BecomesUtf8ByteForByte) {
  const struct {
    std::string latin1;
    std::string utf8;
  } cases[] = {
      {"plain", "plain"},
      {"\xE9", "\xC3\xA9"},
      {"\xFF\x80", "\xC3\xBF\xC2\x80"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"\"\\\x01", "\"\\\x01"},
  };
  // Each Latin-1 byte becomes one code point. Bytes below 0x80 stay as they are, and others become
  // two bytes: 0xE9 becomes C3 A9 and 0x80 becomes C2 80. Latin1ToUtf8 does no escaping, so NUL,
  // the quote, the backslash and 0x01 pass through unchanged.
  for (const auto& c : cases) EXPECT_EQ(Latin1ToUtf8(c.latin1), c.utf8) << c.latin1;
  // PrintableText writes ESC, DEL and the C1 byte 0x85 as literal \xNN text, but turns 0xE9 into
  // its UTF-8 form, so accented letters still show.
  EXPECT_EQ(PrintableText("A\x1B[2J\x7F\x85\xE9"), "A\\x1B[2J\\x7F\\x85\xC3\xA9");
}

TEST(CliJson, DeviceTextsWithQuotesControlAndEightBitBytesStayValid) {
  CliWorld world;
  sim::EnclosureConfig config;
  config.revision = "091102.3";
  // The model mixes a quote, a control byte, an ANSI colour sequence and two bytes above 0x7F. The
  // serial adds a backslash, DEL and 0xA0.
  config.model = "TALVEN \"Q\" \x01\x1B[31m\xE9\xFF";
  config.serial = "S\\N\"\x7F\xA0z";
  config.raid.disks[0].model = "M\"\t\xC4\x80";
  config.raid.disks[0].serial = "\x9F\"x\\";
  world.world.AddEnclosure(1, config);
  world.world.AddVolume({"E", kDriveFixed, 1u, true});
  // Adding the enclosure after construction raised device-change notifications; Settle discards
  // them, as the constructor did for the empty world.
  world.Settle();

  const CliRun list = world.Run({"list", "--json"});
  ASSERT_EQ(list.code, 0) << list.err;
  json doc;
  // nlohmann's parse throws on invalid JSON, so one unescaped byte would fail here, with the raw
  // output shown.
  ASSERT_NO_THROW(doc = list.Json()) << list.out;
  // The device's bytes are read as Latin-1 and reported as UTF-8 strings.
  EXPECT_EQ(doc["enclosures"][0]["model"], Latin1ToUtf8(config.model));
  EXPECT_EQ(doc["enclosures"][0]["serial"], Latin1ToUtf8(config.serial));

  const CliRun status = world.Run({"status", "--json"});
  ASSERT_EQ(status.code, 0) << status.err;
  ASSERT_NO_THROW(doc = status.Json()) << status.out;
  const json& enclosure = doc["enclosures"][0];
  EXPECT_EQ(enclosure["model"], Latin1ToUtf8(config.model));
  EXPECT_EQ(enclosure["serial"], Latin1ToUtf8(config.serial));
  // Disk texts are compared after their padding is trimmed, like every other disk field.
  EXPECT_EQ(TrimRight(enclosure["disks"][0]["model"]), Latin1ToUtf8(config.raid.disks[0].model));
  EXPECT_EQ(TrimRight(enclosure["disks"][0]["serial"]), Latin1ToUtf8(config.raid.disks[0].serial));
  // é is U+00E9, not a byte of its own.
  EXPECT_TRUE(Contains(enclosure["model"].get<std::string>(), "\xC3\xA9\xC3\xBF"));

  // On a terminal a control byte is shown, never sent to it: in the status, and in the
  // question before an upgrade, which names the model.
  const CliRun text = world.Run({"status"});
  // ESC never reaches the text output raw; it appears as the four characters \x1B instead.
  EXPECT_FALSE(Contains(text.out, "\x1B")) << text.out;
  EXPECT_TRUE(Contains(text.out, "\\x1B[31m")) << text.out;
  testing::TempDir dir;
  const std::string image = dir / "image.bin";
  testing::WriteBytes(image, testing::MakeFirmwareImage(0x80000, 1));
  // With a terminal and the answer "n", the upgrade asks its question and stops with 5 before any
  // flash work.
  const CliRun asked = world.Run({"upgrade", "sdb", image}, true, "n\n");
  EXPECT_EQ(asked.code, 5);
  // The question goes to the error output. The model's quote survives unchanged, and its control
  // bytes are escaped.
  EXPECT_TRUE(Contains(asked.err, "TALVEN \"Q\" \\x01\\x1B[31m")) << asked.err;
  EXPECT_FALSE(Contains(asked.err, "\x1B")) << asked.err;

  // In JSON every byte is ASCII (everything else escaped), so neither DEL nor a C1 control
  // (U+0085 is the bytes C2 85) reaches a terminal the document is printed on.
  for (const CliRun* run : {&list, &status})
    for (const char c : run->out) {
      const auto byte = static_cast<unsigned char>(c);
      // Only newline and printable ASCII from 0x20 to 0x7E may appear. Every other character,
      // including the two bytes of é, must come out escaped.
      EXPECT_TRUE(c == '\n' || (byte >= 0x20 && byte < 0x7F)) << "byte " << static_cast<int>(byte);
    }
  // The check line shows them as the terminal output does.
  const CliRun check = world.Run({"check"});
  // The check line keeps the backslash and the quote as they are, and writes DEL as \x7F.
  EXPECT_TRUE(Contains(check.out, "S\\N\"\\x7F")) << check.out;
  EXPECT_FALSE(Contains(check.out, "\x7F")) << check.out;

  // The serial as list shows it names the enclosure.
  const CliRun bySerial = world.Run({"status", Latin1ToUtf8(config.serial), "--json"});
  EXPECT_EQ(bySerial.code, 0) << bySerial.err;
}

// --- set and scan ----------------------------------------------------------------------

std::vector<sim::ControllerCommand> Sent(sim::SimWorld& world, unsigned drive,
                                         sim::ControllerCommand::Kind kind) {
  // Collects the commands of one kind sent to a drive, leaving out those whose path is Controller.
  // Tests compare its size with how many commands caspira-cli should have sent.
  std::vector<sim::ControllerCommand> sent;
  for (const sim::ControllerCommand& c : world.Commands(drive))
    if (c.path != sim::ControllerCommand::Path::Controller && c.kind == kind) sent.push_back(c);
  return sent;
}

// set sends one Settings command carrying both values. A value not given keeps what the scenario
// set, and the scenario sets both on. For example, --buzzer off gives buzzer false and autoScan
// true.
TEST(CliSet, WritesBothSettingsKeepingTheOneNotGiven) {
  const std::string scenario =
      "enclosure 1 sata revision 091102.3 model \"TALVEN TR-2S\"\nraid 1 buzzer on autoscan on\n";
  const struct {
    std::vector<std::string> options;
    bool buzzer;  // sounds
    bool autoScan;
  } cases[] = {
      {{"--buzzer", "off"}, false, true},
      {{"--auto-scan", "off"}, true, false},
      {{"--buzzer", "off", "--auto-scan", "off"}, false, false},
      {{"--buzzer", "on", "--auto-scan", "on"}, true, true},
  };
  for (const auto& c : cases) {
    // A fresh world per case, so each case starts from buzzer on and auto scan on.
    CliWorld world(scenario);
    std::vector<std::string> args{"set", "sdb"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    SCOPED_TRACE(::testing::PrintToString(args));
    const CliRun run = world.Run(args);
    ASSERT_EQ(run.code, 0) << run.err;
    const auto sent = Sent(world.world, 1, sim::ControllerCommand::Kind::Settings);
    ASSERT_EQ(sent.size(), 1u);
    // The world records whether it acted on a command; the reason is printed when it did not.
    EXPECT_FALSE(sent[0].ignored) << sent[0].reason;
    EXPECT_EQ(sent[0].buzzer, c.buzzer);
    EXPECT_EQ(sent[0].autoScan, c.autoScan);
  }
}

TEST(CliSet, AutoScanIsRefusedWhereTheFirmwareHasNone) {
  CliWorld world("enclosure 1 sata revision 090101.1 model \"TALVEN TR-2S\"\n");
  const CliRun run = world.Run({"set", "sdb", "--auto-scan", "on"});
  // Old firmware without auto scan gives a refusal (5), not a usage error, and no Settings command
  // is sent.
  EXPECT_EQ(run.code, 5);
  EXPECT_TRUE(Contains(run.err, "has no auto scan setting")) << run.err;
  EXPECT_TRUE(Sent(world.world, 1, sim::ControllerCommand::Kind::Settings).empty());
  // The buzzer alone is written, as the window's one box writes it.
  EXPECT_EQ(world.Run({"set", "sdb", "--buzzer", "off"}).code, 0);
  EXPECT_EQ(Sent(world.world, 1, sim::ControllerCommand::Kind::Settings).size(), 1u);
}

TEST(CliScan, StartAndStopWithTheWindowsChecks) {
  // A mirror with two 1000000-sector disks and nothing running. Cases add a rebuild, a scan or a
  // pulled disk to it.
  const std::string quiet =
      "enclosure 1 sata revision 091102.3 model \"TALVEN TR-2S\"\n"
      "raid 1 mode mirror\nport 1 P0 sectors 1000000\nport 1 P1 sectors 1000000\n";
  const struct {
    const char* name;
    std::string scenario;
    std::vector<std::string> args;
    bool terminal;
    std::string input;
    int code;
    int commandsSent;
    const char* message;
  } cases[] = {
      // clang-format off
      {"start", quiet, {"scan", "sdb", "P1", "start"}, false, "", 0, 1, ""},
      {"start a range", quiet, {"scan", "sdb", "P0", "start", "--first", "100", "--last", "900"}, false, "", 0, 1, ""},
      {"first past last", quiet, {"scan", "sdb", "P0", "start", "--first", "900", "--last", "100"}, false, "", 2, 0,
       "--first is past --last"},
      {"past the volume", quiet, {"scan", "sdb", "P0", "start", "--last", "99999999999"}, false, "", 2, 0,
       "past the volume's last sector"},
      {"start while rebuilding", quiet + "rebuild 1 P1 seconds 100\n", {"scan", "sdb", "P0", "start"}, false, "", 5,
       0, "a rebuild is running"},
      {"start while scanning", quiet + "scan 1 P0 seconds 100\n", {"scan", "sdb", "P1", "start"}, false, "", 5, 0,
       "a scan is running"},
      {"start on a pulled disk", quiet + "remove 1 P1\n", {"scan", "sdb", "P1", "start"}, false, "", 5, 0,
       "P1 is not an initialized disk"},
      {"start under old firmware",
       "enclosure 1 sata revision 090101.1 model \"TALVEN TR-2S\"\nport 1 P0 sectors 1000000\n",
       {"scan", "sdb", "P0", "start"}, false, "", 5, 0, "has no surface scan command"},
      {"stop with no scan", quiet, {"scan", "sdb", "P0", "stop"}, false, "", 5, 0, "no scan of P0 is running"},
      {"stop the other disk", quiet + "scan 1 P0 seconds 100\n", {"scan", "sdb", "P1", "stop"}, false, "", 5, 0,
       "no scan of P1 is running"},
      {"stop unasked", quiet + "scan 1 P0 seconds 100\n", {"scan", "sdb", "P0", "stop"}, false, "", 5, 0,
       "needs --yes"},
      {"stop with --yes", quiet + "scan 1 P0 seconds 100\n", {"scan", "sdb", "P0", "stop", "--yes"}, false, "", 0, 1,
       ""},
      {"stop answered yes", quiet + "scan 1 P0 seconds 100\n", {"scan", "sdb", "P0", "stop"}, true, "y\n", 0, 1, ""},
      {"stop answered no", quiet + "scan 1 P0 seconds 100\n", {"scan", "sdb", "P0", "stop"}, true, "n\n", 5, 0,
       "not stopped"},
      // clang-format on
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CliWorld world(c.scenario);
    // The terminal flag marks input as a terminal too. A stop without --yes then asks, and reads
    // its answer from `input`.
    const CliRun run = world.Run(c.args, c.terminal, c.input);
    EXPECT_EQ(run.code, c.code) << run.out << run.err;
    EXPECT_TRUE(Contains(run.err, c.message)) << run.err;
    const auto sent = Sent(world.world, 1, sim::ControllerCommand::Kind::Scan);
    // An exact count: a refusal that still sent a Scan command fails here.
    ASSERT_EQ(static_cast<int>(sent.size()), c.commandsSent);
    for (const auto& command : sent) EXPECT_FALSE(command.ignored) << command.reason;
  }
}

// The Scan command carries the start flag, the disk index (P1 is 1) and the LBA range as given.
// The world then runs the scan, so a following status reports a scan of P1.
TEST(CliScan, TheScanRunsOverTheRangeAsked) {
  CliWorld world(
      "enclosure 1 sata revision 091102.3 model \"TALVEN TR-2S\"\n"
      "port 1 P0 sectors 1000000\nport 1 P1 sectors 1000000\n");
  ASSERT_EQ(world.Run({"scan", "sdb", "P1", "start", "--first", "1000", "--last", "5000"}).code, 0);
  const auto sent = Sent(world.world, 1, sim::ControllerCommand::Kind::Scan);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].scanStart);
  EXPECT_EQ(sent[0].disk, 1);
  EXPECT_EQ(sent[0].firstLba, 1000u);
  EXPECT_EQ(sent[0].lastLba, 5000u);
  const CliRun status = world.Run({"status", "sdb", "--json"});
  EXPECT_EQ(status.Json()["enclosures"][0]["activity"]["kind"], "scan");
  EXPECT_EQ(status.Json()["enclosures"][0]["activity"]["disk"], "P1");
}

// --- another Caspira program at work on an enclosure -------------------------------------

// Another program (a window, a second caspira-cli) upgrading sdb holds its lock: nothing of
// ours may reach the controller between its steps, and each command says why it did nothing.
TEST(CliInUse, NothingIsSentToAnEnclosureAnotherProgramUpgrades) {
  CliWorld world(DemoText());
  testing::TempDir dir;
  const std::string image = dir / "image.bin";
  testing::WriteBytes(image, testing::MakeFirmwareImage(0x80000, 5));
  // The test's own exclusive lock on drive 1 (sdb) plays the other program. It stays held until
  // the test ends.
  const auto otherProgram = world.world.LockPhysicalDrive(1, DriveLockMode::Exclusive);
  ASSERT_NE(otherProgram, nullptr);
  // Logs are cleared so that the raw-request check at the end sees only what the runs below did.
  world.world.ClearLogs();

  const struct {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{"status", "sdb"}, 5},
      {{"set", "sdb", "--buzzer", "off"}, 5},
      {{"scan", "sdb", "P1", "start"}, 5},
      {{"upgrade", "sdb", image, "--yes"}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const CliRun run = world.Run(c.args);
    EXPECT_EQ(run.code, c.code) << run.out << run.err;
    EXPECT_TRUE(Contains(run.err, kDeviceInUse)) << run.err;
  }
  const CliRun upgrade = world.Run({"upgrade", "sdb", image, "--yes"});
  // The refused upgrade still prints a compact JSON result line, with no space after the colon,
  // and its outcome is in-use.
  EXPECT_TRUE(Contains(upgrade.out, "\"outcome\":\"in-use\"")) << upgrade.out;
  // The other enclosure is read as ever (its bad sectors in the exit code); sdb is not
  // probed, and status and list say why.
  EXPECT_EQ(world.Run({"status", "sdc"}).code, cli::kHealthBadSectors);
  const CliRun all = world.Run({"status", "--json"});
  // A status of every enclosure combines the refusal (5) for sdb with sdc's bad-sectors health
  // bit.
  EXPECT_EQ(all.code, 5 | cli::kHealthBadSectors);
  EXPECT_EQ(all.Json()["enclosures"].size(), 1u);
  EXPECT_TRUE(Contains(all.err, std::string("sdb: ") + kDeviceInUse)) << all.err;
  const CliRun list = world.Run({"list", "--json"});
  EXPECT_EQ(list.code, cli::kHealthBadSectors) << list.err;
  // The list JSON is indented, with a space after each colon, unlike the single-line upgrade
  // result.
  EXPECT_TRUE(Contains(list.out, "\"reason\": \"in use\"")) << list.out;
  // Counting the disks opens them; nothing was sent.
  for (const sim::RawRequest& request : world.world.RawLog(1))
    EXPECT_EQ(request.kind, sim::RawRequest::Kind::Open);
}

// A settings write waits for another program's status read (a shared lock) to end; one that
// outlasts the wait is reported, and nothing is sent.
TEST(CliInUse, ASettingsWriteNeedsTheEnclosureToItself) {
  CliWorld world(DemoText());
  // A shared lock on drive 2 (sdc) plays another program's status read. The set needs exclusive
  // access, and its wait passes in the fixture's virtual time.
  auto otherRead = world.world.LockPhysicalDrive(2, DriveLockMode::Shared);
  const CliRun refused = world.Run({"set", "sdc", "--buzzer", "off"});
  EXPECT_EQ(refused.code, 5) << refused.err;
  EXPECT_TRUE(Sent(world.world, 2, sim::ControllerCommand::Kind::Settings).empty());
  // Dropping the lock lets the same command succeed and send exactly one Settings command.
  otherRead.reset();
  EXPECT_EQ(world.Run({"set", "sdc", "--buzzer", "off"}).code, 0);
  EXPECT_EQ(Sent(world.world, 2, sim::ControllerCommand::Kind::Settings).size(), 1u);
}

// --speed without a world to run faster is a wrong command line: refused before the
// command starts, so an upgrade writes no result line for a run that never began.
TEST(CliErrors, SpeedWithoutAScenarioIsRefusedAsTheCommandLineIs) {
  std::ostringstream out;
  std::ostringstream err;
  std::istringstream in;
  // No world and no scenario: --speed has nothing to speed up, so the run fails as a wrong command
  // line before the upgrade can print anything.
  cli::Environment env{out, err, in};
  EXPECT_EQ(cli::RunCli({"--speed", "2", "upgrade", "sdb", "/nonexistent/image.bin", "--yes"}, env), 2);
  EXPECT_EQ(err.str().rfind("caspira-cli: --speed needs --scenario\n", 0), 0u) << err.str();
  EXPECT_EQ(out.str(), "");
}

// --- firmware upgrade ------------------------------------------------------------------

class CliUpgrade : public ::testing::Test {
 protected:
  // Every test starts from the upgrade scenario. Cases that must not share state build their own
  // CliWorld from the same text.
  CliUpgrade() : world(UpgradeScenario()) {}

  static std::string UpgradeScenario() {
    std::ifstream file(std::string(CASPIRA_SCENARIO_DIR) + "/upgrade.scn");
    std::stringstream text;
    text << file.rdbuf();
    // The flash transfers need not take the time a real flash takes here.
    return text.str() + "\nlatency 1 off\nlatency 2 off\n";
  }

  // Writes the bytes into the test's temporary directory. Repeated calls with the default name
  // overwrite the previous image.
  std::string Image(const std::vector<std::uint8_t>& bytes, const std::string& name = "image.bin") {
    const std::string path = dir / name;
    testing::WriteBytes(path, bytes);
    return path;
  }

  // The JSON progress lines, parsed; the run fails the test if one is not JSON.
  static std::vector<json> Lines(const std::string& out) {
    std::vector<json> lines;
    std::istringstream in(out);
    // A line that is not JSON makes parse throw, which fails the test.
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
  }

  testing::TempDir dir;
  CliWorld world;
};

// Each way of writing: the flash ends equal to the image, each step is a JSON line, and the
// result says what was written.
TEST_F(CliUpgrade, TheFlashEqualsTheImageAndEachStepIsAJsonLine) {
  const std::vector<std::uint8_t> image = testing::MakeFirmwareImage(0x80000, 7);
  const struct {
    const char* name;
    std::vector<std::string> extra;
    std::vector<std::string> statuses;
    const char* method;
  } cases[] = {
      {"changed sectors",
       {},
       {"Flash read", "121 of 128 sectors written", "SPI Verify OK"},
       "changed-sectors"},
      {"the whole flash",
       {"--full"},
       {"Flash read", "SPI Erase OK", "SPI Program OK", "SPI Verify OK"},
       "full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh world per case. Otherwise the second case would find the flash already equal to the
    // image, and its counts would change.
    CliWorld fresh(UpgradeScenario());
    std::vector<std::string> args{"upgrade", "sdb", Image(image), "--yes"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const CliRun run = fresh.Run(args);
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_EQ(fresh.world.Flash(1), image);
    const std::vector<json> lines = Lines(run.out);
    // At least the three status lines of the changed-sector case plus the result line.
    ASSERT_GE(lines.size(), 4u);
    std::vector<std::string> statuses;
    for (const json& line : lines)
      if (line.contains("status")) statuses.push_back(line["status"]);
    EXPECT_EQ(statuses, c.statuses);
    const json& result = lines.back();
    EXPECT_EQ(result["result"], "done");
    EXPECT_EQ(result["method"], c.method);
    // The changed-sector method erases only the 121 sectors that differ. --full erases all 128.
    EXPECT_EQ(result["erased_sectors"], c.extra.empty() ? 121 : 128);
    EXPECT_EQ(result["boot_area_written"], true);
    // The flash as it was is kept, whichever way it was written.
    ASSERT_TRUE(result.contains("backup"));
    // The backup is the flash as it was read before writing, so its size matches the flash:
    // 0x80000 bytes.
    EXPECT_EQ(std::filesystem::file_size(result["backup"].get<std::string>()), 0x80000u);
  }
}

// The flash copy and the history are not written where another user could read or swap
// them, and nothing is sent.
TEST_F(CliUpgrade, AStateDirectoryOfAnotherUserIsRefusedBeforeAnythingIsSent) {
  const std::string state = world.state.path();
  // The state directory is handed to another user before the run; the message below must name that
  // owner.
  ASSERT_EQ(chown(state.c_str(), testing::kOtherUser, testing::kOtherUser), 0);
  const std::vector<std::uint8_t> before = world.world.Flash(1);
  world.world.ClearLogs();
  const CliRun run = world.Run({"upgrade", "sdb", Image(testing::MakeFirmwareImage(0x80000, 7)), "--yes"});
  EXPECT_EQ(run.code, 2);
  EXPECT_TRUE(Contains(run.err, "the state directory is not this user's own: " + state +
                                    " belongs to another user (uid 4242)"))
      << run.err;
  EXPECT_EQ(world.world.Flash(1), before);
  using Kind = sim::ControllerCommand::Kind;
  // None of the commands that begin upgrade work (Mode, FlashErase, FlashProgram) may have reached
  // drive 1.
  for (const sim::ControllerCommand& c : world.world.Commands(1))
    EXPECT_TRUE(c.kind != Kind::Mode && c.kind != Kind::FlashErase && c.kind != Kind::FlashProgram)
        << "upgrade work began: " << static_cast<int>(c.kind);
  // Not even a flash copy was written into the state directory.
  EXPECT_TRUE(std::filesystem::is_empty(state));
}

// One changed sector: that sector is all that is erased; the boot loader is left alone.
TEST_F(CliUpgrade, ASmallChangeWritesLittle) {
  // The image starts as the current flash with one bit flipped. Sectors are 0x1000 bytes (0x80000
  // over 128), so 0x23456 falls in the sector at 0x23000, the only one erased.
  std::vector<std::uint8_t> image = world.world.Flash(1);
  image[0x23456] ^= 0x01;
  const CliRun run = world.Run({"upgrade", "sdb", Image(image), "--yes"});
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_EQ(world.world.Flash(1), image);
  const json result = Lines(run.out).back();
  EXPECT_EQ(result["erased_sectors"], 1);
  EXPECT_EQ(result["boot_area_written"], false);
  std::vector<std::uint32_t> erased;
  for (const sim::ControllerCommand& c : Sent(world.world, 1, sim::ControllerCommand::Kind::FlashErase))
    erased.push_back(c.address);
  EXPECT_EQ(erased, std::vector<std::uint32_t>{0x23000});
}

TEST_F(CliUpgrade, EveryRefusalOfTheWindowRefusesHere) {
  const std::vector<std::uint8_t> good = testing::MakeFirmwareImage(0x80000, 3);
  const struct {
    const char* name;
    std::string device;
    std::vector<std::uint8_t> image;
    std::vector<std::string> extra;
    // A record version other than the 0xA0 used by the other rows gives the version mismatch.
    std::uint8_t deviceConfigVersion;  // of the device's record
    int code;
    const char* outcome;  // in the result line
    const char* message;
  } cases[] = {
      // clang-format off
      {"short image", "sdb", testing::MakeFirmwareImage(0x7C000, 3), {"--yes"}, 0xA0, 5, "short-image",
       "too short for this flash"},
      {"version mismatch", "sdb", good, {"--yes"}, 0xA1, 5, "version-mismatch", "SPI Configuration Version Error"},
      {"rebuilding", "sdd", good, {"--yes"}, 0xA0, 5, "device-busy", "rebuilding or scanning"},
      {"not a firmware image", "sdb", std::vector<std::uint8_t>(0x80000, 0x5A), {"--yes"}, 0xA0, 5, "not-started",
       "The firmware file is not correct."},
      {"not asked on a terminal", "sdb", good, {}, 0xA0, 5, "not-started", "needs --yes"},
      {"no such enclosure", "sdz", good, {"--yes"}, 0xA0, 3, "not-started", "no enclosure \"sdz\""},
      {"verify fails", "sdc", good, {"--yes"}, 0xA0, 1, "flash-failed", "SPI Verify fail !!!"},
      // clang-format on
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drives by device name: sdb is 1, sdc is 2, and anything else is 3, which covers sdd and also
    // sdz, which names no enclosure.
    const unsigned drive = c.device == "sdb" ? 1 : c.device == "sdc" ? 2 : 3;
    sim::RaidState raid = world.world.Raid(drive);
    raid.configVersion = c.deviceConfigVersion;
    world.world.SetRaid(drive, raid);
    const std::vector<std::uint8_t> before = world.world.Flash(drive);
    std::vector<std::string> args{"upgrade", c.device, Image(c.image)};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    // Logs are cleared after the record change, so Sent counts only this run's commands.
    world.world.ClearLogs();
    const CliRun run = world.Run(args);
    EXPECT_EQ(run.code, c.code) << run.out << run.err;
    EXPECT_TRUE(Contains(run.err, c.message)) << run.err;
    // "done" may not appear in any line, progress lines included.
    EXPECT_FALSE(Contains(run.out, "\"done\"")) << run.out;
    // However it ended, the last line says so.
    const std::vector<json> lines = Lines(run.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["result"], "failed");
    EXPECT_EQ(lines.back()["outcome"], c.outcome);
    // Only code-5 rows are refusals. Verify failure (1) did write the flash, and a missing
    // enclosure (3) had no flash to check.
    if (c.code == 5) {
      // A refusal sends nothing to the flash.
      EXPECT_TRUE(Sent(world.world, drive, sim::ControllerCommand::Kind::FlashErase).empty());
      EXPECT_TRUE(Sent(world.world, drive, sim::ControllerCommand::Kind::FlashProgram).empty());
      EXPECT_EQ(world.world.Flash(drive), before);
    }
  }
}

// An image that cannot even be looked at ends the upgrade before the enclosure is asked,
// with the result line as every other end has, and the exit code saying which.
TEST_F(CliUpgrade, AnImageThatCannotBeUsedStillEndsWithAResultLine) {
  const std::string fifo = dir / "fifo.bin";
  // A FIFO exists but is not a regular file. The symlink points at a file that is never created.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_symlink(dir / "gone.bin", dir / "dangling.bin");
  const struct {
    const char* name;
    std::string image;
    int code;
    const char* status;
  } cases[] = {
      {"no such file", dir / "missing.bin", 2, "missing.bin: no such file; nothing was sent"},
      {"a link to nothing", dir / "dangling.bin", 2, "dangling.bin: no such file"},
      {"a directory", dir.path(), 2, "is a directory, not a firmware image; nothing was sent"},
      {"not a regular file", fifo, 1, "fifo.bin: no firmware image was loaded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CliRun run = world.Run({"upgrade", "sdb", c.image, "--yes"});
    EXPECT_EQ(run.code, c.code) << run.out << run.err;
    EXPECT_TRUE(Contains(run.err, c.status)) << run.err;
    const std::vector<json> lines = Lines(run.out);
    // Exactly one line, the result; no progress line comes before it.
    ASSERT_EQ(lines.size(), 1u) << run.out;
    EXPECT_EQ(lines.back()["result"], "failed");
    EXPECT_EQ(lines.back()["outcome"], "not-started");
    EXPECT_TRUE(Contains(lines.back()["status"], c.status)) << lines.back();
  }
  // Drive 1 saw no raw request at all, not even an open.
  EXPECT_TRUE(world.world.RawLog(1).empty()) << "the enclosure was asked";
}

// A flash step whose request failed: the result says what came back, beside the system's
// words.
TEST_F(CliUpgrade, AFailureCarriesWhatTheRequestCameBackWith) {
  // Matches the writes at LBA 20 on drive 2 (sdc). RefuseEvery makes the device answer with sense
  // data, and FailEvery makes the request fail in the host.
  const sim::RequestMatch commandSectorWrites = sim::RequestMatch::ScsiAt(0x2A, 20);
  const struct {
    const char* name;
    std::function<void(sim::SimWorld&)> fault;
    const char* cause;
  } cases[] = {
      {"refused by the device", [&](sim::SimWorld& w) { w.RefuseEvery(2, commandSectorWrites); },
       "the device answered with sense key 5h, ASC 24h, ASCQ 00h"},
      {"lost on the way", [&](sim::SimWorld& w) { w.FailEvery(2, commandSectorWrites); },
       "the host could not complete the request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CliWorld faulty(UpgradeScenario());
    c.fault(faulty.world);
    const CliRun run = faulty.Run({"upgrade", "sdc", Image(testing::MakeFirmwareImage(0x80000, 3)), "--yes"});
    EXPECT_EQ(run.code, 1) << run.out << run.err;
    const std::vector<json> lines = Lines(run.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["outcome"], "flash-failed");
    // The cause names what came back: the sense data in one case and the host's failure in the
    // other.
    EXPECT_EQ(lines.back()["cause"], c.cause) << run.out;
  }
}

TEST_F(CliUpgrade, ATerminalGetsABarAndTheAnswerDecides) {
  const std::vector<std::uint8_t> image = testing::MakeFirmwareImage(0x80000, 9);
  const CliRun declined = world.Run({"upgrade", "sdb", Image(image)}, true, "n\n");
  EXPECT_EQ(declined.code, 5);
  // A declined question leaves no FlashErase behind.
  EXPECT_TRUE(Sent(world.world, 1, sim::ControllerCommand::Kind::FlashErase).empty());
  // The question names the enclosure and the image, and how it will be written.
  for (const std::string& named :
       {std::string("sdb (TALVEN TR-2U, serial "), std::string("F/W 090619.1"), "SHA-256 " + Sha256Hex(image),
        std::string("only the sectors that differ")})
    EXPECT_TRUE(Contains(declined.out + declined.err, named)) << named;

  const CliRun run = world.Run({"upgrade", "sdb", Image(image)}, true, "y\n");
  ASSERT_EQ(run.code, 0) << run.err;
  // With a terminal the output is a progress bar with captions, not JSON lines, and it ends in a
  // one-line summary.
  for (const char* shown : {"] 0%  Reading the flash", "Flash read", "Writing 121 changed sectors",
                            "Verifying the flash", "SPI Verify OK"})
    EXPECT_TRUE(Contains(run.out, shown)) << shown;
  EXPECT_TRUE(Contains(run.out, "done: 121 sectors erased, 121 programmed, boot loader written\n"))
      << run.out;
  EXPECT_EQ(world.world.Flash(1), image);
}

// An upgrade that stopped half way leaves a flash whose record area reads erased: a plain
// upgrade is refused as before but says why and what to do, and --recover writes the image.
TEST_F(CliUpgrade, AnIncompleteFlashIsRecovered) {
  std::ifstream file(std::string(CASPIRA_SCENARIO_DIR) + "/incomplete-flash.scn");
  std::stringstream text;
  text << file.rdbuf();
  // Latency is turned off for drive 1 only, the drive this test upgrades.
  CliWorld broken(text.str() + "\nlatency 1 off\n");
  const std::vector<std::uint8_t> image = testing::MakeFirmwareImage(0x80000, 4);

  const CliRun refused = broken.Run({"upgrade", "sdb", Image(image), "--yes"});
  EXPECT_EQ(refused.code, 5);
  EXPECT_EQ(Lines(refused.out).back()["outcome"], "incomplete-flash");
  EXPECT_TRUE(Contains(refused.err, "SPI Configuration Version Error")) << refused.err;
  // The refusal tells the user the exact --recover command, with IMAGE standing for the file.
  EXPECT_TRUE(Contains(refused.err, "caspira-cli upgrade --recover sdb IMAGE")) << refused.err;
  EXPECT_TRUE(Sent(broken.world, 1, sim::ControllerCommand::Kind::FlashErase).empty());

  const CliRun recovered = broken.Run({"upgrade", "sdb", Image(image), "--yes", "--recover"});
  ASSERT_EQ(recovered.code, 0) << recovered.out << recovered.err;
  EXPECT_EQ(Lines(recovered.out).back()["recovered"], true);
  EXPECT_EQ(broken.world.Flash(1), image);
}

// SIGINT, SIGTERM and SIGHUP during each phase of the work wait until it is over: the user is
// told how long that is, the flash is written whole and upgrade mode left, the command ends
// with the outcome's code, and the handlers from before are back.
TEST_F(CliUpgrade, SignalsWaitUntilTheFlashIsWritten) {
  const std::vector<std::uint8_t> image = testing::MakeFirmwareImage(0x80000, 6);
  const struct {
    const char* phase;
    int signal;
    const char* name;
  } cases[] = {
      {"Reading the flash", SIGTERM, "SIGTERM"},
      {"Writing 121 changed sectors", SIGINT, "SIGINT"},
      {"Verifying the flash", SIGHUP, "SIGHUP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phase);
    CliWorld fresh(UpgradeScenario());
    bool sent = false;
    // The hook raises the signal once, at the first progress of the named phase past zero. raise
    // delivers the signal before it returns, so the signal arrives in the middle of that phase.
    fresh.progressHook = [&](const Progress& p) {
      if (!sent && p.Caption() == c.phase && p.Done() > 0) {
        sent = true;
        raise(c.signal);
      }
    };
    const CliRun run = fresh.Run({"upgrade", "sdb", Image(image), "--yes"});
    EXPECT_TRUE(sent);
    // Exit 0: the signal waited, and the finished work's outcome decides the code.
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_TRUE(Contains(run.err, std::string(c.name) + " received; the flash work finishes first (about "))
        << run.err;
    EXPECT_EQ(Lines(run.out).back()["result"], "done");
    EXPECT_EQ(fresh.world.Flash(1), image);
    EXPECT_FALSE(fresh.world.Flags(1).upgradeMode);
    struct sigaction now {};
    sigaction(c.signal, nullptr, &now);
    // After the run the signal's handler is back to SIG_DFL, so the command's own handler no
    // longer applies.
    EXPECT_EQ(now.sa_handler, SIG_DFL);
  }
}

// Output that can no longer be written (the reader went away) does not stop the work.
TEST_F(CliUpgrade, OutputThatCannotBeWrittenDoesNotStopTheWork) {
  const std::vector<std::uint8_t> image = testing::MakeFirmwareImage(0x80000, 8);
  // The stream fails from the first phase on, as std::cout does once its pipe is closed.
  std::ostringstream closed;
  // badbit makes every write to this stream fail from the start.
  closed.setstate(std::ios::badbit);
  std::ostringstream err;
  std::istringstream in;
  // Built by hand like CliWorld::Run, but with the failing stream as the output.
  cli::Environment env{closed, err, in};
  env.world = &world.world;
  env.clock = &world.clock;
  env.journal = &world.journal;
  env.waiter = &world.waiter;
  env.pause = &world.pause;
  env.stateDirectory = world.state.path();
  env.inhibitor = &world.inhibitor;
  const int code = cli::RunCli({"upgrade", "sdb", Image(image), "--yes"}, env);
  EXPECT_EQ(code, 0) << err.str();
  EXPECT_TRUE(env.outcomeDecides);
  EXPECT_EQ(world.world.Flash(1), image);
}

// logind's inhibitor is held for exactly the flash work; without one the work goes on and
// the user is told.
TEST_F(CliUpgrade, ShutdownAndSleepAreHeldOffWhileTheFlashIsWritten) {
  // Images that keep the record the flash holds (a generated image's record says the
  // enclosure is busy, and a second upgrade would be refused).
  std::vector<std::uint8_t> image = world.world.Flash(1);
  // One bit flipped in the flash's own copy keeps its record, so later upgrades are not refused.
  image[0x12345] ^= 0x01;
  int heldDuringWork = -1;
  world.progressHook = [&](const Progress&) {
    // The held count is taken at the first progress call only, when the flash work is under way.
    if (heldDuringWork < 0) heldDuringWork = world.inhibitor.held;
  };
  ASSERT_EQ(world.Run({"upgrade", "sdb", Image(image), "--yes"}).code, 0);
  EXPECT_EQ(heldDuringWork, 1);
  // The inhibitor is released after the work, and it was taken exactly once, with a reason naming
  // the enclosure.
  EXPECT_EQ(world.inhibitor.held, 0);
  ASSERT_EQ(world.inhibitor.reasons.size(), 1u);
  EXPECT_TRUE(Contains(world.inhibitor.reasons[0], "Writing the firmware of sdb (TALVEN TR-2U, serial "));

  // The fake inhibitor now refuses. The second upgrade still succeeds and reports the refusal text
  // on the error output.
  world.inhibitor.refusal = "no system bus";
  std::vector<std::uint8_t> second = world.world.Flash(1);
  // Taken from the flash as the first upgrade left it, so this image again differs by one bit.
  second[0x12345] ^= 0x01;
  const CliRun run = world.Run({"upgrade", "sdb", Image(second), "--yes"});
  EXPECT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_TRUE(Contains(run.err, "shutdown and sleep were not held off: no system bus")) << run.out << run.err;
}

TEST_F(CliUpgrade, ReadFlashSavesACopyAndNeverWritesOverAFile) {
  const std::string file = dir / "copy.bin";
  const CliRun run = world.Run({"read-flash", "sdc", file});
  ASSERT_EQ(run.code, 0) << run.err;
  std::ifstream in(file, std::ios::binary);
  const std::vector<std::uint8_t> saved((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
  EXPECT_EQ(saved, world.world.Flash(2));
  EXPECT_TRUE(Sent(world.world, 2, sim::ControllerCommand::Kind::FlashErase).empty());
  // Reading the flash leaves the enclosure out of upgrade mode, and nothing is erased.
  EXPECT_FALSE(world.world.Flags(2).upgradeMode);

  world.world.ClearLogs();
  const CliRun again = world.Run({"read-flash", "sdc", file});
  // An existing file is refused with 5 before any FlashRead is sent.
  EXPECT_EQ(again.code, 5);
  EXPECT_TRUE(Contains(again.err, "exists; name a new file")) << again.err;
  EXPECT_TRUE(Sent(world.world, 2, sim::ControllerCommand::Kind::FlashRead).empty());
}

// Every attempt is in the history, as text and JSON, and in the journal.
TEST_F(CliUpgrade, TheHistoryShowsEveryAttempt) {
  const std::vector<std::uint8_t> good = testing::MakeFirmwareImage(0x80000, 12);
  ASSERT_EQ(world.Run({"upgrade", "sdb", Image(good), "--yes"}).code, 0);
  EXPECT_EQ(world.Run({"upgrade", "sdc", Image(good), "--yes", "--full"}).code, 1);  // its stuck bit

  const CliRun asJson = world.Run({"history", "--json"});
  ASSERT_EQ(asJson.code, 0) << asJson.err;
  const nlohmann::json history = nlohmann::json::parse(asJson.out)["history"];
  // Both attempts appear in the order they ran, the failed one included.
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0]["device"], "sdb");
  EXPECT_EQ(history[0]["outcome"], "done");
  EXPECT_EQ(history[0]["method"], "changed-sectors");
  EXPECT_EQ(history[0]["image_sha256"], Sha256Hex(good));
  EXPECT_EQ(history[1]["device"], "sdc");
  EXPECT_EQ(history[1]["method"], "full");
  EXPECT_EQ(history[1]["outcome"], "verify-failed");
  EXPECT_EQ(history[1]["erased_sectors"], 128);

  const CliRun text = world.Run({"history"});
  EXPECT_TRUE(Contains(text.out, "  full: verify-failed, 128 sectors erased")) << text.out;
  std::size_t writes = 0;
  // Journal entries are counted by their CASPIRA_EVENT field: one firmware-write entry per
  // attempt.
  for (const JournalEntry& e : world.journal.entries)
    if (testing::RecordingJournal::Field(e, "CASPIRA_EVENT") == "firmware-write") ++writes;
  EXPECT_EQ(writes, 2u);
}

}  // namespace
}  // namespace caspira
