/*
 * Turns enclosure descriptions and status views into JSON objects and into text for a terminal.
 * Device strings are Latin-1 bytes: the JSON side passes them through JsonText, the text side
 * through PrintableText. WriteJson puts the format version in front of whatever object it is
 * given. StatusJson and PrintStatus take an optional pace that adds rate and time left only while
 * a rebuild or scan runs.
 */
#include "cli/report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "application/event_notice.h"
#include "platform/text.h"
#include "raid/start_banner.h"

namespace caspira::cli {
namespace {

// A device's padded field for a terminal: trailing blanks are left out.
std::string Trimmed(const std::string& text) {
  // Only blanks are cut, and only at the end: "ST1000  " gives "ST1000", and an empty or all-blank
  // field gives "".
  const std::size_t end = text.find_last_not_of(' ');
  return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

// The separator goes only between items, so one item gives itself and none gives "".
std::string Joined(const std::vector<std::string>& items, const char* separator) {
  std::string joined;
  for (const std::string& item : items) {
    if (!joined.empty()) joined += separator;
    joined += item;
  }
  return joined;
}

}  // namespace

// Every byte is kept, so the result is a JSON string that is always valid UTF-8.
nlohmann::ordered_json JsonText(const std::string& latin1) {
  return Latin1ToUtf8(latin1);
}

void WriteJson(std::ostream& out, const nlohmann::ordered_json& doc, int indent) {
  // A fresh object built with format_version first keeps that key first, because ordered_json
  // keeps insertion order; the document's keys follow in their own order.
  nlohmann::ordered_json versioned = {{"format_version", kJsonFormatVersion}};
  for (const auto& [key, value] : doc.items()) versioned[key] = value;
  out << versioned.dump(indent, ' ', true, nlohmann::json::error_handler_t::replace) << '\n';
}

// An empty generic node or frame layout becomes JSON null rather than "", so a reader can test for
// absence.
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

// The detail key is present only when there is a detail.
nlohmann::ordered_json SkippedJson(const SkippedDisk& disk) {
  nlohmann::ordered_json json = {{"device", JsonText(disk.name)}, {"reason", disk.reason}};
  if (!disk.detail.empty()) json["detail"] = JsonText(disk.detail);
  return json;
}

// Each disk gets its size both in sectors and in GB; activity is null when nothing runs.
nlohmann::ordered_json StatusJson(const EnclosureInfo& info, const RaidStatusView& view,
                                  const std::optional<ProgressRate>& rate) {
  nlohmann::ordered_json disks = nlohmann::ordered_json::array();
  for (const DiskView& disk : view.disks) {
    disks.push_back({{"port", PortName(disk.port)},
                     {"state", DiskStateName(disk.state)},
                     {"model", JsonText(disk.model)},
                     {"serial", JsonText(disk.serial)},
                     {"sectors", disk.sectors},
                     {"gb", GigabytesOf(disk.sectors)},
                     {"sata_generation", disk.sataGeneration},
                     {"bad_sector", disk.badSector}});
  }
  // Stays null unless a rebuild or scan is running; then kind, disk and percent are always filled.
  nlohmann::ordered_json running = nullptr;
  if (view.activity) {
    running = {{"kind", view.activity->scan ? "scan" : "rebuild"},
               {"disk", PortName(view.activity->disk)},
               {"percent", view.activity->percent}};
    // Unknown (null) until the percent has been seen to move over successive reads.
    running["percent_per_second"] = rate ? nlohmann::ordered_json(rate->percentPerSecond) : nullptr;
    // Rounded to whole seconds with llround, e.g. 125.6 gives 126; null like the rate until the
    // pace is known.
    running["seconds_left"] = rate ? nlohmann::ordered_json(std::llround(rate->secondsLeft)) : nullptr;
  }
  return {
      {"device", JsonText(info.name)},
      {"model", JsonText(info.model)},
      {"serial", JsonText(info.serial)},
      {"firmware", {{"revision", JsonText(info.revision)}, {"code", JsonText(view.firmwareCode)}}},
      {"mode", view.modeName},
      {"capacity", {{"sectors", view.capacitySectors}, {"gb", GigabytesOf(view.capacitySectors)}}},
      {"state", ArrayStateName(view.state)},
      {"activity", running},
      {"disks", disks},
      {"bad_sectors", {{"count", view.badSectorCount}, {"lbas", view.badSectorLbas}}},
      {"buzzer", view.buzzerMuted ? "off" : "on"},
      {"auto_scan", view.autoScanOn ? "on" : "off"},
      {"auto_scan_supported", view.autoScanSupported},
  };
}

// Writes two lines: name, generic node, model, serial and firmware on the first; paths and volumes
// on the second.
void PrintEnclosure(std::ostream& out, const EnclosureInfo& info) {
  out << PrintableText(info.name);
  if (!info.genericNode.empty()) out << " (/dev/" << PrintableText(info.genericNode) << ")";
  out << "  " << PrintableText(info.model) << "  serial " << PrintableText(info.serial) << "  F/W "
      << PrintableText(info.revision) << '\n';
  // A copy, so the vendor-scsi entry can be labelled with its frame layout, e.g. "vendor-scsi
  // (one-prefix)", without touching info.
  std::vector<std::string> paths = info.paths;
  if (!info.frameLayout.empty())
    std::replace(paths.begin(), paths.end(), std::string("vendor-scsi"),
                 "vendor-scsi (" + info.frameLayout + ")");
  std::vector<std::string> volumes;
  for (const std::string& volume : info.volumes) volumes.push_back(PrintableText(volume));
  // With no volumes the word "none" is printed instead of an empty list.
  out << "  paths: " << Joined(paths, ", ")
      << "   volumes: " << (volumes.empty() ? "none" : Joined(volumes, " ")) << '\n';
}

void PrintStatus(std::ostream& out, const EnclosureInfo& info, const RaidStatusView& view,
                 const std::optional<ProgressRate>& rate) {
  out << PrintableText(info.name) << "  " << PrintableText(info.model) << "  serial "
      << PrintableText(info.serial) << '\n';
  out << "  Firmware:   " << PrintableText(info.revision) << "." << PrintableText(view.firmwareCode) << '\n';
  out << "  RAID mode:  " << view.modeName << '\n';
  out << "  Capacity:   " << CapacityText(view.capacitySectors) << '\n';
  out << "  State:      ";
  // With no activity, any state other than Normal or Failure prints as Single HDD Present; with
  // one, the activity's own text replaces the state.
  if (!view.activity) {
    out << (view.state == ArrayState::Normal    ? "Normal"
            : view.state == ArrayState::Failure ? "Failure"
                                                : "Single HDD Present");
  } else {
    out << ActivityText(*view.activity);
  }
  if (view.activity && rate) {
    char pace[32];
    // Per second times 60 gives percent per minute: 0.05 prints as "3.00".
    std::snprintf(pace, sizeof pace, "%.2f", rate->percentPerSecond * 60);
    out << " (" << pace << "%/min, " << TimeLeftText(rate->secondsLeft) << ")";
  }
  out << '\n';
  for (const DiskView& disk : view.disks) {
    out << "  " << PortName(disk.port) << ":         " << DiskStateName(disk.state);
    // Model, serial, SATA generation and capacity are printed only when either of these two flags
    // is set in the disk's port bits.
    if ((disk.portBits & (PortFlag::P0Initialized | PortFlag::P0Failed)) != 0) {
      out << ", SATA" << static_cast<unsigned>(disk.sataGeneration) << ", "
          << PrintableText(Trimmed(disk.model)) << ", serial " << PrintableText(Trimmed(disk.serial)) << ", "
          << CapacityText(disk.sectors);
    }
    if (disk.badSector) out << "  [Bad Sector]";
    out << '\n';
  }
  out << "  Bad sectors: " << view.badSectorCount;
  if (!view.badSectorLbas.empty()) {
    out << " (last LBAs:";
    // The LBAs are printed in the order the view holds them.
    for (const std::uint32_t lba : view.badSectorLbas) out << ' ' << lba;
    out << ')';
  }
  out << '\n';
  out << "  Buzzer:     " << (view.buzzerMuted ? "off (muted)" : "on") << '\n';
  // The note is added whatever the on/off value, whenever the firmware lacks support.
  out << "  Auto scan:  " << (view.autoScanOn ? "on" : "off")
      << (view.autoScanSupported ? "" : " (not supported by this firmware)") << '\n';
}

}  // namespace caspira::cli
