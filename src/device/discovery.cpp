#include "device/discovery.h"

#include <algorithm>
#include <cstring>

#include "device/drive_lock.h"
#include "device/enclosure_report.h"

namespace caspira {
namespace {

void Pump(const MessagePump& pump) {
  if (pump) pump();
}

// IDENTIFY DEVICE: device/head 0xE0, command 0xEC, one sector in.
AtaRegisters IdentifyRegisters() {
  AtaRegisters regs;
  regs[AtaRegisters::Device] = 0xE0;
  regs[AtaRegisters::Command] = kAtaIdentify;
  return regs;
}

constexpr std::uint8_t kInfoQueryOpcode = 0x78;
constexpr std::uint8_t kInfoQueryLength = 20;
constexpr std::uint8_t kInfoQueryAnswer[2] = {0x50, 0x8B};
constexpr std::uint8_t kStandardInquiryLength = 0x1F;

// How a controller answered the vendor path in one frame layout.
enum class VendorAnswer : std::uint8_t {
  None,
  InfoSector,  // the tagged information sector, through kind 16, now in `buffer`
  Query,       // only the information query's answer
};

// Tries the vendor path in one frame layout: the tagged information sector through kind 16,
// or else the answer of the information query. A probe counts only when the device did what
// was asked; a refusal is the answer of a device that is not one of ours.
VendorAnswer VendorPathAnswers(DeviceHandle& handle, std::uint8_t shift, Sector& buffer, Sector& response) {
  handle.vendorCdbShift = shift;
  if (SendVendorCommand(handle, VendorCommandKind::ControllerInfo, buffer, 0) && HasControllerTag(buffer))
    return VendorAnswer::InfoSector;
  response[0] = 0;
  if (SendVendorQuery(handle, kInfoQueryOpcode, kInfoQueryLength, response) &&
      response[0] == kInfoQueryAnswer[0] && response[1] == kInfoQueryAnswer[1])
    return VendorAnswer::Query;
  return VendorAnswer::None;
}

// Whether the information sector `a` names the controller that answered with `b`: the same
// serial, revision and model.
bool SameController(const Sector& a, const Sector& b) {
  const auto same = [&a, &b](std::size_t offset, std::size_t length) {
    return std::equal(a.begin() + static_cast<std::ptrdiff_t>(offset),
                      a.begin() + static_cast<std::ptrdiff_t>(offset + length),
                      b.begin() + static_cast<std::ptrdiff_t>(offset));
  };
  return same(kInfoSerialOffset, kInfoSerialLength) && same(kInfoRevisionOffset, kInfoRevisionLength) &&
         same(kInfoModelOffset, kInfoModelLength);
}

}  // namespace

std::vector<std::string> EnumerateDriveLetters(DeviceHost& host, const MessagePump& pump) {
  std::vector<std::string> letters;
  for (std::string& name : host.ListVolumes()) {
    Pump(pump);
    letters.push_back(std::move(name));
    if (letters.size() == static_cast<std::size_t>(kMaxDriveLetters)) break;
  }
  return letters;
}

int CountPhysicalDrives(const Transport& transport, const MessagePump& pump) {
  int count = 0;
  for (unsigned k = 0; k < kMaxPhysicalDrives; ++k) {
    Pump(pump);
    if (OpenDevice(transport, static_cast<std::uint8_t>(k))) ++count;
  }
  return count;
}

void BuildDriveTable(DeviceHost& host, const DetectionInput& input, DetectionResult& result,
                     const MessagePump& pump) {
  const auto available = static_cast<std::int32_t>(input.driveLetters.size());
  for (std::int32_t i = 0; i < input.driveLetterCount && i < available; ++i) {
    if (i == kDriveTableRows) {
      result.messages.push_back(SystemMessage(kDriveCountMessage));
      break;
    }
    Pump(pump);
    DriveEntry& row = result.tables.driveTable[static_cast<std::size_t>(i)];
    row.name = input.driveLetters[static_cast<std::size_t>(i)];
    const VolumeInfo info = host.QueryVolume(row.name);
    row.driveType = info.driveType;
    if (!info.opened) {
      row.driveType = kDriveUnopenable;
      continue;
    }
    // A volume whose disk cannot be told keeps its previous disk number.
    if (info.diskNumber) row.diskNumber = static_cast<std::uint8_t>(*info.diskNumber);
  }
}

bool ModelMatchesPrefix(const Sector& info) {
  const std::size_t length = std::strlen(kModelPrefix);
  for (std::size_t i = 0; i < length; ++i) {
    if (info[kInfoModelOffset + (i ^ 1)] != static_cast<std::uint8_t>(kModelPrefix[i])) return false;
  }
  return true;
}

std::int32_t IdentifyDevices(const Transport& transport, const DetectionInput& input, DetectionResult& result,
                             const MessagePump& pump) {
  DetectionTables& t = result.tables;
  std::int32_t found = 0;
  std::int32_t probed = 0;
  Sector response{};
  // The run before's slots, for a device another program keeps from being probed.
  const auto previousSlots = t.deviceSlots;
  const std::int32_t previousCount = std::clamp(t.deviceCount, 0, kMaxDeviceSlots);

  for (unsigned k = 0; k < kMaxPhysicalDrives; ++k) {
    Pump(pump);
    // The device being upgraded is not probed (its controller is busy with its flash): it
    // keeps its slot value. It is recognised by the disk number its slot records.
    if (input.upgradeSlotValue && k == SlotDisk(*input.upgradeSlotValue)) {
      if (found < kMaxDeviceSlots) {
        result.upgradeSlotIndex = found;
        t.deviceSlots[static_cast<std::size_t>(found++)] = *input.upgradeSlotValue;
      }
      if (++probed == input.physicalDriveCount) break;
      continue;
    }

    // Another Caspira program at work on the disk's controller (a firmware upgrade) must not
    // get our probes between its steps. An enclosure we knew keeps its slot value, as the
    // device we upgrade ourselves does; anything else waits for the next run.
    const std::unique_ptr<DriveLock> hold =
        LockDriveWithin(transport, k, DriveLockMode::Shared, kSharedLockWait);
    if (!hold) {
      result.inUseDisks.push_back(k);
      // The number may be another disk's by now; only the same disk keeps what it was.
      const bool sameDisk = transport.host.DescribePhysicalDrive(k) == t.probedAs[k];
      for (std::int32_t i = 0; sameDisk && i < previousCount; ++i) {
        const DeviceSlot known = previousSlots[static_cast<std::size_t>(i)];
        if (SlotDisk(known) != k || !SlotIsEnclosure(known) || found >= kMaxDeviceSlots) continue;
        result.inUseSlotIndexes.push_back(found);
        t.deviceSlots[static_cast<std::size_t>(found++)] = known;
        break;
      }
      if (++probed == input.physicalDriveCount) break;
      continue;
    }

    DeviceSlot slot = k;
    DeviceHandle handle = OpenDevice(transport, static_cast<std::uint8_t>(k));
    if (!handle) continue;
    t.probedAs[k] = handle.device().Identity();

    Sector& buffer = t.driveSectorBuffers[k];
    const RequestOutcome sector58 = ReadSectors(handle, kControllerInfoLba, 1, buffer);
    // Only a read the host could not deliver is an error worth telling: a disk that refuses
    // sector 58 (an empty card reader, a disk that small) has answered.
    if (!sector58.Completed()) {
      result.statusText = kLba58ReadError;
    } else if (sector58.Succeeded() && HasControllerTag(buffer)) {
      slot |= SlotSectorTag;
    }
    // Sector 58 is only what the disk stores: a copy of an enclosure's volume (dd, any
    // imager) carries the same bytes. It makes a disk an enclosure only together with an
    // answer no stored data can give: IDENTIFY, or a vendor frame, answered by the controller.
    const bool looksLikeEnclosure = (slot & SlotSectorTag) != 0 && ModelMatchesPrefix(buffer);
    std::optional<Sector> controllerAnswer;

    AtaRegisters regs = IdentifyRegisters();
    const RequestOutcome identify = SendAtaCommand(handle, regs, response, 1);
    if (identify.category == RequestCategory::NoMemory) {
      result.messages.push_back(SystemMessage(kRequestMemoryMessage));
    } else if (identify.Succeeded() && HasControllerTag(response)) {
      slot |= SlotAtaPath;
      controllerAnswer = response;
    }

    // Without a controller's IDENTIFY the sector tag proves nothing, so the vendor path is
    // probed as on a disk without one: a USB enclosure whose volume holds a copy of another
    // enclosure's sectors is still reached through its own controller.
    if ((slot & SlotAtaPath) == 0) {
      slot &= ~SlotSectorTag;
      if (InquiryDevice(handle, buffer) && buffer[4] == kStandardInquiryLength) {
        VendorAnswer answer = VendorPathAnswers(handle, 1, buffer, response);
        if (answer != VendorAnswer::None) {
          slot |= SlotVendorScsiPath | SlotCompactCdb;
        } else {
          answer = VendorPathAnswers(handle, 0, buffer, response);
          if (answer != VendorAnswer::None) slot |= SlotVendorScsiPath;
        }
        if (answer == VendorAnswer::InfoSector) controllerAnswer = buffer;
      }
    }

    // Whichever path answered, the model is read from the disk's buffer as the probes left
    // it: the sector 58 read on the sector and ATA paths, the last kind 16 read on the
    // vendor path. A controller that keeps its information sector elsewhere (only in
    // IDENTIFY, or in no sector at all) shows no model there and is not recorded. That buffer
    // must also be the controller's own word: the information sector it returned itself names
    // the same controller, so a copy of another enclosure's sector 58 lends no identity.
    const bool recorded = SlotIsEnclosure(slot) && ModelMatchesPrefix(buffer) && controllerAnswer &&
                          SameController(buffer, *controllerAnswer) && found < kMaxDeviceSlots;
    if (recorded) {
      t.deviceSlots[static_cast<std::size_t>(found++)] = slot;
    } else if (looksLikeEnclosure) {
      result.unconfirmedDisks.push_back(k);
    }

    handle.Close();
    if (++probed == input.physicalDriveCount) break;
  }
  return found;
}

DetectionResult RunDetection(const Transport& transport, const DetectionInput& input,
                             const DetectionTables& previous, const MessagePump& pump) {
  DetectionResult result;
  result.tables = previous;
  BuildDriveTable(transport.host, input, result, pump);
  // Identification opens the disks through `probed`, so that the enclosures are reported
  // as the very devices it recognised, not by numbers another disk may have taken over.
  ProbedDrives probed(transport);
  result.tables.deviceCount = IdentifyDevices(probed.transport(), input, result, pump);
  NameEnclosures(transport.host, probed, result);
  ReportEnclosures(transport.host, result);
  return result;
}

void AdoptDetectionTables(EnclosureRegistry& registry, const DetectionResult& result) {
  registry.DriveTable = result.tables.driveTable;
  registry.DeviceSlots = result.tables.deviceSlots;
  registry.DeviceCount = result.tables.deviceCount;
  registry.DriveSectorBuffers = result.tables.driveSectorBuffers;
  registry.SlotIdentities = result.tables.slotIdentities;
}

std::vector<std::string> FixedVolumesOnDisk(const EnclosureRegistry& registry, unsigned disk) {
  std::vector<std::string> names;
  const std::int32_t rows = std::min(registry.DriveLetterCount, kDriveTableRows);
  for (std::int32_t i = 0; i < rows; ++i) {
    const DriveEntry& row = registry.DriveTable[static_cast<std::size_t>(i)];
    if (row.driveType == kDriveFixed && row.diskNumber == disk) names.push_back(row.name);
  }
  return names;
}

std::string JoinVolumeNames(const std::vector<std::string>& names) {
  const bool letters =
      std::all_of(names.begin(), names.end(), [](const std::string& name) { return name.size() <= 1; });
  std::string joined;
  for (const std::string& name : names) {
    if (!letters && !joined.empty()) joined += ' ';
    joined += name;
  }
  return joined;
}

std::string BuildDeviceLabel(const EnclosureRegistry& registry, std::int32_t currentSlot) {
  const std::int32_t n = currentSlot + 1;
  const unsigned disk = SlotDisk(
      registry.DeviceSlots[static_cast<std::size_t>(std::clamp(currentSlot, 0, kMaxDeviceSlots - 1))]);
  return std::to_string(n) + "/" + std::to_string(registry.DeviceCount) + " Device" + std::to_string(n) +
         "[" + JoinVolumeNames(FixedVolumesOnDisk(registry, disk)) + "]";
}

void Detector::PostInput(DetectionInput input) {
  std::lock_guard lock(mutex_);
  input_ = std::move(input);
}

void Detector::Run() {
  DetectionInput input;
  {
    std::lock_guard lock(mutex_);
    input = input_;
  }
  DetectionResult result = RunDetection(transport_, input, working_);
  working_ = result.tables;
  std::lock_guard lock(mutex_);
  result_ = std::move(result);
}

std::optional<DetectionResult> Detector::TakeResult() {
  std::lock_guard lock(mutex_);
  std::optional<DetectionResult> taken = std::move(result_);
  result_.reset();
  return taken;
}

}  // namespace caspira
