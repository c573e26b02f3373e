/*
 * Reads each enclosure's RAID status record once and turns the readings into three monitoring
 * outputs: health bits for the exit code, one Nagios/Icinga check line with performance data, and
 * a Prometheus text exposition. ReadEnclosures yields EnclosureReading values that every other
 * public function here consumes. Assess judges one enclosure, and Raise keeps the worst level
 * across all of them. Exposition writes each metric family's HELP and TYPE lines and remembers the
 * family's name, so a Family call must come before its samples. Device text goes through Shown
 * before it reaches a label or a line.
 */
#include "cli/health.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "platform/text.h"

namespace caspira::cli {
namespace {

// A device text for a label or a status line: control bytes as \xNN, as on a terminal.
std::string Shown(const std::string& latin1) {
  return PrintableText(latin1);
}

// ---- check ----

std::string EnclosureName(const EnclosureInfo& info) {
  return Shown(info.name) + " (" + Shown(info.serial) + ")";
}

// What the check line says of one enclosure, and how bad it is.
struct Finding {
  CheckLevel level = CheckLevel::Ok;
  std::string text;
};

// Only ever raises, never lowers. It ranks by its own order, not the enum's numbers (Unknown is 3
// there, Critical 2): with level Unknown and to Critical it becomes Critical, and with level
// Critical and to Unknown it stays Critical.
void Raise(CheckLevel& level, CheckLevel to) {
  // Unknown ranks between warning and critical for the plugin's summary: a critical finding
  // elsewhere is still critical, but an unknown one is worse than a warning.
  const auto rank = [](CheckLevel l) {
    switch (l) {
      case CheckLevel::Ok: return 0;
      case CheckLevel::Warning: return 1;
      case CheckLevel::Unknown: return 2;
      case CheckLevel::Critical: return 3;
    }
    // A value outside the four enumerators ranks as critical.
    return 3;
  };
  if (rank(to) > rank(level)) level = to;
}

// With no view, the finding is only that phrase: Unknown when another program's firmware work
// holds the device, Critical otherwise. With a view, the parts are joined into one text and each
// condition raises the level on its own.
Finding Assess(const EnclosureReading& reading, const CheckOptions& options) {
  Finding finding;
  if (!reading.view) {
    if (reading.error && reading.error->kind == ErrorKind::InUse) {
      finding = {CheckLevel::Unknown, "firmware work in progress"};
    } else {
      finding = {CheckLevel::Critical, "not answering"};
    }
    return finding;
  }
  const RaidStatusView& view = *reading.view;
  const RaidHealth health = HealthOf(view);
  std::vector<std::string> parts;
  for (const DiskView& disk : view.disks) {
    if (disk.state == DiskState::Absent || disk.state == DiskState::Failed)
      parts.push_back(std::string(PortName(disk.port)) + " " + DiskStateName(disk.state));
  }
  if (health.diskMissing) {
    Raise(finding.level, CheckLevel::Critical);
    // A missing disk that no port shows as absent or failed still needs words; which words depends
    // on the array state.
    if (parts.empty())
      parts.push_back(view.state == ArrayState::Failure ? "no disk initialized" : "single disk");
  }
  if (view.activity) {
    const ActivityView& activity = *view.activity;
    if (activity.scan) {
      parts.push_back(std::string("scanning ") + PortName(activity.disk) + " " +
                      std::to_string(activity.percent) + "%");
      Raise(finding.level, options.scan);
    } else {
      // The port named is the one being written, so a rebuild onto P0 reads "P1 --> P0".
      parts.push_back(std::string("rebuilding ") +
                      (activity.disk == DiskPort::P0 ? "P1 --> P0 " : "P0 --> P1 ") +
                      std::to_string(activity.percent) + "%");
      Raise(finding.level, options.rebuild);
    }
  }
  if (health.badSectors) {
    const unsigned count = view.badSectorCount;
    parts.push_back(std::to_string(count) + (count == 1 ? " bad sector" : " bad sectors"));
    // Critical is tested first, so a count that meets both thresholds is critical; a threshold of
    // 0 never fires. With warning 1 and critical 10, a count of 3 warns and 12 is critical. A
    // count under both is still listed, at level Ok.
    if (options.criticalBadSectors > 0 && count >= options.criticalBadSectors) {
      Raise(finding.level, CheckLevel::Critical);
    } else if (options.warningBadSectors > 0 && count >= options.warningBadSectors) {
      Raise(finding.level, CheckLevel::Warning);
    }
  }
  // Only when nothing was found worth naming, for example a healthy mirror, which reads "normal".
  if (parts.empty())
    parts.push_back(view.state == ArrayState::Normal ? "normal" : ArrayStateName(view.state));
  for (const std::string& part : parts) finding.text += (finding.text.empty() ? "" : ", ") + part;
  return finding;
}

// A performance-data label: no quote or equals sign may stand in it. By disk name, as two
// enclosures may report one serial.
std::string PerfLabel(const EnclosureInfo& info, const char* what) {
  std::string label = Shown(info.name) + " " + what;
  std::replace_if(
      label.begin(), label.end(), [](char c) { return c == '\'' || c == '='; }, '_');
  return "'" + label + "'";
}

// ---- Prometheus ----

// A label value as the exposition format wants it: backslash, quote and line feed escaped.
std::string LabelValue(const std::string& utf8) {
  std::string escaped;
  for (const char c : utf8) {
    if (c == '\\') {
      escaped += "\\\\";
    } else if (c == '"') {
      escaped += "\\\"";
    } else if (c == '\n') {
      escaped += "\\n";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

std::string Number(double value) {
  char text[32];
  // Seventeen significant digits give a double back exactly when it is parsed again; 1 prints as
  // "1" and 0.42 as "0.42".
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

// name_ carries the last family's name into each Sample, so samples go out under whichever family
// was started last.
class Exposition {
 public:
  explicit Exposition(std::ostream& out) : out_(out) {}

  // Starts a metric family; its samples follow.
  void Family(const char* name, const char* type, const char* help) {
    out_ << "# HELP " << name << ' ' << help << '\n' << "# TYPE " << name << ' ' << type << '\n';
    name_ = name;
  }
  void Sample(const std::vector<std::pair<std::string, std::string>>& labels, double value) {
    out_ << name_;
    if (!labels.empty()) {
      out_ << '{';
      bool first = true;
      for (const auto& [label, text] : labels) {
        // Labels are comma-joined in the order given; only the value is escaped, because the label
        // names come from this file.
        out_ << (first ? "" : ",") << label << "=\"" << LabelValue(text) << '"';
        first = false;
      }
      out_ << '}';
    }
    out_ << ' ' << Number(value) << '\n';
  }

 private:
  std::ostream& out_;
  std::string name_;
};

using Labels = std::vector<std::pair<std::string, std::string>>;

// The disk's name keeps the series of two enclosures that report one serial apart (as
// node_exporter's disk metrics, it changes when the disk comes back under another name).
Labels EnclosureLabels(const EnclosureInfo& info) {
  return {{"device", Shown(info.name)}, {"serial", Shown(info.serial)}, {"model", Shown(info.model)}};
}

// Takes the labels by value, so the caller's list keeps its length and several samples can extend
// one base list.
Labels With(Labels labels, std::string name, std::string value) {
  labels.emplace_back(std::move(name), std::move(value));
  return labels;
}

// Every state is sampled for each enclosure, 1 for its own and 0 for the others, so a state that
// is left keeps a series at 0 rather than vanishing.
constexpr std::array kArrayStates = {ArrayState::Normal, ArrayState::SingleDisk, ArrayState::Failure,
                                     ArrayState::Rebuilding, ArrayState::Scanning};
constexpr std::array kDiskStates = {DiskState::Initialized, DiskState::Inserted, DiskState::Failed,
                                    DiskState::Absent, DiskState::None};

}  // namespace

// The info is taken for every slot, even when its record cannot be read; readings keep the order
// of slots.
std::vector<EnclosureReading> ReadEnclosures(Session& session, const std::vector<std::size_t>& slots) {
  std::vector<EnclosureReading> readings;
  for (const std::size_t slot : slots) {
    EnclosureReading reading;
    reading.info = session.Info(slot);
    Result<Sector> read = session.ReadRecord(slot);
    if (read) {
      reading.view = ViewOfRecord(DecodeRaidStatusRecord(*read), reading.info.autoScanSupported, 0xFF);
    } else {
      reading.error = read.error();
    }
    readings.push_back(std::move(reading));
  }
  return readings;
}

// The bits are OR'd across enclosures. One degraded mirror plus one silent enclosure gives 8 | 64
// = 72. A failed read whose error is InUse adds nothing; one without a recorded error counts as
// not answering.
int HealthExitBits(const std::vector<EnclosureReading>& readings) {
  int bits = 0;
  for (const EnclosureReading& reading : readings) {
    if (!reading.view) {
      if (!reading.error || reading.error->kind != ErrorKind::InUse) bits |= kHealthNotAnswering;
      continue;
    }
    const RaidHealth health = HealthOf(*reading.view);
    if (health.diskMissing) bits |= kHealthDiskMissing;
    if (health.rebuilding) bits |= kHealthRebuilding;
    if (health.badSectors) bits |= kHealthBadSectors;
  }
  return bits;
}

const char* CheckLevelName(CheckLevel level) {
  switch (level) {
    case CheckLevel::Ok: return "OK";
    case CheckLevel::Warning: return "WARNING";
    case CheckLevel::Critical: return "CRITICAL";
    case CheckLevel::Unknown: return "UNKNOWN";
  }
  return "UNKNOWN";
}

// Enclosures with problems come first in the line and healthy ones after. Performance data is
// written only for enclosures that gave a view.
CheckResult EvaluateCheck(const std::vector<EnclosureReading>& readings,
                          const std::vector<std::string>& inUse, const CheckOptions& options) {
  CheckResult result;
  std::vector<std::string> problems;
  std::vector<std::string> fine;
  std::string perf;
  for (const EnclosureReading& reading : readings) {
    const Finding finding = Assess(reading, options);
    Raise(result.level, finding.level);
    (finding.level == CheckLevel::Ok ? fine : problems)
        .push_back(EnclosureName(reading.info) + " " + finding.text);
    if (!reading.view) continue;
    const RaidStatusView& view = *reading.view;
    // Only one activity runs at a time, so at most one of rebuild and scan is nonzero.
    const unsigned rebuild = view.activity && !view.activity->scan ? view.activity->percent : 0;
    const unsigned scan = view.activity && view.activity->scan ? view.activity->percent : 0;
    // A threshold of 0 leaves its field empty. With warning 1 and critical 0, an entry reads 'sda
    // bad sectors'=2;1;;0.
    const auto threshold = [](unsigned value) { return value > 0 ? std::to_string(value) : std::string(); };
    perf += " " + PerfLabel(reading.info, "bad sectors") + "=" + std::to_string(view.badSectorCount) + ";" +
            threshold(options.warningBadSectors) + ";" + threshold(options.criticalBadSectors) + ";0";
    perf += " " + PerfLabel(reading.info, "rebuild") + "=" + std::to_string(rebuild) + "%;;;0;100";
    perf += " " + PerfLabel(reading.info, "scan") + "=" + std::to_string(scan) + "%;;;0;100";
  }
  // Disks held by another program count as found but make the result UNKNOWN, unless something
  // else is critical.
  for (const std::string& name : inUse) {
    Raise(result.level, CheckLevel::Unknown);
    problems.push_back(Shown(name) + " firmware work in progress");
  }
  const std::size_t found = readings.size() + inUse.size();
  // With expected 2 and one enclosure found, "1 of 2 enclosures found" goes at the very front and
  // the level is critical.
  if (found < options.expected) {
    Raise(result.level, CheckLevel::Critical);
    problems.insert(problems.begin(), found == 0
                                          ? std::string("no enclosure found")
                                          : std::to_string(found) + " of " +
                                                std::to_string(options.expected) + " enclosures found");
  }
  std::string text;
  for (const std::string& part : problems) text += (text.empty() ? "" : "; ") + part;
  for (const std::string& part : fine) text += (text.empty() ? "" : "; ") + part;
  // Reached only when nothing was read, nothing was in use and expected is 0.
  if (text.empty()) text = "no enclosure found";
  result.line = std::string("CASPIRA ") + CheckLevelName(result.level) + " - " + text;
  // The pipe separates the readable text from the performance data.
  if (!perf.empty()) result.line += " |" + perf;
  return result;
}

CheckResult UnknownCheck(const std::string& why) {
  return {CheckLevel::Unknown, "CASPIRA UNKNOWN - " + PrintableUtf8(why)};
}

// The info and up families cover every enclosure. The state families cover only those with a view.
// Rate families appear only if some input has a rate, and monitor counters only if some input has
// counters.
void WritePrometheus(std::ostream& out, const std::vector<MetricsInput>& enclosures) {
  Exposition metrics(out);
  metrics.Family("caspira_enclosure_info", "gauge",
                 "An enclosure found: its firmware and RAID mode in the labels, always 1.");
  for (const MetricsInput& in : enclosures) {
    const EnclosureInfo& info = in.reading.info;
    Labels labels = EnclosureLabels(info);
    labels.emplace_back("firmware", Shown(info.revision));
    // A mode label appears only when the record was read.
    if (in.reading.view) labels.emplace_back("mode", in.reading.view->modeName);
    metrics.Sample(labels, 1);
  }
  metrics.Family("caspira_enclosure_up", "gauge", "Whether the enclosure's status record was read.");
  for (const MetricsInput& in : enclosures)
    metrics.Sample(EnclosureLabels(in.reading.info), in.reading.view ? 1 : 0);

  // Calls each with the base labels and view of every enclosure that gave a view, skipping the
  // rest.
  const auto answered = [&enclosures](auto&& each) {
    for (const MetricsInput& in : enclosures)
      if (in.reading.view) each(EnclosureLabels(in.reading.info), *in.reading.view);
  };
  metrics.Family("caspira_raid_state", "gauge",
                 "The state of the RAID: 1 for the state it is in, 0 for the others.");
  answered([&](const Labels& labels, const RaidStatusView& view) {
    for (const ArrayState state : kArrayStates)
      metrics.Sample(With(labels, "state", ArrayStateName(state)), view.state == state ? 1 : 0);
  });
  metrics.Family("caspira_disk_state", "gauge",
                 "The state of a disk: 1 for the state it is in, 0 for the others.");
  answered([&](const Labels& labels, const RaidStatusView& view) {
    for (const DiskView& disk : view.disks)
      for (const DiskState state : kDiskStates)
        metrics.Sample(With(With(labels, "port", PortName(disk.port)), "state", DiskStateName(state)),
                       disk.state == state ? 1 : 0);
  });
  metrics.Family("caspira_disk_bad_sector", "gauge",
                 "Whether the controller marks a bad sector found on the disk.");
  answered([&](const Labels& labels, const RaidStatusView& view) {
    for (const DiskView& disk : view.disks)
      metrics.Sample(With(labels, "port", PortName(disk.port)), disk.badSector ? 1 : 0);
  });
  metrics.Family("caspira_activity", "gauge", "Whether a rebuild or a surface scan runs (kind label).");
  answered([&](const Labels& labels, const RaidStatusView& view) {
    // Both kinds are sampled for each enclosure: the running one is 1 and the other, or both when
    // idle, 0.
    for (const bool scan : {false, true})
      metrics.Sample(With(labels, "kind", scan ? "scan" : "rebuild"),
                     view.activity && view.activity->scan == scan ? 1 : 0);
  });
  metrics.Family("caspira_activity_progress_ratio", "gauge",
                 "How far the running rebuild or scan has come, 0 to 1 (0 when none runs).");
  answered([&](const Labels& labels, const RaidStatusView& view) {
    for (const bool scan : {false, true})
      metrics.Sample(With(labels, "kind", scan ? "scan" : "rebuild"),
                     view.activity && view.activity->scan == scan ? view.activity->percent / 100.0 : 0);
  });
  metrics.Family("caspira_bad_sectors", "gauge", "Bad sectors the controller has found.");
  answered(
      [&](const Labels& labels, const RaidStatusView& view) { metrics.Sample(labels, view.badSectorCount); });
  metrics.Family("caspira_buzzer_enabled", "gauge", "Whether the buzzer sounds (0: muted).");
  answered([&](const Labels& labels, const RaidStatusView& view) {
    metrics.Sample(labels, view.buzzerMuted ? 0 : 1);
  });
  metrics.Family("caspira_auto_scan_enabled", "gauge", "Whether the automatic surface scan is on.");
  answered([&](const Labels& labels, const RaidStatusView& view) {
    metrics.Sample(labels, view.autoScanOn ? 1 : 0);
  });

  // Samples only enclosures that have a rate, a view and a running activity; the kind label
  // follows that activity.
  const auto rated = [&enclosures](auto&& each) {
    for (const MetricsInput& in : enclosures)
      if (in.rate && in.reading.view && in.reading.view->activity)
        each(With(EnclosureLabels(in.reading.info), "kind",
                  in.reading.view->activity->scan ? "scan" : "rebuild"),
             *in.rate);
  };
  if (std::any_of(enclosures.begin(), enclosures.end(),
                  [](const MetricsInput& in) { return in.rate.has_value(); })) {
    metrics.Family(
        "caspira_activity_progress_rate", "gauge",
        "How fast the running rebuild or scan goes, in ratio per second (only once it has moved).");
    rated([&](const Labels& labels, const ProgressRate& rate) {
      // Dividing by 100 turns percent per second into the ratio per second that the progress
      // family uses.
      metrics.Sample(labels, rate.percentPerSecond / 100);
    });
    metrics.Family(
        "caspira_activity_remaining_seconds", "gauge",
        "When the running rebuild or scan will be done, at its rate so far (only once it has moved).");
    rated([&](const Labels& labels, const ProgressRate& rate) { metrics.Sample(labels, rate.secondsLeft); });
  }

  const bool monitored = std::any_of(enclosures.begin(), enclosures.end(),
                                     [](const MetricsInput& in) { return in.counters.has_value(); });
  // Runs without monitor counters end here, with no counter families at all.
  if (!monitored) return;
  metrics.Family("caspira_last_good_read_timestamp_seconds", "gauge",
                 "When the enclosure's status record was last read whole (Unix time).");
  for (const MetricsInput& in : enclosures)
    if (in.counters && in.counters->lastGoodRead)
      metrics.Sample(EnclosureLabels(in.reading.info), *in.counters->lastGoodRead);
  metrics.Family("caspira_read_failures_total", "counter",
                 "Status reads that failed since the monitor started.");
  for (const MetricsInput& in : enclosures)
    if (in.counters)
      metrics.Sample(EnclosureLabels(in.reading.info), static_cast<double>(in.counters->failedReads));
}

}  // namespace caspira::cli
