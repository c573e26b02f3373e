#include "access/enclosure_access.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <system_error>
#include <thread>
#include <vector>

#include "controller/enclosure_commands.h"
#include "device/device_slot.h"
#include "device/discovery.h"
#include "device/enclosure_report.h"
#include "platform/linux/linux_host.h"

extern char** environ;

namespace caspira {
namespace fs = std::filesystem;
namespace lb = linux_backend;
namespace {

constexpr std::string_view kRulePrefix = "70-caspira-";
constexpr std::string_view kRuleSuffix = ".rules";

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A USB id as sysfs writes it ("0bda"), lower-cased; nothing for anything else.
std::optional<std::string> UsbId(const std::optional<std::string>& text) {
  if (!text || text->size() != 4 || !std::all_of(text->begin(), text->end(), IsHexDigit)) return std::nullopt;
  std::string id = *text;
  std::transform(id.begin(), id.end(), id.begin(),
                 [](char c) { return c >= 'A' && c <= 'F' ? char(c - 'A' + 'a') : c; });
  return id;
}

std::string ErrnoText(int error) {
  return std::generic_category().message(error);
}

// The disk `device` names, with its position among the SCSI disks.
struct FoundDisk {
  lb::ScsiDisk disk;
  unsigned number = 0;
};

std::optional<FoundDisk> FindDisk(const lb::SysfsView& view, std::string name) {
  if (name.rfind("/dev/", 0) == 0) name.erase(0, 5);
  if (name.empty()) return std::nullopt;
  std::vector<lb::ScsiDisk> disks = view.ScsiDisks();
  for (std::size_t i = 0; i < disks.size(); ++i) {
    if (disks[i].name == name || (disks[i].sg && *disks[i].sg == name))
      return FoundDisk{std::move(disks[i]), static_cast<unsigned>(i)};
  }
  return std::nullopt;
}

// The user-facing name of a node: "/dev/sg1" whatever root the view reads below.
std::string NodeName(const lb::ScsiDisk& disk) {
  return "/dev/" + disk.node.path.filename().string();
}

// A host that shows identification one physical drive only, so that granting access to one
// enclosure sends nothing to any other disk.
class OneDrive final : public DeviceHost {
 public:
  OneDrive(DeviceHost& host, unsigned number) : host_(host), number_(number) {}
  std::unique_ptr<BlockDevice> OpenPhysicalDrive(unsigned number) override {
    return number == number_ ? host_.OpenPhysicalDrive(number) : nullptr;
  }
  std::unique_ptr<BlockDevice> OpenVolume(const std::string&) override { return nullptr; }
  std::vector<std::string> ListVolumes() override { return {}; }
  VolumeInfo QueryVolume(const std::string&) override { return {}; }
  DeviceChangeSource* DeviceChanges() override { return nullptr; }
  DeviceIdentity DescribePhysicalDrive(unsigned number) override {
    return number == number_ ? host_.DescribePhysicalDrive(number) : DeviceIdentity{};
  }
  void SetEnclosures(const std::vector<DeviceIdentity>& recognised,
                     const std::vector<DeviceIdentity>& kept) override {
    host_.SetEnclosures(recognised, kept);
  }
  std::unique_ptr<DriveLock> LockPhysicalDrive(unsigned number, DriveLockMode mode) override {
    return host_.LockPhysicalDrive(number, mode);
  }

