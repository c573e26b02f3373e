#include "cli/report.h"

#include <algorithm>

#include "cli/text.h"
#include "raid/start_banner.h"

namespace caspira::cli {
namespace {

const char* PortName(DiskPort port) {
  return port == DiskPort::P0 ? "P0" : "P1";
}

// The panel's state line: "Normal", "Single HDD Present" or "Failure" when nothing runs.
const char* IdleStateName(const RaidStatusRecord& record) {
  const std::uint8_t initialized = record.portFlags & (PortFlag::P0Initialized | PortFlag::P1Initialized);
  if (initialized == 0) return "failure";
  if (initialized == (PortFlag::P0Initialized | PortFlag::P1Initialized)) return "normal";
  return "single-disk";
}

std::vector<std::uint32_t> BadSectorLbas(const RaidStatusRecord& record) {
  std::vector<std::uint32_t> lbas;
  const unsigned count = record.badSectorCount;
  const unsigned first = count > kBadSectorRingSize ? count - static_cast<unsigned>(kBadSectorRingSize) : 0;
  for (unsigned k = first; k < count; ++k) lbas.push_back(BadSectorLbaOf(record, k));
  return lbas;
}

bool BadSectorMark(const RaidStatusRecord& record, DiskPort port) {
  const std::uint8_t bit = port == DiskPort::P0 ? ActivityFlag::P0BadSector : ActivityFlag::P1BadSector;
  return (record.activityFlags & bit) != 0;
}

// A device's padded field for a terminal: trailing blanks are left out.
std::string Trimmed(const std::string& text) {
  const std::size_t end = text.find_last_not_of(' ');
  return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

std::string Joined(const std::vector<std::string>& items, const char* separator) {
  std::string joined;
  for (const std::string& item : items) {
    if (!joined.empty()) joined += separator;
    joined += item;
  }
  return joined;
}

}  // namespace

nlohmann::ordered_json JsonText(const std::string& latin1) {
  return Latin1ToUtf8(latin1);
}

const char* DiskStateName(std::uint8_t portState) {
  if ((portState & PortFlag::P0Absent) != 0) return "absent";
  if ((portState & PortFlag::P0Initialized) != 0) return "initialized";
  if ((portState & PortFlag::P0Failed) != 0) return "failed";
  if ((portState & PortFlag::P0Inserted) != 0) return "inserted";
  return "none";
}

Activity ActivityOf(const RaidStatusRecord& record, bool autoScanSupported) {
  Activity activity;
  const std::uint8_t flags = record.activityFlags;
  activity.running = (flags & ActivityFlag::Running) != 0;
  if (!activity.running) return activity;
  // Firmware without auto-scan support knows only rebuilds, whatever bit 0x80 says.
  activity.scan = autoScanSupported && (flags & ActivityFlag::Scan) != 0;
  activity.disk = (flags & ActivityFlag::P0Side) != 0 ? DiskPort::P0 : DiskPort::P1;
  activity.percent = record.progressPercent;
  return activity;
}

nlohmann::ordered_json EnclosureJson(const EnclosureInfo& info) {
  nlohmann::ordered_json volumes = nlohmann::ordered_json::array();
  for (const std::string& volume : info.volumes) volumes.push_back(JsonText(volume));
  return {
      {"device", JsonText(info.name)},
      {"generic_node",
       info.genericNode.empty() ? nlohmann::ordered_json(nullptr) : JsonText("/dev/" + info.genericNode)},
      {"drive", info.drive},
      {"paths", info.paths},
      {"frame_layout",
       info.frameLayout.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(info.frameLayout)},
      {"model", JsonText(info.model)},
      {"serial", JsonText(info.serial)},
      {"firmware_revision", JsonText(info.revision)},
      {"volumes", volumes},
  };
}

nlohmann::ordered_json SkippedJson(const SkippedDisk& disk) {
  nlohmann::ordered_json json = {{"device", JsonText(disk.name)}, {"reason", disk.reason}};
  if (!disk.detail.empty()) json["detail"] = JsonText(disk.detail);
  return json;
}

nlohmann::ordered_json StatusJson(const EnclosureInfo& info, const RaidStatusRecord& record) {
  nlohmann::ordered_json disks = nlohmann::ordered_json::array();
  for (const DiskPort port : {DiskPort::P0, DiskPort::P1}) {
    const DiskStatus disk = DiskStatusOf(record, port);
    disks.push_back({{"port", PortName(port)},
                     {"state", DiskStateName(disk.portState)},
                     {"model", JsonText(disk.model)},
                     {"serial", JsonText(disk.serial)},
                     {"sectors", disk.sectors},
                     {"gb", GigabytesOf(disk.sectors)},
                     {"sata_generation", disk.sataGeneration},
                     {"bad_sector", BadSectorMark(record, port)}});
  }
  const Activity activity = ActivityOf(record, info.autoScanSupported);
  nlohmann::ordered_json running = nullptr;
  if (activity.running)
    running = {{"kind", activity.scan ? "scan" : "rebuild"},
               {"disk", PortName(activity.disk)},
               {"percent", activity.percent}};
  return {
      {"device", JsonText(info.name)},
      {"model", JsonText(info.model)},
      {"serial", JsonText(info.serial)},
      {"firmware", {{"revision", JsonText(info.revision)}, {"code", JsonText(FirmwareSuffixText(record))}}},
      {"mode", std::string(RaidModeName(record.systemRaidMode))},
      {"capacity", {{"sectors", record.configuredSectors}, {"gb", GigabytesOf(record.configuredSectors)}}},
      {"state", activity.running ? (activity.scan ? "scanning" : "rebuilding") : IdleStateName(record)},
      {"activity", running},
      {"disks", disks},
      {"bad_sectors", {{"count", record.badSectorCount}, {"lbas", BadSectorLbas(record)}}},
      {"buzzer", BuzzerMuted(record) ? "off" : "on"},
      {"auto_scan", AutoScanOn(record) ? "on" : "off"},
      {"auto_scan_supported", info.autoScanSupported},
  };
}

void PrintEnclosure(std::ostream& out, const EnclosureInfo& info) {
  out << PrintableText(info.name);
  if (!info.genericNode.empty()) out << " (/dev/" << PrintableText(info.genericNode) << ")";
  out << "  " << PrintableText(info.model) << "  serial " << PrintableText(info.serial) << "  F/W "
      << PrintableText(info.revision) << '\n';
  std::vector<std::string> paths = info.paths;
  if (!info.frameLayout.empty())
    std::replace(paths.begin(), paths.end(), std::string("vendor-scsi"),
                 "vendor-scsi (" + info.frameLayout + ")");
  std::vector<std::string> volumes;
  for (const std::string& volume : info.volumes) volumes.push_back(PrintableText(volume));
  out << "  paths: " << Joined(paths, ", ")
      << "   volumes: " << (volumes.empty() ? "none" : Joined(volumes, " ")) << '\n';
}

void PrintStatus(std::ostream& out, const EnclosureInfo& info, const RaidStatusRecord& record) {
  out << PrintableText(info.name) << "  " << PrintableText(info.model) << "  serial "
      << PrintableText(info.serial) << '\n';
  out << "  Firmware:   " << PrintableText(info.revision) << "." << PrintableText(FirmwareSuffixText(record))
      << '\n';
  out << "  RAID mode:  " << RaidModeName(record.systemRaidMode) << '\n';
  out << "  Capacity:   " << CapacityText(record.configuredSectors) << '\n';
  const Activity activity = ActivityOf(record, info.autoScanSupported);
  out << "  State:      ";
  if (!activity.running) {
    const std::string idle = IdleStateName(record);
    out << (idle == "normal" ? "Normal" : idle == "failure" ? "Failure" : "Single HDD Present");
  } else if (activity.scan) {
    out << PortName(activity.disk) << " Scan " << activity.percent << "%";
  } else {
    out << "Rebuild " << (activity.disk == DiskPort::P0 ? "P1 --> P0 " : "P0 --> P1 ") << activity.percent
        << "%";
  }
  out << '\n';
  for (const DiskPort port : {DiskPort::P0, DiskPort::P1}) {
    const DiskStatus disk = DiskStatusOf(record, port);
    out << "  " << PortName(port) << ":         " << DiskStateName(disk.portState);
    if ((disk.portState & (PortFlag::P0Initialized | PortFlag::P0Failed)) != 0) {
      out << ", SATA" << static_cast<unsigned>(disk.sataGeneration) << ", "
          << PrintableText(Trimmed(disk.model)) << ", serial " << PrintableText(Trimmed(disk.serial)) << ", "
          << CapacityText(disk.sectors);
    }
    if (BadSectorMark(record, port)) out << "  [Bad Sector]";
    out << '\n';
  }
  const std::vector<std::uint32_t> lbas = BadSectorLbas(record);
  out << "  Bad sectors: " << static_cast<unsigned>(record.badSectorCount);
  if (!lbas.empty()) {
    out << " (last LBAs:";
    for (const std::uint32_t lba : lbas) out << ' ' << lba;
    out << ')';
  }
  out << '\n';
  out << "  Buzzer:     " << (BuzzerMuted(record) ? "off (muted)" : "on") << '\n';
  out << "  Auto scan:  " << (AutoScanOn(record) ? "on" : "off")
      << (info.autoScanSupported ? "" : " (not supported by this firmware)") << '\n';
}

}  // namespace caspira::cli
