// Granting and revoking access to one enclosure: the rule text from fixture trees of /sys,
// identification over the simulated world behind the fixture's generic nodes, the rule file
// written atomically, and udev told (a recording stand-in: udevadm never runs here).
#include "access/enclosure_access.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/linux/fake_kernel.h"
#include "platform/linux/linux_host.h"
#include "sim/sim_world.h"
#include "support/fakes.h"
#include "support/process.h"
#include "support/sim_kernel.h"

namespace caspira {
namespace {

namespace fs = std::filesystem;
namespace lb = linux_backend;
using testing::LinuxFixture;
using testing::SimKernel;
using testing::TempDir;

class RecordingUdev final : public UdevControl {
 public:
  std::vector<std::string> calls;
  std::string failReload;

  std::string ReloadRules() override {
    calls.push_back("reload");
    return failReload;
  }
  std::string Retrigger(const std::string& node, bool afresh) override {
    calls.push_back((afresh ? "trigger afresh " : "trigger ") + fs::path(node).filename().string());
    return {};
  }
  std::string DropAccessList(const std::string& node) override {
    calls.push_back("drop " + fs::path(node).filename().string());
    return {};
  }
};

std::string ReadText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> FileNames(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The "access" fixture: sda a plain SATA disk, sdb an enclosure on USB (bridge 174c:55aa),
// sdc one on SATA, sdd an enclosure whose model holds a quote and a star.
struct AccessWorld {
  AccessWorld() {
    world.AddDisk(0);
    sim::EnclosureConfig usb;
    usb.attachment = sim::Attachment::Usb;
    world.AddEnclosure(1, usb);
    world.AddEnclosure(2);
    world.AddEnclosure(3);
    options.root = LinuxFixture("access");
    options.rules = rules.path();
    options.io = kernel;
  }

  AccessResult Grant(const std::string& device) { return GrantAccess(device, options, udev); }
  AccessResult Revoke(const std::string& device) { return RevokeAccess(device, options, udev); }

  testing::FakeClock clock;
  sim::SimWorld world{clock};
  std::shared_ptr<SimKernel> kernel = std::make_shared<SimKernel>(
      world, std::map<std::string, unsigned>{{"sg0", 0}, {"sg1", 1}, {"sg2", 2}, {"sg3", 3}});
  TempDir rules;
  RecordingUdev udev;
  AccessOptions options;
};

// A copy of the "access" fixture whose USB enclosure (sdb) reports other texts.
struct EditedFixture {
  EditedFixture() {
    fs::copy(LinuxFixture("access"), dir.path(),
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
  fs::path UsbDevice() const { return dir / "sys/devices/pci0000:00/0000:00:14.0/usb2/2-1"; }
  fs::path UsbDisk() const { return UsbDevice() / "2-1:1.0/host6/target6:0:0/6:0:0:0"; }
  static void Set(const fs::path& file, const std::optional<std::string>& text) {
    fs::remove(file);
    if (text) std::ofstream(file, std::ios::binary) << *text << "\n";
  }
  TempDir dir;
};

// The USB rule marks the node of a disk whose scsi device reports the vendor and model, then
// tags a marked node whose USB device has the ids and serial: udev matches the attributes of
// one rule on one device of the path only.
const char* const kUsbRule =
    "# Written by caspira-cli grant-access for the enclosure that was sdb (model \"TALVEN TR-2 RAID\").\n"
    "# The user logged in at this computer may use its SCSI generic node.\n"
    "# Remove it with: caspira-cli revoke-access\n"
    "SUBSYSTEM==\"scsi_generic\", SUBSYSTEMS==\"scsi\", ATTRS{vendor}==\"TALVEN\", "
    "ATTRS{model}==\"TALVEN TR-2 RAID\", ENV{CASPIRA_ENCLOSURE}=\"70-caspira-usb-174c-55aa-908e4c4b\"\n"
    "SUBSYSTEM==\"scsi_generic\", ENV{CASPIRA_ENCLOSURE}==\"70-caspira-usb-174c-55aa-908e4c4b\", "
    "SUBSYSTEMS==\"usb\", ATTRS{idVendor}==\"174c\", ATTRS{idProduct}==\"55aa\", "
    "ATTRS{serial}==\"30A1B2C3D4E5\", TAG+=\"uaccess\"\n";

// The model exactly (udev ignores the attribute's trailing blanks): "TALVEN TR-2" must not
// also match sdb's "TALVEN TR-2 RAID". The world-wide name the kernel read from the controller
// (its model and serial number) narrows the rule to this enclosure among those of its model.
const char* const kSataRule =
    "# Written by caspira-cli grant-access for the enclosure that was sdc (model \"TALVEN TR-2\").\n"
    "# The user logged in at this computer may use its SCSI generic node.\n"
    "# Remove it with: caspira-cli revoke-access\n"
    "SUBSYSTEM==\"scsi_generic\", SUBSYSTEMS==\"scsi\", ATTRS{vendor}==\"ATA\", ATTRS{model}==\"TALVEN "
    "TR-2\", ATTRS{wwid}==\"t10.ATA     TALVEN TR-2                             TR2-SIM-0001\", "
    "TAG+=\"uaccess\"\n";

// The USB ids are the bridge chip's, which other USB disks may share: the serial narrows the
// rule to this enclosure.
TEST(GrantAccess, WritesTheRuleOfAUsbEnclosureByItsVendorProductIdAndSerial) {
  AccessWorld w;
  const AccessResult result = w.Grant("/dev/sg1");
  ASSERT_TRUE(result.ok) << result.message;
  EXPECT_EQ(result.ruleFile, w.rules / "70-caspira-usb-174c-55aa-908e4c4b.rules");
  EXPECT_EQ(ReadText(result.ruleFile), kUsbRule);
  EXPECT_EQ(w.udev.calls, (std::vector<std::string>{"reload", "trigger sg1"}));
  EXPECT_EQ(FileNames(w.rules.path()), (std::vector<std::string>{"70-caspira-usb-174c-55aa-908e4c4b.rules"}));
  // Identification went to that disk alone.
  for (const std::string& node : w.kernel->Opened()) EXPECT_EQ(node, "sg1");
}

TEST(GrantAccess, WritesTheRuleOfASataEnclosureByItsModel) {
  AccessWorld w;
  const AccessResult result = w.Grant("sdc");
  ASSERT_TRUE(result.ok) << result.message;
  EXPECT_EQ(result.ruleFile.filename(), "70-caspira-model-talven-tr-2-0fa0f506.rules");
  EXPECT_EQ(ReadText(result.ruleFile), kSataRule);
  struct stat st {};
  ASSERT_EQ(stat(result.ruleFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(w.udev.calls, (std::vector<std::string>{"reload", "trigger sg2"}));
  EXPECT_NE(result.message.find("/dev/sg2"), std::string::npos) << result.message;
}

TEST(GrantAccess, RefusesWhatIsNoIdentifiedEnclosure) {
  EditedFixture otherModel;
  EditedFixture::Set(
      otherModel.dir / "sys/devices/pci0000:00/0000:00:17.0/ata2/host1/target1:0:0/1:0:0:0/model",
      "OTHERCO RAID");
  struct Case {
    const char* what;
    std::string device;
    std::function<void(AccessWorld&)> setup;
    const char* expected;  // in the message
  };
  const std::vector<Case> cases = {
      {"a plain disk", "sda", {}, "is not an enclosure Caspira recognises"},
      {"a plain disk holding a copy of an enclosure's sectors", "sda",
       [](AccessWorld& w) { w.world.CloneData(0, 2); },
       "sda (/dev/sg0) is not an enclosure: its LBA 58 looks like an enclosure's information sector, but no "
       "controller answered for it"},
      {"a SATA disk whose model is not an enclosure's", "sdc",
       [&otherModel](AccessWorld& w) { w.options.root = otherModel.dir.path(); },
       "it reports the model \"OTHERCO RAID\", which is not an enclosure's"},
      {"an enclosure whose node cannot be opened", "sg1",
       [](AccessWorld& w) { w.kernel->FailOpen("sg1", -EACCES); },
       "pkexec caspira-cli grant-access /dev/sg1"},
      {"an enclosure unplugged since sysfs listed it", "sdc", [](AccessWorld& w) { w.world.Unplug(2); },
       "cannot be identified"},
      {"an unknown name", "sdq", {}, "There is no disk named \"sdq\""},
      {"a partition", "/dev/sdb1", {}, "There is no disk named"},
      {"a path outside /dev", "../sdb", {}, "There is no disk named"},
      {"the eleventh disk", "sdk", [](AccessWorld& w) { w.options.root = LinuxFixture("many"); },
       "is not among the first 10 disks"},
      {"a disk without a generic node", "sdb", [](AccessWorld& w) { w.options.root = LinuxFixture("nosg"); },
       "has no SCSI generic node"},
      {"an enclosure whose model udev would read as a pattern",
       "sdd",
       {},
       "Nothing identifies sdd to udev safely"},
  };
  for (const Case& c : cases) {
    AccessWorld w;
    if (c.setup) c.setup(w);
    const AccessResult result = w.Grant(c.device);
    EXPECT_FALSE(result.ok) << c.what;
    EXPECT_NE(result.message.find(c.expected), std::string::npos) << c.what << ": " << result.message;
    EXPECT_TRUE(FileNames(w.rules.path()).empty()) << c.what;
    EXPECT_TRUE(w.udev.calls.empty()) << c.what;
  }
}

// An enclosure another Caspira program holds (a firmware upgrade: flock on its generic node)
// is not probed, and the refusal says why rather than that it cannot be opened.
TEST(GrantAccess, WaitsForNoOtherProgramsUpgrade) {
  EditedFixture fixture;
  fs::create_directories(fixture.dir / "dev");
  std::ofstream(fixture.dir / "dev/sg2") << "";
  AccessWorld w;
  w.options.root = fixture.dir.path();
  LinuxHost other({fixture.dir.path(), w.kernel, [](const std::string&) {}});
  const auto upgrading = other.LockPhysicalDrive(2, DriveLockMode::Exclusive);
  ASSERT_NE(upgrading, nullptr);
  w.world.ClearLogs();
  const AccessResult result = w.Grant("sdc");
  EXPECT_FALSE(result.ok);
  EXPECT_NE(result.message.find("Another Caspira program is working on this device"), std::string::npos)
      << result.message;
  EXPECT_TRUE(FileNames(w.rules.path()).empty());
  for (const sim::RawRequest& request : w.world.RawLog(2))
    EXPECT_EQ(request.kind, sim::RawRequest::Kind::Open) << "probed";
}

TEST(GrantAccess, WithoutADeviceGrantsEveryRecognisedEnclosure) {
  AccessWorld w;
  const AccessResult result = w.Grant("");
  ASSERT_TRUE(result.ok) << result.message;
  EXPECT_EQ(FileNames(w.rules.path()),
            (std::vector<std::string>{"70-caspira-model-talven-tr-2-0fa0f506.rules",
                                      "70-caspira-usb-174c-55aa-908e4c4b.rules"}));
  EXPECT_EQ(w.udev.calls, (std::vector<std::string>{"reload", "trigger sg1", "trigger sg2"}));
  // The plain disk is passed over without a word; the enclosure nothing safe identifies is named.
  EXPECT_EQ(result.message.find("sda"), std::string::npos) << result.message;
  EXPECT_NE(result.message.find("Nothing identifies sdd to udev safely"), std::string::npos)
      << result.message;

  AccessWorld plain;
  plain.world.RemoveDrive(1);
  plain.world.RemoveDrive(2);
  plain.world.RemoveDrive(3);
  const AccessResult none = plain.Grant("");
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.message.rfind("No enclosure was found among the disks", 0), 0u) << none.message;
  EXPECT_TRUE(FileNames(plain.rules.path()).empty());
  EXPECT_TRUE(plain.udev.calls.empty());
}

TEST(GrantAccess, SaysSoWhenUdevCannotApplyTheRule) {
  AccessWorld w;
  w.udev.failReload = "udevadm control --reload exited with 1";
  const AccessResult result = w.Grant("sdb");
  EXPECT_FALSE(result.ok);
  EXPECT_NE(result.message.find("could not apply it (udevadm control --reload exited with 1)"),
            std::string::npos)
      << result.message;
  EXPECT_TRUE(fs::exists(result.ruleFile)) << "the rule is in place for the next plug-in";
}

TEST(RevokeAccess, RemovesTheRuleAndTheAccessItGave) {
  AccessWorld w;
  ASSERT_TRUE(w.Grant("sdb").ok);
  ASSERT_TRUE(w.Grant("sdc").ok);
  std::ofstream(w.rules / "99-other.rules") << "# not ours\n";
  w.udev.calls.clear();

  AccessResult result = w.Revoke("sg1");
  EXPECT_TRUE(result.ok) << result.message;
  EXPECT_EQ(result.ruleFile, w.rules / "70-caspira-usb-174c-55aa-908e4c4b.rules");
  EXPECT_EQ(w.udev.calls, (std::vector<std::string>{"reload", "trigger afresh sg1", "drop sg1"}));
  EXPECT_EQ(FileNames(w.rules.path()).size(), 2u);

  // Without a device: every rule of ours, whatever disk is plugged in; other rules stay.
  w.udev.calls.clear();
  std::ofstream(w.rules / "70-caspira-usb-0000-0001.rules") << "# an enclosure not plugged in\n";
  result = w.Revoke("");
  EXPECT_TRUE(result.ok) << result.message;
  EXPECT_EQ(FileNames(w.rules.path()), (std::vector<std::string>{"99-other.rules"}));
  EXPECT_EQ(w.udev.calls, (std::vector<std::string>{"reload", "trigger afresh sg2", "drop sg2"}));

  // Nothing left to remove is no failure, and udev is left alone.
  w.udev.calls.clear();
  result = w.Revoke("");
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.message, "There was no rule of Caspira's to remove.");
  EXPECT_TRUE(w.udev.calls.empty());
  EXPECT_FALSE(w.Revoke("sdq").ok);
}

TEST(UdevText, OnlyPlainPrintableTextStandsInARule) {
  for (const char* plain : {"TALVEN TR-2 RAID", "ST1000DM003-1ER1", "A", "x_y.z/1+2(3)"})
    EXPECT_TRUE(IsPlainUdevText(plain)) << plain;
  for (const char* unsafe : {"", "TR\"2", "TR\\2", "TR*", "TR?", "TR[12]", "A|B", "$kernel", "%k", "TR\t2",
                             "TR\x7f", "TR\xc3\xa9"})
    EXPECT_FALSE(IsPlainUdevText(unsafe)) << unsafe;
}

TEST(UdevText, RuleFileNamesAreSafeAndTellEnclosuresApart) {
  const auto usb = [](std::string serial, std::string model) {
    return UdevMatch{.kind = UdevMatch::Kind::Usb,
                     .vendorId = "174c",
                     .productId = "55aa",
                     .serial = std::move(serial),
                     .vendor = "TALVEN",
                     .model = std::move(model),
                     .wwid = {}};
  };
  const auto byModel = [](std::string vendor, std::string model) {
    return UdevMatch{.kind = UdevMatch::Kind::Model,
                     .vendorId = {},
                     .productId = {},
                     .serial = {},
                     .vendor = std::move(vendor),
                     .model = std::move(model),
                     .wwid = {}};
  };
  EXPECT_NE(UdevRuleFileName(usb("A1", "M")), UdevRuleFileName(usb("A2", "M")))
      << "two enclosures on the same bridge chip get files of their own";
  EXPECT_NE(UdevRuleFileName(usb("", "TR-2 RAID")), UdevRuleFileName(usb("", "TR-2 JBOD")))
      << "so do two models without serial numbers behind the same chip";
  EXPECT_EQ(UdevRuleFileName(usb("A1", "M")).rfind("70-caspira-usb-174c-55aa-", 0), 0u);
  const std::string a = UdevRuleFileName(byModel("ATA", "TALVEN TR-2/RAID"));
  const std::string b = UdevRuleFileName(byModel("ATA", "TALVEN TR-2 RAID"));
  EXPECT_NE(a, b) << "models that differ only in punctuation get files of their own";
  EXPECT_NE(b, UdevRuleFileName(byModel("OTHER", "TALVEN TR-2 RAID")));
  EXPECT_EQ(a.rfind("70-caspira-model-talven-tr-2-raid-", 0), 0u) << a;
  for (const std::string& name : {a, b, UdevRuleFileName(byModel("", "../../etc/x"))})
    EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-."), std::string::npos) << name;
}

// The USB ids are the bridge chip's, and so may be the serial number (bridges report constant
// ones): a rule by them would give the user every disk behind such a chip. The disk's model
// must narrow it; the serial narrows it further where it is plain.
TEST(GrantAccess, AUsbRuleIsNeverTheBridgeChipsIdsAlone) {
  const struct {
    const char* what;
    std::optional<std::string> serial;
    std::optional<std::string> model;
    std::vector<std::string> inRule;     // empty: refused
    std::vector<std::string> notInRule;  // nor in the message of a refusal
  } cases[] = {
      {"a serial and a model",
       "30A1B2C3D4E5",
       "TALVEN TR-2 RAID",
       {"ATTRS{model}==\"TALVEN TR-2 RAID\", ENV{CASPIRA_ENCLOSURE}=", "ATTRS{serial}==\"30A1B2C3D4E5\""},
       {}},
      {"no serial",
       std::nullopt,
       "TALVEN TR-2 RAID",
       {"ATTRS{vendor}==\"TALVEN\", ATTRS{model}==\"TALVEN TR-2 RAID\", ENV{CASPIRA_ENCLOSURE}=",
        "ATTRS{idProduct}==\"55aa\", TAG+=\"uaccess\""},
       {"serial"}},
      {"a serial that would be a pattern",
       "30A1*",
       "TALVEN TR-2 RAID",
       {"ATTRS{model}==\"TALVEN TR-2 RAID\", ENV{CASPIRA_ENCLOSURE}="},
       {"ATTRS{serial}", "30A1"}},
      {"a serial but a model that would be a pattern", "30A1B2C3D4E5", "TALVEN TR-2*", {}, {}},
      {"a serial but no model", "30A1B2C3D4E5", std::nullopt, {}, {}},
      {"neither", std::nullopt, "TALVEN \"TR-2\"", {}, {}},
      {"an unusable serial and no model", "30A1\"", std::nullopt, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EditedFixture fixture;
    EditedFixture::Set(fixture.UsbDevice() / "serial", c.serial);
    EditedFixture::Set(fixture.UsbDisk() / "model", c.model);
    AccessWorld w;
    w.options.root = fixture.dir.path();
    const AccessResult result = w.Grant("sdb");
    if (c.inRule.empty()) {
      EXPECT_FALSE(result.ok);
      EXPECT_NE(result.message.find("its USB ids and serial number are the bridge chip's"), std::string::npos)
          << result.message;
      EXPECT_TRUE(FileNames(w.rules.path()).empty());
      continue;
    }
    ASSERT_TRUE(result.ok) << result.message;
    const std::string rule = ReadText(result.ruleFile);
    for (const std::string& part : c.inRule)
      EXPECT_NE(rule.find(part), std::string::npos) << part << "\n" << rule;
    for (const std::string& part : c.notInRule)
      EXPECT_EQ(rule.find(part), std::string::npos) << part << "\n" << rule;
    // Whatever it holds, the rule is recognised again for revoking.
    EXPECT_TRUE(w.Revoke("sdb").ok);
    EXPECT_TRUE(FileNames(w.rules.path()).empty());
  }
}

TEST(WriteFileAtomically, ReplacesTheWholeFileWithTheGivenModeOrLeavesItAlone) {
  TempDir temp;
  const fs::path dir = temp.path();
  const fs::path file = dir / "70-caspira-x.rules";
  std::ofstream(file) << "old";
  const mode_t old = umask(077);  // a strict umask must not narrow the mode
  std::string error;
  EXPECT_TRUE(WriteFileAtomically(file, "new text\n", 0644, error)) << error;
  umask(old);
  EXPECT_EQ(ReadText(file), "new text\n");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(FileNames(dir), (std::vector<std::string>{"70-caspira-x.rules"})) << "no temporary file left";

  // A leftover temporary file from an interrupted write does not stop the next one.
  std::ofstream(dir / ".70-caspira-x.rules.tmp") << "half";
  EXPECT_TRUE(WriteFileAtomically(file, "again\n", 0644, error)) << error;
  EXPECT_EQ(ReadText(file), "again\n");
  EXPECT_EQ(FileNames(dir).size(), 1u);

  // A rename that cannot happen (a directory at the name) leaves everything as it was.
  fs::create_directory(dir / "busy");
  std::ofstream(dir / "busy" / "inside") << "x";
  EXPECT_FALSE(WriteFileAtomically(dir / "busy", "y", 0644, error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(ReadText(dir / "busy" / "inside"), "x");
  EXPECT_FALSE(fs::exists(dir / ".busy.tmp"));
  // A directory that is not there.
  EXPECT_FALSE(WriteFileAtomically(dir / "missing" / "f", "y", 0644, error));
}

}  // namespace
}  // namespace caspira