 private:
  DeviceHost& host_;
  unsigned number_;
};

enum class Probe : std::uint8_t {
  Enclosure,
  NotEnclosure,
  Unconfirmed,
  CannotOpen,
  OpenRefused,
  Changed,
  InUse
};

// Opens the disk and runs identification on it alone. The identity of what was opened must
// be the disk sysfs named, so a disk that took over the number meanwhile gets no rule.
Probe ProbeDisk(const AccessOptions& options, const FoundDisk& found, int& openError) {
  // The open is checked through the kernel interface directly: it tells why it failed.
  const std::shared_ptr<lb::KernelIo> io = options.io ? options.io : lb::SystemKernelIo();
  const int fd = io->Open(found.disk.node, true);
  if (fd < 0) {
    openError = -fd;
    return fd == -EACCES || fd == -EPERM ? Probe::OpenRefused : Probe::CannotOpen;
  }
  io->Close(fd);

  LinuxHost host({options.root, io, [](const std::string&) {}});
  OneDrive only(host, found.number);
  ProbedDrives probed(Transport{only});
  DetectionInput input;
  DetectionResult result;
  const std::int32_t count = IdentifyDevices(probed.transport(), input, result);
  if (std::find(result.inUseDisks.begin(), result.inUseDisks.end(), found.number) != result.inUseDisks.end())
    return Probe::InUse;
  const DeviceIdentity opened = probed.OpenedAs(found.number);
  if (!opened.Known()) return Probe::CannotOpen;
  if (opened != found.disk.identity) return Probe::Changed;
  for (std::int32_t i = 0; i < count && i < kMaxDeviceSlots; ++i)
    if (SlotDisk(result.tables.deviceSlots[static_cast<std::size_t>(i)]) == found.number)
      return Probe::Enclosure;
  if (std::find(result.unconfirmedDisks.begin(), result.unconfirmedDisks.end(), found.number) !=
      result.unconfirmedDisks.end())
    return Probe::Unconfirmed;
  return Probe::NotEnclosure;
}

AccessResult Refused(std::string message) {
  return {false, std::move(message), {}};
}

// 32-bit FNV-1a, as eight hexadecimal digits: tells apart models whose file names would
// otherwise be the same.
std::string Fnv1a(std::string_view text) {
  std::uint32_t hash = 2166136261u;
  for (char c : text) {
    hash ^= static_cast<std::uint8_t>(c);
    hash *= 16777619u;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(8, '0');
  for (int i = 7; i >= 0; --i, hash >>= 4) out[static_cast<std::size_t>(i)] = kHex[hash & 0xF];
  return out;
}

bool IsRuleFileName(const std::string& name) {
  return name.size() > kRulePrefix.size() + kRuleSuffix.size() && name.rfind(kRulePrefix, 0) == 0 &&
         name.compare(name.size() - kRuleSuffix.size(), kRuleSuffix.size(), kRuleSuffix) == 0;
}

// Tells udev about a rule file that was written or removed, and has it apply the rules to
// the enclosure's node again. udev adds access entries for a tagged node but never takes them
// away, so revoking drops the node's access list itself, after udev has processed the node.
// And udev 252 keeps every tag a device ever had in its database, and a change event after
// the rule was gone has been seen to match TAG=="uaccess" against them and give the access
// back (the real-kernel rig showed it). Revoking therefore has udev process the node as
// removed and added again, which starts its record afresh, with no tags. Dropping the list also drops entries
// another rule might give the node; for an enclosure's generic node there are none.
std::string ApplyToNode(UdevControl& udev, const std::string& node, bool revoking) {
  if (std::string error = udev.Retrigger(node, revoking); !error.empty() || !revoking) return error;
  return udev.DropAccessList(node);
}

// Runs `argv` (argv[0] an absolute path) without a shell and waits for it, at most `limit`:
// a udevadm that waits for a udev daemon that never answers must not hold the grant (and
// the administrator's terminal) for ever. An empty text when it exited with 0.
std::string RunCommand(const std::vector<std::string>& argv, std::chrono::seconds limit) {
  std::string command;
  for (const std::string& a : argv) command += (command.empty() ? "" : " ") + a;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (const int error = posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ); error != 0)
    return argv[0] + ": " + ErrnoText(error);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return command + ": " + ErrnoText(errno);
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return command + " did not end within " + std::to_string(limit.count()) + " s";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) return command + " exited with " + std::to_string(WEXITSTATUS(status));
  return command + " ended by signal " + std::to_string(WTERMSIG(status));
}

constexpr std::chrono::seconds kUdevadmLimit{60};

class SystemUdev final : public UdevControl {
 public:
  std::string ReloadRules() override {
    const std::string udevadm = Udevadm();
    if (udevadm.empty()) return "udevadm was not found";
    return RunCommand({udevadm, "control", "--reload"}, kUdevadmLimit);
  }
  std::string Retrigger(const std::string& node, bool afresh) override {
    const std::string udevadm = Udevadm();
    if (udevadm.empty()) return "udevadm was not found";
    // A change event applies the rules again without announcing a new device to every
    // program that watches for added ones; only a revoke, which must clear what udev
    // remembers, sends remove and add. The events are synthetic: the kernel's node stays.
    // Settling returns once udev has handled each, so the access is as it should be when the
    // command ends; it has a limit of its own (trigger --settle has none and waits for ever
    // when no udev daemon answers).
    const std::vector<std::string> actions =
        afresh ? std::vector<std::string>{"remove", "add"} : std::vector<std::string>{"change"};
    for (const std::string& action : actions) {
      if (std::string error =
              RunCommand({udevadm, "trigger", "--action=" + action, "--name-match=" + node}, kUdevadmLimit);
          !error.empty())
        return error;
      if (std::string error = RunCommand({udevadm, "settle", "--timeout=30"}, kUdevadmLimit); !error.empty())
        return error;
    }
    return {};
  }
  std::string DropAccessList(const std::string& node) override {
    if (removexattr(node.c_str(), "system.posix_acl_access") == 0 || errno == ENODATA || errno == ENOENT)
      return {};
    return node + ": " + ErrnoText(errno);
  }

