// What the program does with a host's answers, in the order it does it: count the drives and
// volumes, identify the enclosures, show what their information sectors say, then read each
// found controller's status record and a piece of its flash.
//
// The run starts from a small header (written by make_device_seeds, mutated by the fuzzer):
//   flags (bit 0: a device is being upgraded), that device's slot value, a slot to use when
//   identification finds nothing, the flash address (24 bits) and length (in 512-byte steps)
//   to read.
#pragma once

#include <string>
#include <vector>

#include "controller/enclosure_commands.h"
#include "device/device_info.h"
#include "device/discovery.h"
#include "platform/random.h"
#include "support/byte_script.h"

namespace caspira::fuzz {

struct ExerciseHeader {
  bool upgrading = false;
  std::uint8_t upgradeSlotValue = 0;
  std::uint8_t fallbackSlot = 0;
  std::uint32_t readAddress = 0;
  std::uint8_t readSteps = 0;

  static ExerciseHeader Read(ByteScript& s) {
    ExerciseHeader h;
    h.upgrading = s.Bool();
    h.upgradeSlotValue = s.U8();
    h.fallbackSlot = s.U8();
    h.readAddress = s.U32() & 0xFFFFFF;
    h.readSteps = s.U8();
    return h;
  }
  void Write(ByteWriter& w) const {
    w.Bool(upgrading);
    w.U8(upgradeSlotValue);
    w.U8(fallbackSlot);
    w.U32(readAddress);
    w.U8(readSteps);
  }
};

// Everything a run found, to compare a recording with its replay.
struct ExerciseOutcome {
  std::vector<DeviceSlot> slots;
  std::vector<std::string> models;
  std::vector<bool> recordsRead;
  friend bool operator==(const ExerciseOutcome&, const ExerciseOutcome&) = default;
};

inline ExerciseOutcome Exercise(DeviceHost& host, const ExerciseHeader& header) {
  ExerciseOutcome outcome;
  Transport transport{host};

  DetectionInput input;
  input.driveLetters = EnumerateDriveLetters(host);
  input.driveLetterCount = static_cast<std::int32_t>(input.driveLetters.size());
  input.physicalDriveCount = CountPhysicalDrives(transport);
  if (header.upgrading) input.upgradeSlotValue = header.upgradeSlotValue;
  const DetectionResult result = RunDetection(transport, input, DetectionTables{});

  EnclosureRegistry registry;
  AdoptDetectionTables(registry, result);
  registry.DriveLetterCount = input.driveLetterCount;
  std::vector<EnclosureDescription> enclosures;
  for (std::size_t i = 0; i < registry.Count(); ++i) {
    const EnclosureDescription enclosure = *registry.At(i);
    enclosures.push_back(enclosure);
    outcome.slots.push_back(enclosure.slot);
    const std::string revision = FirmwareRevisionOf(enclosure.info);
    outcome.models.push_back(ControllerModelOf(enclosure.info));
    (void)FirmwareRevisionText(enclosure.info);
    (void)AutoScanSupportedFor(revision);
    (void)DeviceCaption("Caspira", outcome.models.back(), FixedVolumesOnDisk(registry, enclosure.Drive()));
    (void)BuildDeviceLabel(registry, static_cast<std::int32_t>(i));
  }
  if (enclosures.empty()) {  // still let the command set meet the device, on some path
    EnclosureDescription fallback;
    fallback.slot = header.fallbackSlot;
    enclosures.push_back(fallback);
  }

  StdRandom random;
  EnclosureCommands commands(transport, random);
  const std::size_t devices = std::min<std::size_t>(enclosures.size(), 2);
  for (std::size_t i = 0; i < devices; ++i) {
    Sector record{};
    outcome.recordsRead.push_back(commands.ReadStatusRecord(enclosures[i], record, 0x80000).ok());
    const std::uint32_t length = (header.readSteps % 4 + 1u) * 512;
    std::vector<std::uint8_t> flash(length);
    (void)commands.ReadFlash(enclosures[i], header.readAddress, length, flash);
  }
  return outcome;
}

}  // namespace caspira::fuzz
