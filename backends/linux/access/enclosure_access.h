// Giving the logged-in user access to one enclosure, and taking it back.
//
// The window and the companion run as the user, and a user normally cannot open the disks'
// SCSI generic nodes. Granting writes a udev rule that tags that enclosure's generic node
// "uaccess" (the user at the machine's seat gets an ACL entry on it), chosen by what
// identifies the enclosure: the vendor and model its disk reports, and, for an enclosure on
// USB, the vendor and product id and the serial number of the USB device it hangs off. The
// USB ids alone would not do: they are the bridge chip's, and a plain disk in another case
// may carry the same chip. Nothing else is widened: the rule names the scsi_generic
// subsystem only and matches the texts exactly, a disk that identification does not
// recognise as an enclosure gets no rule, and text that udev would read as a pattern or
// could not hold in a quoted value is refused rather than written.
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
#include "platform/linux/linux_host.h"
#include "platform/linux/sysfs.h"

namespace caspira {

// What a udev rule can recognise an enclosure by. Texts are as sysfs shows them, without
// trailing blanks (udev ignores those when it compares).
struct UdevMatch {
  enum class Kind : std::uint8_t { Usb, Model };
  Kind kind = Kind::Model;
  std::string vendorId;   // USB: four lower-case hexadecimal digits
  std::string productId;  // USB: four lower-case hexadecimal digits
  // USB: the USB device's serial number where it reports a plain one; it tells this enclosure
  // from another of the same make.
  std::string serial;
  std::string vendor;  // the disk's SCSI vendor ("ATA" on SATA); empty where it reports none
  std::string model;   // the disk's SCSI model; always there
  // SATA: the disk's world-wide name as the kernel shows it (model and serial number on
  // SATA), where it shows one: it tells this controller from others of its model.
  std::string wwid;
  friend bool operator==(const UdevMatch&, const UdevMatch&) = default;
};

// True when `text` may stand inside a quoted udev match value and mean only itself:
// printable ASCII without quotes, backslashes, the pattern characters * ? [ ] | and the
// substitution characters $ and %. Empty text is refused too.
bool IsPlainUdevText(std::string_view text);

// What identifies the disk to udev, or why nothing safe does: its SCSI vendor and model, the
// USB ids and serial number when a USB device is among its ancestors in sysfs, and on SATA
// the world-wide name where the kernel shows one. A USB disk without a plain model is refused:
// its USB ids and serial are the bridge chip's, which other disks share. A SATA disk whose
// model is not an enclosure's is refused: the kernel's model is the controller's own there.
std::variant<UdevMatch, std::string> ReadUdevMatch(const linux_backend::ScsiDisk& disk);

// The rule file's name: 70-caspira-usb-VVVV-PPPP-<hash>.rules, or 70-caspira-model-<model in
// lower-case letters, digits and dashes>-<hash>.rules; the hash is over the exact texts the
// rule matches, so two enclosures that a rule tells apart get files of their own.
std::string UdevRuleFileName(const UdevMatch& match);
// The rule file's whole text: a comment naming the disk it was made from, and the rule. A USB
// rule is two lines: the first marks a generic node whose disk reports the vendor and model,
// the second tags a marked node whose USB device has the ids (and serial), since udev matches
// one rule's attributes on one device of the path only.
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
  // `afresh`: as a device that went and came back, so that udev forgets what it recorded of
  // the node before (its tags among them).
  virtual std::string Retrigger(const std::string& node, bool afresh) = 0;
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

}  // namespace caspira
