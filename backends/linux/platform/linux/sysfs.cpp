/*
 * Reads disks and volumes from a sysfs tree, a /dev tree and udev's run database, all under
 * `root_`. ScsiDisks lists the sdX entries of sys/block in kernel-name order. ReadScsiDisk gathers
 * each disk's identity and the node to open, taking the SCSI generic node when one exists. Volumes
 * walks every sys/block entry with a device behind it and reports its partitions, or the whole
 * disk when it has none and udev records a filesystem on it. Unreadable attributes become empty
 * strings or missing values, not errors.
 */
#include "platform/linux/sysfs.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <system_error>

namespace caspira::linux_backend {
namespace fs = std::filesystem;
namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Splits off the leading run of all digits or all non-digits; `text` must not be empty, since
// text[0] is read. For example, "sda10" yields "sda" and then "10".
std::string_view NextRun(std::string_view& text) {
  std::size_t n = 1;
  while (n < text.size() && IsDigit(text[n]) == IsDigit(text[0])) ++n;
  const std::string_view run = text.substr(0, n);
  text.remove_prefix(n);
  return run;
}

// -1, 0 or 1 as the run `a` sorts before, with or after `b`.
int CompareRuns(std::string_view a, std::string_view b) {
  // A digit run sorts before a non-digit run. Digit runs compare by value: with leading zeros
  // stripped, a shorter number is smaller, so "9" sorts before "10".
  const bool digitsA = IsDigit(a[0]), digitsB = IsDigit(b[0]);
  if (digitsA != digitsB) return digitsA ? -1 : 1;
  if (digitsA) {
    const auto strip = [](std::string_view s) {
      const auto first = s.find_first_not_of('0');
      return first == std::string_view::npos ? std::string_view{} : s.substr(first);
    };
    const std::string_view va = strip(a), vb = strip(b);
    if (va.size() != vb.size()) return va.size() < vb.size() ? -1 : 1;
    if (const int c = va.compare(vb); c != 0) return c < 0 ? -1 : 1;
  }
  // Ties fall to length and then to plain text, so "1" sorts before "01". For letters this puts
  // "sdz" before "sdaa", as the kernel names disks.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Accepts "sd" followed by one or more lowercase letters only, so "sdab" qualifies while "sda1"
// and "sd" do not.
bool IsScsiDiskName(std::string_view name) {
  if (name.size() < 3 || name.substr(0, 2) != "sd") return false;
  return std::all_of(name.begin() + 2, name.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

bool Exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

bool IsDirectory(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// The names of the entries of a directory, in kernel-name order; none when it cannot be read.
std::vector<std::string> EntryNames(const fs::path& directory) {
  std::vector<std::string> names;
  std::error_code ec;
  // An error on opening gives no names; one during iteration keeps the names already read.
  for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return KernelNameLess(a, b); });
  return names;
}

std::optional<bool> ReadFlag(const fs::path& path) {
  const auto text = ReadAttribute(path);
  // Anything but exactly "1" or "0" after trimming, or a file that cannot be read, gives no value.
  if (text == "1") return true;
  if (text == "0") return false;
  return std::nullopt;
}

std::string ResolvedPath(const fs::path& path) {
  std::error_code ec;
  const fs::path resolved = fs::canonical(path, ec);
  // Resolves every link in the path; an empty string when the path does not resolve.
  return ec ? std::string{} : resolved.string();
}

// The SCSI generic node of a disk: device/scsi_generic/sgN, or the older device/scsi_generic:sgN.
std::optional<std::string> ScsiGenericName(const fs::path& device) {
  // The first "sg" entry in sorted order is taken. Without that directory EntryNames gives none,
  // and the older "scsi_generic:sgN" form is tried.
  for (const std::string& name : EntryNames(device / "scsi_generic"))
    if (name.rfind("sg", 0) == 0) return name;
  constexpr std::string_view kOldPrefix = "scsi_generic:";
  for (const std::string& name : EntryNames(device))
    if (name.rfind(kOldPrefix, 0) == 0 && name.size() > kOldPrefix.size())
      return name.substr(kOldPrefix.size());
  return std::nullopt;
}

std::optional<DevNumbers> ScsiGenericNumbers(const fs::path& device, const std::string& sg) {
  // Tries the newer layout, then the older one. The first readable dev attribute decides, so a
  // readable but malformed one gives nothing without trying the other.
  for (const fs::path& at : {device / "scsi_generic" / sg / "dev", device / ("scsi_generic:" + sg) / "dev"})
    if (auto text = ReadAttribute(at)) return ParseDevNumbers(*text);
  return std::nullopt;
}

// Whether udev's database records a filesystem on the block device `numbers`.
bool UdevSeesFilesystem(const fs::path& root, const std::optional<DevNumbers>& numbers) {
  if (!numbers) return false;
  // The record is named b<major>:<minor>, for example "b8:16". A missing file reads as no lines
  // and gives false.
  std::ifstream in(root / "run/udev/data" /
                   ("b" + std::to_string(numbers->major) + ":" + std::to_string(numbers->minor)));
  std::string line;
  while (std::getline(in, line))
    if (line == "E:ID_FS_USAGE=filesystem") return true;
  return false;
}

}  // namespace

// One read of at most 4096 bytes. Only the first line is kept, trimmed of surrounding whitespace,
// so " 8:0 \n" gives "8:0"; an empty or blank file gives nothing.
std::optional<std::string> ReadAttribute(const fs::path& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::string text(4096, '\0');
  const ssize_t n = read(fd, text.data(), text.size());
  close(fd);
  if (n <= 0) return std::nullopt;
  text.resize(static_cast<std::size_t>(n));
  if (const auto newline = text.find('\n'); newline != std::string::npos) text.resize(newline);
  const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && blank(static_cast<unsigned char>(text.back()))) text.pop_back();
  const auto first = std::find_if_not(text.begin(), text.end(), blank);
  text.erase(text.begin(), first);
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<DevNumbers> ParseDevNumbers(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto number = [](std::string_view s) -> std::optional<unsigned> {
    // At most nine digits, so the value (at most 999999999) fits in unsigned without overflow.
    // Signs, spaces or a tenth digit reject the text.
    if (s.empty() || s.size() > 9 || !std::all_of(s.begin(), s.end(), IsDigit)) return std::nullopt;
    unsigned value = 0;
    for (char c : s) value = value * 10 + static_cast<unsigned>(c - '0');
    return value;
  };
  const auto major = number(text.substr(0, colon));
  const auto minor = number(text.substr(colon + 1));
  if (!major || !minor) return std::nullopt;
  return DevNumbers{*major, *minor};
}

// Compares run by run. When every run matched and one name ran out first, that one is less, so
// "sda" sorts before "sda1", and equal names are not less.
bool KernelNameLess(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    const int c = CompareRuns(NextRun(a), NextRun(b));
    if (c != 0) return c < 0;
  }
  return a.empty() && !b.empty();
}

SysfsView::SysfsView(fs::path root) : root_(std::move(root)) {}

std::optional<ScsiDisk> SysfsView::ReadScsiDisk(const std::string& name) const {
  const fs::path entry = root_ / "sys/block" / name;
  // Nothing for a name that has no directory under sys/block.
  if (!IsDirectory(entry)) return std::nullopt;
  ScsiDisk disk;
  disk.name = name;
  const fs::path device = entry / "device";
  const std::string dev = ReadAttribute(entry / "dev").value_or("");
  disk.removable = ReadFlag(entry / "removable");
  // The identity holds the name, the dev text, diskseq (empty when absent) and the resolved device
  // path, which is empty when it cannot be resolved.
  disk.identity = {name, dev, ReadAttribute(entry / "diskseq").value_or(""), ResolvedPath(device)};
  disk.sg = ScsiGenericName(device);
  if (disk.sg) {
    // With a generic node, the node is dev/sgN flagged true, with numbers from the scsi_generic
    // dev attribute. Otherwise it is the block node dev/<name> flagged false, with the block's own
    // numbers.
    disk.node = {root_ / "dev" / *disk.sg, true, ScsiGenericNumbers(device, *disk.sg)};
  } else {
    disk.node = {root_ / "dev" / name, false, ParseDevNumbers(dev)};
  }
  return disk;
}

std::optional<ScsiDisk> SysfsView::DiskNamed(const std::string& name) const {
  // The name is checked before any path is built, so only sd plus lowercase letters ever reaches
  // the tree.
  if (!IsScsiDiskName(name)) return std::nullopt;
  return ReadScsiDisk(name);
}

std::vector<ScsiDisk> SysfsView::ScsiDisks() const {
  std::vector<ScsiDisk> disks;
  for (const std::string& name : EntryNames(root_ / "sys/block")) {
    if (!IsScsiDiskName(name)) continue;
    if (auto disk = ReadScsiDisk(name)) disks.push_back(std::move(*disk));
  }
  return disks;
}

std::vector<Volume> SysfsView::Volumes() const {
  std::vector<std::string> scsiNames;
  // A volume's number is its disk's index among the SCSI disks in sorted order. For example, sdb
  // is 1 when sda and sdb exist; other disks get none.
  for (const ScsiDisk& disk : ScsiDisks()) scsiNames.push_back(disk.name);

  std::vector<Volume> volumes;
  for (const std::string& name : EntryNames(root_ / "sys/block")) {
    const fs::path entry = root_ / "sys/block" / name;
    // Loop, zram, device-mapper and md devices have no device behind them.
    if (!IsDirectory(entry) || !Exists(entry / "device")) continue;
    std::optional<unsigned> number;
    if (const auto at = std::find(scsiNames.begin(), scsiNames.end(), name); at != scsiNames.end())
      number = static_cast<unsigned>(at - scsiNames.begin());
    const auto removable = ReadFlag(entry / "removable");
    const DeviceIdentity diskIdentity{name, ReadAttribute(entry / "dev").value_or(""),
                                      ReadAttribute(entry / "diskseq").value_or(""),
                                      ResolvedPath(entry / "device")};
    // A volume copies the disk's identity, with its own name and dev text, and marks it as a
    // volume; its node numbers come from its own dev attribute.
    const auto volumeOf = [&](const std::string& volumeName, const fs::path& attributes) {
      const auto dev = ReadAttribute(attributes / "dev");
      DeviceIdentity identity = diskIdentity;
      identity.name = volumeName;
      identity.dev = dev.value_or("");
      identity.volume = true;
      return Volume{volumeName,
                    name,
                    number,
                    removable,
                    DeviceNode{root_ / "dev" / volumeName, false, ParseDevNumbers(dev.value_or(""))},
                    identity};
    };

    bool partitioned = false;
    for (const std::string& child : EntryNames(entry)) {
      // Only children holding a "partition" attribute are partitions; other entries (queue,
      // device, holders) are skipped.
      if (!Exists(entry / child / "partition")) continue;
      partitioned = true;
      volumes.push_back(volumeOf(child, entry / child));
    }
    // A disk with no partitions is itself a volume only when udev records a filesystem on it,
    // found by the exact line E:ID_FS_USAGE=filesystem.
    if (!partitioned && UdevSeesFilesystem(root_, ParseDevNumbers(diskIdentity.dev)))
      volumes.push_back(volumeOf(name, entry));
  }
  return volumes;
}

}  // namespace caspira::linux_backend
