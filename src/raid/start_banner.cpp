/*
 * Formats the event log's opening lines: the separator and start line, then, per enclosure, a
 * block with the controller model, RAID mode, firmware, configured capacity and the lines of each
 * disk. The serial and capacity line builders are also used by the event lines.
 */
#include "raid/start_banner.h"

#include "device/device_info.h"
#include "platform/text.h"

namespace caspira {

std::string CapacityText(std::uint64_t sectors) {
  // 3907029168 sectors shifted right by 21 give 1863, so the text is "1863 GB(3907029168
  // Sectors)".
  return std::to_string(GigabytesOf(sectors)) + " GB(" + std::to_string(sectors) + " Sectors)";
}

std::string SerialLine(std::string_view indent, const DiskStatus& disk) {
  return std::string(indent) + "Serial no.: \"" + LogSafeText(disk.serial) + "\"";
}

std::string CapacityLine(std::string_view indent, const DiskStatus& disk) {
  return std::string(indent) + "Capacity : " + CapacityText(disk.sectors);
}

void WriteStartBanner(LogBuffer& log, const std::string& windowTitle, const std::string& stamp) {
  log.Append(kLogSeparator);
  log.Append(windowTitle + " has started from " + stamp);
}

namespace {

// One disk's lines in the block: the first of absent, present, failed and inserted that
// the flags carry decides; a disk with none of them gets no line.
void WriteDiskLines(LogBuffer& log, const RaidStatusRecord& record, DiskPort port) {
  const DiskStatus disk = DiskStatusOf(record, port);
  const std::string name = port == DiskPort::P0 ? "P0" : "P1";
  const std::uint8_t state = disk.portState;
  const auto details = [&] {
    log.Append(SerialLine(kBlockDetailIndent, disk));
    log.Append(CapacityLine(kBlockDetailIndent, disk));
  };
  // The P0 constants serve both ports because portState already holds the disk's bits in the low
  // nibble; absent is tested first, so flags 0x06 print as absent.
  if ((state & PortFlag::P0Absent) != 0) {
    log.Append("  " + name + " is absent. ");
  } else if ((state & PortFlag::P0Initialized) != 0) {
    log.Append("  " + name + " is present.(SATA" + std::to_string(disk.sataGeneration) + ")");
    // Present and failed disks add their serial and capacity lines at the four-blank block indent.
    details();
  } else if ((state & PortFlag::P0Failed) != 0) {
    log.Append("  " + name + " was failed, Capacity too small.");
    details();
  } else if ((state & PortFlag::P0Inserted) != 0) {
    log.Append(name + " was inserted.");
  }
}

}  // namespace

void WriteDeviceInformation(LogBuffer& log, std::size_t slot, const RaidStatusRecord& record,
                            const Sector& controllerInfo) {
  // Slot 0 is printed as Device1.
  log.Append("Device" + std::to_string(slot + 1) + " information :");
  // The model and the revision are the controller's own bytes, as the serials are.
  log.Append("Model# " + LogSafeText(ControllerModelOf(controllerInfo)));
  // The mode name, then the controller's revision and the record's suffix joined by a dot; an
  // unreadable suffix shows as C00.
  log.Append(std::string(RaidModeName(record.systemRaidMode)) + ", F/W Rev. " +
             LogSafeText(FirmwareRevisionOf(controllerInfo)) + "." + FirmwareSuffixText(record));
  log.Append("Configured Capacity : " + CapacityText(record.configuredSectors));
  WriteDiskLines(log, record, DiskPort::P0);
  WriteDiskLines(log, record, DiskPort::P1);
}

}  // namespace caspira
