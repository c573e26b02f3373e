/*
 * Session ties the CLI's dialogs, transport, enclosure detection and commands to one device host,
 * and answers which enclosures exist, how a user's name maps to one, and what a status record
 * says. CliDialogs prints messages to the error output with device text made printable, and asks
 * yes/no only on a terminal. Detect records the disks that were in use or only unconfirmed;
 * Skipped and Resolve use those lists to explain disks that are not enclosures. The constructor
 * builds transport_ first and hands it to enclosures_ and commands_, whose registry and commands
 * job_ then takes.
 */
#include "cli/session.h"

#include <algorithm>
#include <ctime>
#include <iostream>

#include "device/device_info.h"
#include "device/device_slot.h"
#include "platform/text.h"

namespace caspira::cli {

// Every message is kept in shown_ even when quiet; quiet only stops the printing.
void CliDialogs::ShowMessage(const Message& message) {
  shown_.push_back(message);
  // A box may quote the device (a model, a serial): nothing in it may reach the terminal as
  // a control sequence.
  if (!quiet_) env_.err << "caspira-cli: " << PrintableText(message.text, true) << '\n';
}

bool CliDialogs::AskYesNo(const Message& message) {
  // Reset on each ask, and set only when no terminal can answer, so a caller can tell a refusal
  // from a question that could not be asked.
  unanswerable_ = false;
  if (assumeYes_) return true;
  if (!env_.inTerminal) {
    unanswerable_ = true;
    return false;
  }
  env_.err << PrintableText(message.text, true) << " [y/N] " << std::flush;
  std::string answer;
  // End of input counts as no.
  if (!std::getline(env_.in, answer)) return false;
  // Only these four answers mean yes; anything else, an empty line included, is the default no.
  return answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes";
}

Session::Session(Environment& env, DeviceHost& host, std::function<DriveName(unsigned)> names)
    : env_(env),
      host_(host),
      names_(std::move(names)),
      transport_{host, {}, env.pause},
      dialogs_(env),
      reporter_(dialogs_, [this](const std::string& text) { lastStatus_ = text; }),
      enclosures_(transport_),
      commands_(transport_, random_),
      job_(commands_, enclosures_.registry()) {
  // Seeded from the current time in seconds.
  random_.Seed(static_cast<std::uint32_t>(std::time(nullptr)));
  // Count is called once here and its result dropped; CountsChanged returns what later calls give.
  static_cast<void>(enclosures_.Count());
}

bool Session::CountsChanged() {
  return enclosures_.Count();
}

// Replaces both disk lists with this detection's; a status text is kept only when detection gives
// one.
void Session::Detect() {
  const DetectionResult result = enclosures_.Detect();
  inUseDisks_ = result.inUseDisks;
  unconfirmedDisks_ = result.unconfirmedDisks;
  if (result.statusText) lastStatus_ = *result.statusText;
  // These messages go straight to the error output, not through the dialogs, so shown_ never holds
  // them.
  for (const Message& message : result.messages)
    env_.err << "caspira-cli: " << PrintableText(message.text, true) << '\n';
}

std::size_t Session::DeviceCount() const {
  return registry().Count();
}

// slot must be below DeviceCount, as it indexes DeviceSlots directly. Paths are listed in the
// order vendor-scsi, sector, ata, each when its bit is set in the slot value.
EnclosureInfo Session::Info(std::size_t slot) const {
  EnclosureInfo info;
  const DeviceSlot value = registry().DeviceSlots[slot];
  info.slot = slot;
  info.drive = SlotDisk(value);
  const DriveName name = names_(info.drive);
  info.name = name.kernelName;
  info.genericNode = name.genericNode;
  if ((value & SlotVendorScsiPath) != 0) {
    info.paths.emplace_back("vendor-scsi");
    info.frameLayout = (value & SlotCompactCdb) != 0 ? "one-prefix" : "two-prefix";
  }
  if ((value & SlotSectorTag) != 0) info.paths.emplace_back("sector");
  if ((value & SlotAtaPath) != 0) info.paths.emplace_back("ata");
  // Model, revision and serial all come from the drive's sector buffer in the registry.
  const Sector& sector = registry().DriveSectorBuffers[info.drive];
  info.model = ControllerModelOf(sector);
  info.revision = FirmwareRevisionOf(sector);
  info.serial = ControllerSerialOf(sector);
  info.volumes = FixedVolumesOnDisk(registry(), info.drive);
  info.autoScanSupported = AutoScanSupportedFor(info.revision);
  return info;
}

std::vector<EnclosureInfo> Session::Enclosures() const {
  std::vector<EnclosureInfo> all;
  for (std::size_t slot = 0; slot < DeviceCount(); ++slot) all.push_back(Info(slot));
  return all;
}

// In-use disks that no enclosure slot holds, by kernel name.
std::vector<std::string> Session::UnprobedInUse() const {
  std::vector<std::string> names;
  for (const unsigned disk : inUseDisks_) {
    bool found = false;
    for (std::size_t slot = 0; slot < DeviceCount(); ++slot)
      found |= SlotDisk(registry().DeviceSlots[slot]) == disk;
    if (!found) names.push_back(names_(disk).kernelName);
  }
  return names;
}

// Looks at every physical drive that holds no enclosure and gives the first reason that fits: in
// use, unconfirmed, opens but is not an enclosure, or described but unopenable. A drive that
// neither opens nor has a name is left out.
std::vector<SkippedDisk> Session::Skipped() {
  std::vector<SkippedDisk> skipped;
  std::string problem;
  bool problemAsked = false;
  for (unsigned drive = 0; drive < kMaxPhysicalDrives; ++drive) {
    bool enclosure = false;
    for (std::size_t slot = 0; slot < DeviceCount(); ++slot)
      enclosure |= SlotDisk(registry().DeviceSlots[slot]) == drive;
    if (enclosure) continue;
    const DriveName name = names_(drive);
    if (std::find(inUseDisks_.begin(), inUseDisks_.end(), drive) != inUseDisks_.end()) {
      skipped.push_back({name.kernelName, "in use", kDeviceInUse});
    } else if (std::find(unconfirmedDisks_.begin(), unconfirmedDisks_.end(), drive) !=
               unconfirmedDisks_.end()) {
      skipped.push_back({name.kernelName, "not an enclosure", kUnconfirmedEnclosureText, true});
    } else if (host_.OpenPhysicalDrive(drive)) {
      skipped.push_back({name.kernelName, "not an enclosure", {}});
    } else if (!host_.DescribePhysicalDrive(drive).name.empty()) {
      // The disk is there but does not open.
      if (!problemAsked) {
        problem = host_.AccessProblem();
        problemAsked = true;
      }
      skipped.push_back({name.kernelName, "no access", problem});
    }
  }
  return skipped;
}

// Checks in this order: unconfirmed disks are refused, no enclosure at all fails, kernel or
// generic name picks a slot, in-use disks are refused, then a unique serial picks one; "/dev/sdb"
// is matched as "sdb".
std::size_t Session::Resolve(const std::string& device) const {
  std::string wanted = device;
  // Only the leading "/dev/" is cut; the serial check below still looks at the text as given.
  if (wanted.rfind("/dev/", 0) == 0) wanted = wanted.substr(5);
  const auto names = [this, &wanted](unsigned disk) {
    const DriveName name = names_(disk);
    return wanted == name.kernelName || (!name.genericNode.empty() && wanted == name.genericNode);
  };
  // A disk that only carries a copy of an enclosure's sectors is refused by name, with why:
  // "no such enclosure" would leave the user wondering what list showed them.
  for (const unsigned disk : unconfirmedDisks_) {
    if (names(disk))
      throw CliFailure{kExitNoDevice, PrintableText(device) + " is not an enclosure: " +
                                          kUnconfirmedEnclosureText + ". Nothing was sent."};
  }
  if (DeviceCount() == 0) throw CliFailure{kExitNoDevice, "no enclosure found"};
  for (std::size_t slot = 0; slot < DeviceCount(); ++slot) {
    if (names(SlotDisk(registry().DeviceSlots[slot]))) return slot;
  }
  // A disk another program kept from this run's detection may well be the enclosure meant.
  for (const unsigned disk : inUseDisks_) {
    if (names(disk))
      throw CliFailure{kExitRefused, PrintableText(device) + ": " + kDeviceInUse + " Nothing was sent.",
                       true};
  }
  // A serial is matched only as a whole word, never a /dev path: as the device reports it, or
  // as list shows it (8-bit characters in UTF-8). Two enclosures reporting one serial make it
  // no name at all: either could be the one meant.
  if (!device.empty() && device.rfind("/dev/", 0) != 0) {
    std::vector<std::size_t> matches;
    for (std::size_t slot = 0; slot < DeviceCount(); ++slot) {
      const std::string serial = Info(slot).serial;
      // Both the raw serial and its UTF-8 form match, so text copied from list also resolves.
      if (serial == device || Latin1ToUtf8(serial) == device) matches.push_back(slot);
    }
    if (matches.size() == 1) return matches[0];
    if (matches.size() > 1) {
      std::string disks;
      for (const std::size_t slot : matches)
        disks += (disks.empty() ? "" : ", ") + PrintableText(Info(slot).name);
      throw CliFailure{kExitNoDevice, "the serial number \"" + PrintableText(device) +
                                          "\" is reported by more than one enclosure (" + disks +
                                          "); name the one meant by its disk"};
    }
  }
  throw CliFailure{kExitNoDevice, "no enclosure \"" + PrintableText(device) + "\" (see caspira-cli list)"};
}

// Takes a shared lock for at most kSharedLockWait; no lock gives InUseError, and the unique_ptr
// releases the lock on every return.
Result<Sector> Session::ReadRecord(std::size_t slot) {
  const auto enclosure = registry().At(slot);
  if (!enclosure) return NoDeviceError();
  // Not between the steps of another program's firmware upgrade.
  const std::unique_ptr<DriveLock> hold = commands_.Hold(*enclosure, DriveLockMode::Shared, kSharedLockWait);
  if (!hold) return InUseError();
  Sector record{};
  if (Status read = commands_.ReadStatusRecord(*enclosure, record, job_.Firmware().flashSize); !read) {
    // A failed read's text becomes the last status, and the error is reported as not answering
    // whatever its kind.
    if (!read.error().text.empty()) lastStatus_ = read.error().text;
    return read.error().As(ErrorKind::NotAnswering);
  }
  return record;
}

}  // namespace caspira::cli
