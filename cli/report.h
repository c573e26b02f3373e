// What list and status print: the enclosures and their status records, as text for a
// terminal and as JSON (docs/cli.md describes the shapes; they are stable).
#pragma once

#include <nlohmann/json.hpp>
#include <ostream>

#include "cli/session.h"
#include "raid/raid_status_record.h"

namespace caspira::cli {

// A device text as a JSON string: Latin-1 to UTF-8, byte for byte.
nlohmann::ordered_json JsonText(const std::string& latin1);

nlohmann::ordered_json EnclosureJson(const EnclosureInfo& info);
nlohmann::ordered_json SkippedJson(const SkippedDisk& disk);
nlohmann::ordered_json StatusJson(const EnclosureInfo& info, const RaidStatusRecord& record);

void PrintEnclosure(std::ostream& out, const EnclosureInfo& info);
void PrintStatus(std::ostream& out, const EnclosureInfo& info, const RaidStatusRecord& record);

// The running rebuild or scan of a record, as the panel tells them apart.
struct Activity {
  bool running = false;
  bool scan = false;
  DiskPort disk = DiskPort::P0;  // the disk scanned, or the disk being rebuilt
  unsigned percent = 0;
};
Activity ActivityOf(const RaidStatusRecord& record, bool autoScanSupported);

// "absent", "initialized", "failed", "inserted" or "none": the first port bit present, in
// the panel's order.
const char* DiskStateName(std::uint8_t portState);

}  // namespace caspira::cli
