// What list and status print: the enclosures and their status records, as text for a
// terminal and as JSON (docs/cli.md describes the shapes; they are stable).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>

#include "cli/session.h"
#include "raid/progress_estimate.h"
#include "raid/status_view.h"

namespace caspira::cli {

// A device text as a JSON string: Latin-1 to UTF-8, byte for byte.
nlohmann::ordered_json JsonText(const std::string& latin1);

// The version of caspira-cli's JSON documents: it grows when a field changes meaning or goes
// away, not when one is added.
inline constexpr int kJsonFormatVersion = 1;

// Writes `doc` (an object) as one document: its format version first, pretty (`indent` 2)
// or on one line (-1). Everything outside ASCII is written escaped (a backslash, u and four
// hex digits), so no byte a
// device sent (C1 controls, DEL) reaches a terminal raw, and the document stays valid UTF-8.
void WriteJson(std::ostream& out, const nlohmann::ordered_json& doc, int indent);

nlohmann::ordered_json EnclosureJson(const EnclosureInfo& info);
nlohmann::ordered_json SkippedJson(const SkippedDisk& disk);
// `rate`: the running rebuild's or scan's pace, once known (ProgressEstimate).
nlohmann::ordered_json StatusJson(const EnclosureInfo& info, const RaidStatusView& view,
                                  const std::optional<ProgressRate>& rate = std::nullopt);

void PrintEnclosure(std::ostream& out, const EnclosureInfo& info);
void PrintStatus(std::ostream& out, const EnclosureInfo& info, const RaidStatusView& view,
                 const std::optional<ProgressRate>& rate = std::nullopt);

}  // namespace caspira::cli