 private:
  // A fixed place: under pkexec PATH is not the user's, and a shell is never involved.
  static std::string Udevadm() {
    for (const char* path : {"/usr/bin/udevadm", "/bin/udevadm", "/usr/sbin/udevadm", "/sbin/udevadm"})
      if (access(path, X_OK) == 0) return path;
    return {};
  }
};

}  // namespace

bool IsPlainUdevText(std::string_view text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    if (c < 0x20 || c > 0x7E) return false;
    return std::string_view("\"\\*?[]|$%").find(c) == std::string_view::npos;
  });
}

namespace {

// An attribute as udev compares it: the value without its trailing blanks (and newline), but
// with any leading ones, which udev keeps.
std::optional<std::string> ReadMatchAttribute(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(4096, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t')) text.pop_back();
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

std::variant<UdevMatch, std::string> ReadUdevMatch(const lb::ScsiDisk& disk) {
  if (disk.identity.devicePath.empty()) return std::string("its device in sysfs cannot be found");
  const fs::path device = disk.identity.devicePath;
  const std::optional<std::string> model = ReadMatchAttribute(device / "model");
  const std::optional<std::string> vendor = ReadMatchAttribute(device / "vendor");
  const bool plainModel = model && IsPlainUdevText(*model);
  // A vendor that is there must stand in the rule as it is: leaving it out would widen it.
  if (vendor && !IsPlainUdevText(*vendor))
    return std::string(
        "its vendor holds characters that a udev rule would read as a pattern or could not hold");
  UdevMatch match;
  match.vendor = vendor.value_or("");
  // The nearest ancestor with a vendor and product id is the USB device the disk hangs off.
  for (fs::path at = device.parent_path(); at.has_relative_path() && at.filename() != "sys";
       at = at.parent_path()) {
    const auto vendorId = lb::ReadAttribute(at / "idVendor");
    const auto productId = lb::ReadAttribute(at / "idProduct");
    if (!vendorId && !productId) continue;
    const auto usbVendor = UsbId(vendorId), usbProduct = UsbId(productId);
    if (!usbVendor || !usbProduct)
      return "its USB device (" + at.filename().string() + ") reports no readable vendor and product id";
    // The USB ids are the bridge chip's, and bridges report serial numbers that many of them
    // share: without the disk's own model, the rule would reach every disk behind such a chip.
    if (!plainModel)
      return std::string(
          "it reports no model that a udev rule could hold, and its USB ids and serial number are the bridge "
          "chip's, which other disks share");
    match.kind = UdevMatch::Kind::Usb;
    match.vendorId = *usbVendor;
    match.productId = *usbProduct;
    match.model = *model;
    if (const auto serial = ReadMatchAttribute(at / "serial"); serial && IsPlainUdevText(*serial))
      match.serial = *serial;
    return match;
  }
  if (!model) return std::string("it reports no model");
  if (!plainModel)
    return std::string(
        "its model holds characters that a udev rule would read as a pattern or could not hold");
  // On SATA the kernel's model is the controller's own IDENTIFY: a disk reporting another is
  // not the enclosure identification spoke to.
  if (model->rfind(kModelPrefix, 0) != 0)
    return "it reports the model \"" + *model + "\", which is not an enclosure's";
  match.model = *model;
  // What tells this controller from others of its model: the world-wide name the kernel reads
  // from it (on SATA it holds the model and serial number), where the kernel shows one.
  if (const auto wwid = ReadMatchAttribute(device / "wwid"); wwid && IsPlainUdevText(*wwid))
    match.wwid = *wwid;
  return match;
}

std::string UdevRuleFileName(const UdevMatch& match) {
  const std::string hash = Fnv1a(match.serial + '\n' + match.vendor + '\n' + match.model +
                                 (match.wwid.empty() ? std::string() : '\n' + match.wwid));
  if (match.kind == UdevMatch::Kind::Usb)
    return std::string(kRulePrefix) + "usb-" + match.vendorId + "-" + match.productId + "-" + hash +
           std::string(kRuleSuffix);
  std::string slug;
  for (char c : match.model) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    const char lower = c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
    if (keep || lower != c) {
      slug += lower;
    } else if (!slug.empty() && slug.back() != '-') {
      slug += '-';
    }
  }
  if (slug.size() > 40) slug.resize(40);
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  return std::string(kRulePrefix) + "model-" + (slug.empty() ? "" : slug + "-") + hash +
         std::string(kRuleSuffix);
}

std::string UdevRuleText(const UdevMatch& match, const std::string& diskName) {
  std::string text = "# Written by caspira-cli grant-access for the enclosure that was " + diskName;
  if (!match.model.empty()) text += " (model \"" + match.model + "\")";
  text += ".\n# The user logged in at this computer may use its SCSI generic node.\n";
  text += "# Remove it with: caspira-cli revoke-access\n";
  // The disk's own vendor and model, on its scsi device.
  std::string scsi = "SUBSYSTEMS==\"scsi\", ";
  if (!match.vendor.empty()) scsi += "ATTRS{vendor}==\"" + match.vendor + "\", ";
  scsi += "ATTRS{model}==\"" + match.model + "\", ";
  if (!match.wwid.empty()) scsi += "ATTRS{wwid}==\"" + match.wwid + "\", ";
  if (match.kind == UdevMatch::Kind::Model)
    return text + "SUBSYSTEM==\"scsi_generic\", " + scsi + "TAG+=\"uaccess\"\n";

  std::string usb = "SUBSYSTEMS==\"usb\", ATTRS{idVendor}==\"" + match.vendorId + "\", ATTRS{idProduct}==\"" +
                    match.productId + "\", ";
  if (!match.serial.empty()) usb += "ATTRS{serial}==\"" + match.serial + "\", ";
  // The mark names this file, so that no other rule's mark can stand in for it.
  std::string mark = UdevRuleFileName(match);
  mark.resize(mark.size() - kRuleSuffix.size());
  return text + "SUBSYSTEM==\"scsi_generic\", " + scsi + "ENV{CASPIRA_ENCLOSURE}=\"" + mark + "\"\n" +
         "SUBSYSTEM==\"scsi_generic\", ENV{CASPIRA_ENCLOSURE}==\"" + mark + "\", " + usb +
         "TAG+=\"uaccess\"\n";
}

bool WriteFileAtomically(const fs::path& file, std::string_view bytes, mode_t mode, std::string& error) {
  const fs::path temporary = file.parent_path() / ("." + file.filename().string() + ".tmp");
  ::unlink(temporary.c_str());  // a leftover of an interrupted write
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) {
    error = temporary.string() + ": " + ErrnoText(errno);
    return false;
  }
  const auto fail = [&](const std::string& what) {
    error = what + ": " + ErrnoText(errno);
    ::close(fd);
    ::unlink(temporary.c_str());
    return false;
  };
  // The creation mode passes through the umask; the file's mode must not depend on it.
  if (::fchmod(fd, mode) != 0) return fail(temporary.string());
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(temporary.string());
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(temporary.string());
  if (::close(fd) != 0) {
    error = temporary.string() + ": " + ErrnoText(errno);
    ::unlink(temporary.c_str());
    return false;
  }
  if (::rename(temporary.c_str(), file.c_str()) != 0) {
    error = file.string() + ": " + ErrnoText(errno);
    ::unlink(temporary.c_str());
    return false;
  }
  // The rename itself is on the storage device only once the directory is.
  const int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

std::unique_ptr<UdevControl> SystemUdevControl() {
  return std::make_unique<SystemUdev>();
}

namespace {

// A rule to write for one disk, or why that disk gets none.
struct PlannedRule {
  lb::ScsiDisk disk;
  UdevMatch match;
};

std::variant<PlannedRule, std::string> PlanRule(const AccessOptions& options, const FoundDisk& found) {
  const lb::ScsiDisk& disk = found.disk;
  const std::string node = NodeName(disk);
  if (found.number >= kMaxPhysicalDrives)
    return disk.name + " is not among the first " + std::to_string(kMaxPhysicalDrives) +
           " disks, and Caspira looks at no others.";
  if (!disk.sg)
    return disk.name +
           " has no SCSI generic node, which Caspira talks to an enclosure through. Load the sg module "
           "(modprobe sg) and try again.";

  int openError = 0;
  switch (ProbeDisk(options, found, openError)) {
    case Probe::Enclosure: break;
    case Probe::OpenRefused:
      return "Cannot open " + node + " (" + ErrnoText(openError) +
             "): granting access needs administrator rights (run: " + GrantAccessCommand(node) + ").";
    case Probe::CannotOpen:
      return "Cannot open " + node + (openError != 0 ? " (" + ErrnoText(openError) + ")" : std::string()) +
             ", so it cannot be identified as an enclosure.";
    case Probe::Changed:
      return disk.name + " changed while it was identified (a disk was plugged in or out).";
    case Probe::InUse: return disk.name + " (" + node + "): " + kDeviceInUse;
    case Probe::NotEnclosure:
      return disk.name + " (" + node +
             ") is not an enclosure Caspira recognises: access to a plain disk would let its data be read "
             "and "
             "overwritten.";
    case Probe::Unconfirmed:
      return disk.name + " (" + node + ") is not an enclosure: " + kUnconfirmedEnclosureText +
             ". Access to a plain disk would let its data be read and overwritten.";
  }

  auto match = ReadUdevMatch(disk);
  if (const auto* why = std::get_if<std::string>(&match))
    return "Nothing identifies " + disk.name + " to udev safely: " + *why + ".";
  return PlannedRule{disk, std::get<UdevMatch>(std::move(match))};
}

}  // namespace

AccessResult GrantAccess(const std::string& device, const AccessOptions& options, UdevControl& udev) {
  const lb::SysfsView view(options.root);
  std::vector<PlannedRule> planned;
  std::string skipped;  // with every disk: why a disk that might have been one got no rule
  if (!device.empty()) {
    const std::optional<FoundDisk> found = FindDisk(view, device);
    if (!found)
      return Refused("There is no disk named \"" + device +
                     "\". Name a disk as caspira-cli list shows it (sdb or /dev/sg1).");
    auto plan = PlanRule(options, *found);
    if (auto* why = std::get_if<std::string>(&plan)) return Refused(*why + " No access was granted.");
    planned.push_back(std::get<PlannedRule>(std::move(plan)));
  } else {
    std::vector<lb::ScsiDisk> disks = view.ScsiDisks();
    for (std::size_t i = 0; i < disks.size() && i < kMaxPhysicalDrives; ++i) {
      auto plan = PlanRule(options, FoundDisk{disks[i], static_cast<unsigned>(i)});
      if (auto* rule = std::get_if<PlannedRule>(&plan)) {
        planned.push_back(std::move(*rule));
      } else if (disks[i].sg &&
                 std::get<std::string>(plan).find("is not an enclosure") == std::string::npos) {
        skipped += " " + std::get<std::string>(plan);
      }
    }
    if (planned.empty())
      return Refused("No enclosure was found among the disks, so no access was granted." + skipped);
  }

  AccessResult result;
  std::string written;
  for (const PlannedRule& rule : planned) {
    const fs::path file = options.rules / UdevRuleFileName(rule.match);
    std::string error;
    if (!WriteFileAtomically(file, UdevRuleText(rule.match, rule.disk.name), 0644, error))
      return Refused("Cannot write the udev rule: " + error + "." +
                     (written.empty() ? " No access was granted." : ""));
    result.ruleFile = file;
    written += (written.empty() ? "" : ", ") + file.string();
  }
  std::string udevError = udev.ReloadRules();
  for (const PlannedRule& rule : planned) {
    if (!udevError.empty()) break;
    udevError = ApplyToNode(udev, rule.disk.node.path.string(), false);
  }
  if (!udevError.empty()) {
    result.message = "The rule " + written + " is written, but udev could not apply it (" + udevError +
                     "). Unplug the enclosure and plug it in again, or restart the computer.";
    return result;
  }
  std::string enclosures;
  for (const PlannedRule& rule : planned)
    enclosures += (enclosures.empty() ? "" : ", ") + rule.disk.name + " (" + NodeName(rule.disk) + ")";
  result.ok = true;
  result.message = "The user logged in at this computer may now use the enclosure" +
                   std::string(planned.size() > 1 ? "s " : " ") + enclosures + ". Rule: " + written +
                   ". Take it back with: pkexec caspira-cli revoke-access" +
                   (device.empty() ? "" : " " + device) + skipped;
  return result;
}

AccessResult RevokeAccess(const std::string& device, const AccessOptions& options, UdevControl& udev) {
  const lb::SysfsView view(options.root);
  std::vector<std::string> names;  // rule files to remove
  if (!device.empty()) {
    const std::optional<FoundDisk> found = FindDisk(view, device);
    if (!found)
      return Refused("There is no disk named \"" + device +
                     "\". To remove every rule Caspira wrote, run: pkexec caspira-cli revoke-access");
    const auto match = ReadUdevMatch(found->disk);
    if (const auto* why = std::get_if<std::string>(&match))
      return Refused("Nothing identifies " + found->disk.name + " to udev: " + *why +
                     ". To remove every rule Caspira wrote, run: pkexec caspira-cli revoke-access");
    names.push_back(UdevRuleFileName(std::get<UdevMatch>(match)));
  } else {
    std::error_code ec;
    for (fs::directory_iterator it(options.rules, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (IsRuleFileName(name)) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
  }

  std::vector<std::string> removed;
  std::string failures;
  for (const std::string& name : names) {
    const fs::path file = options.rules / name;
    if (::unlink(file.c_str()) == 0) {
      removed.push_back(name);
    } else if (errno != ENOENT) {
      failures += (failures.empty() ? "" : "; ") + file.string() + ": " + ErrnoText(errno);
    }
  }

  AccessResult result;
  if (removed.size() == 1) result.ruleFile = options.rules / removed.front();
  std::string udevError;
  if (!removed.empty()) {
    udevError = udev.ReloadRules();
    // Every present disk whose rule went away loses the access it gave.
    for (const lb::ScsiDisk& disk : view.ScsiDisks()) {
      if (!udevError.empty()) break;
      if (!disk.sg) continue;
      const auto match = ReadUdevMatch(disk);
      const auto* m = std::get_if<UdevMatch>(&match);
      if (m == nullptr || std::find(removed.begin(), removed.end(), UdevRuleFileName(*m)) == removed.end())
        continue;
      udevError = ApplyToNode(udev, disk.node.path.string(), true);
    }
  }

  std::string message;
  if (removed.empty()) {
    message = device.empty() ? "There was no rule of Caspira's to remove."
                             : "There was no rule for " + device + ".";
  } else {
    message = "Removed ";
    for (std::size_t i = 0; i < removed.size(); ++i)
      message += (i ? ", " : "") + (options.rules / removed[i]).string();
    message += ".";
  }
  if (!failures.empty()) message += " Could not remove: " + failures + ".";
  if (!udevError.empty())
    message += " udev could not apply the change (" + udevError +
               "); the access ends when the enclosure is unplugged or the computer restarts.";
  result.ok = failures.empty() && udevError.empty();
  result.message = message;
  return result;
}

}  // namespace caspira
