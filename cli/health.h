// What monitoring reads from caspira-cli: each enclosure's status taken once, its health as
// exit-code bits, one line for a Nagios/Icinga check, and the Prometheus text exposition.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cli/session.h"
#include "device/result.h"
#include "raid/progress_estimate.h"
#include "raid/status_view.h"

namespace caspira::cli {

// Health above a command's own exit code. The command's codes (0 to 5) fit in the low three
// bits and keep their meaning; these bits are added to them, so `code & 7` is the command's
// outcome and `code >> 3` the health found (a status of a degraded mirror beside one that
// does not answer exits 4 | 8 | 64 = 76).
inline constexpr int kHealthDiskMissing = 8;    // a disk failed or missing
inline constexpr int kHealthRebuilding = 16;    // a rebuild running
inline constexpr int kHealthBadSectors = 32;    // bad sectors found
inline constexpr int kHealthNotAnswering = 64;  // an enclosure did not answer its status read

// One enclosure's status as read now: its view, or why there is none.
struct EnclosureReading {
  EnclosureInfo info;
  std::optional<RaidStatusView> view;
  std::optional<Error> error;
};

// Reads the status records of `slots`, one after the other.
std::vector<EnclosureReading> ReadEnclosures(Session& session, const std::vector<std::size_t>& slots);

// The health bits of the enclosures read; one held by another program's firmware work is not
// counted as not answering (its own exit code says it is busy).
int HealthExitBits(const std::vector<EnclosureReading>& readings);

// ---- Nagios/Icinga check ----

enum class CheckLevel : std::uint8_t { Ok = 0, Warning = 1, Critical = 2, Unknown = 3 };
const char* CheckLevelName(CheckLevel level);

struct CheckOptions {
  unsigned expected = 1;            // fewer enclosures found than this is critical
  unsigned warningBadSectors = 1;   // this many bad sectors or more is a warning (0: never)
  unsigned criticalBadSectors = 0;  // this many or more is critical (0: never)
  CheckLevel rebuild = CheckLevel::Warning;
  CheckLevel scan = CheckLevel::Ok;
};

struct CheckResult {
  CheckLevel level = CheckLevel::Ok;
  std::string line;  // "CASPIRA WARNING - ... | perfdata", printable, one line
};

// `inUse`: disks another program's firmware work kept from this run (their state is unknown).
CheckResult EvaluateCheck(const std::vector<EnclosureReading>& readings,
                          const std::vector<std::string>& inUse, const CheckOptions& options);
// A check that could not look at all (no access, a detection that failed): UNKNOWN.
CheckResult UnknownCheck(const std::string& why);

// ---- Prometheus ----

// What the monitor knows of an enclosure beyond its last record.
struct PollCounters {
  std::optional<double> lastGoodRead;  // Unix time of the last record read whole
  std::uint64_t failedReads = 0;       // since the monitor started
};

struct MetricsInput {
  EnclosureReading reading;
  std::optional<PollCounters> counters;  // only from the monitor
  // The running rebuild's or scan's, once known: from the monitor's reads, or from those of
  // earlier status runs.
  std::optional<ProgressRate> rate;
};

// The Prometheus text exposition format (version 0.0.4) of the enclosures.
void WritePrometheus(std::ostream& out, const std::vector<MetricsInput>& enclosures);

}  // namespace caspira::cli
