// Giving the logged-in user access to one enclosure, and taking it back.
//
// The window and the companion run as the user, and a user normally cannot open the disks'
// SCSI generic nodes. Granting writes a udev rule that tags that enclosure's generic node
// "uaccess" (the user at the machine's seat gets an ACL entry on it), chosen by what
// identifies the enclosure: the USB vendor and product id of the USB device it hangs off,
// or, for an enclosure on SATA or another bus, the model it reports. Nothing else is
// widened: the rule names the scsi_generic subsystem only, a disk that identification does
// not recognise as an enclosure gets no rule, and model text that udev would read as a
// pattern or could not hold in a quoted value is refused rather than written.
//
// Both run as root (through pkexec): they open the disk to identify it, write to
// /etc/udev/rules.d and tell udev.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/linux/kernel_io.h"
#include "platform/linux/sysfs.h"

namespace caspira {

// What a udev rule can recognise an enclosure by.
struct UdevMatch {
  enum class Kind : std::uint8_t { Usb, Model };
  Kind kind = Kind::Model;
  std::string vendorId;   // USB: four lower-case hexadecimal digits
  std::string productId;  // USB: four lower-case hexadecimal digits
  std::string model;      // the model the disk reports, without surrounding blanks; may be empty for USB
  // USB: the USB device's serial number where it reports a plain one. It narrows the rule to
  // this enclosure: a vendor and product id alone are the bridge chip's, which other USB disks
  // may share.
  std::string serial;
  friend bool operator==(const UdevMatch&, const UdevMatch&) = default;
};

// True when `text` may stand inside a quoted udev match value and mean only itself:
// printable ASCII without quotes, backslashes, the pattern characters * ? [ ] | and the
// substitution characters $ and %. Empty text is refused too.
bool IsPlainUdevText(std::string_view text);

// What identifies the disk to udev, or why nothing safe does: a USB vendor and product id
// when a USB device is among its ancestors in sysfs, else its model.
std::variant<UdevMatch, std::string> ReadUdevMatch(const linux_backend::ScsiDisk& disk);

// The rule file's name: 70-caspira-usb-VVVV-PPPP[-<hash of the serial>].rules, or 70-caspira-model-<model in
// lower-case letters, digits and dashes>-<hash of the exact model>.rules.
std::string UdevRuleFileName(const UdevMatch& match);
// The rule file's whole text: a comment naming the disk it was made from, and one rule.
std::string UdevRuleText(const UdevMatch& match, const std::string& diskName);

// Makes `bytes` the whole content of `file` with permissions `mode`: written to a new
// file beside it, synced, renamed over it, and the directory synced. A reader (udev) sees
// the old file or the new one, never part of one, and a failure leaves the old one as it
// was. On failure `error` says why.
bool WriteFileAtomically(const std::filesystem::path& file, std::string_view bytes, mode_t mode,
                         std::string& error);

// Telling udev. Each call returns an empty text on success, else what went wrong.
class UdevControl {
 public:
  virtual ~UdevControl() = default;
  // Rereads the rule files.
  virtual std::string ReloadRules() = 0;
  // Has udev process the device of `node` ("/dev/sg1") again, and waits until it did.
  virtual std::string Retrigger(const std::string& node) = 0;
  // Removes the extended access list of `node`, so that only its owner, group and mode
  // give access until udev applies its rules again; a node without one is success.
  virtual std::string DropAccessList(const std::string& node) = 0;
};

// The real one: udevadm, run without a shell, and removexattr.
std::unique_ptr<UdevControl> SystemUdevControl();

struct AccessOptions {
  std::filesystem::path root = "/";                   // where /sys and /dev are
  std::filesystem::path rules = "/etc/udev/rules.d";  // where the rule files go
  std::shared_ptr<linux_backend::KernelIo> io;        // null: the real kernel
};

struct AccessResult {
  bool ok = false;
  std::string message;             // for the user: what was done, or why not and what to do
  std::filesystem::path ruleFile;  // the file written or removed; empty when none
};

// `device` names a SCSI disk as "sdb", "/dev/sdb", "sg1" or "/dev/sg1". Refused: a name
// that is no such disk, a disk past the first ten (the program looks at no others), a disk
// without a SCSI generic node, one that cannot be opened, one that identification does not
// recognise as an enclosure, and one nothing safe identifies to udev.
// With an empty `device` every enclosure among the first ten disks gets its rule (the one
// command the window can name without knowing which node is the enclosure); refused when
// none is recognised.
AccessResult GrantAccess(const std::string& device, const AccessOptions& options, UdevControl& udev);

// Removes the rule of the enclosure `device`, or, with an empty `device`, every rule file
// GrantAccess wrote. The enclosures' nodes that are present lose the access list at once.
AccessResult RevokeAccess(const std::string& device, const AccessOptions& options, UdevControl& udev);

// The one command that gives the user access to the enclosure behind `node` ("/dev/sg1"),
// or, with an empty `node`, to every enclosure connected.
std::string GrantAccessCommand(const std::string& node);

}  // namespace caspira
