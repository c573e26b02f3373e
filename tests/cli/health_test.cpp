// What monitoring systems read from caspira-cli, over a table of simulated worlds: the
// Nagios/Icinga check's line and exit code, the Prometheus text read back by Prometheus' own
// Python parser, the empty documents when nothing is found, and the monitor's text file,
// event choice and test events.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "cli/health.h"
#include "support/process.h"
#include "tests/cli/cli_fixture.h"

namespace caspira {
namespace {

using json = nlohmann::json;
using testing::CliRun;
using testing::CliWorld;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Counts matches that do not overlap: each search starts again just past the end of the previous
// match, so "aaaa" holds "aa" twice, not three times. The tests use it to prove that a message is
// printed exactly once.
int CountOf(const std::string& text, const std::string& part) {
  int count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
    ++count;
  return count;
}

// A single SATA enclosure on drive 1, which the expected outputs call sdb with serial SN-1;
// kSecond adds drive 2, called sdc with serial SN-2, for cases with two enclosures.
const std::string kSata = "enclosure 1 sata revision 091102.3 model \"TALVEN TR-2S\" serial SN-1\n";
const std::string kSecond = "enclosure 2 sata revision 091102.3 model \"TALVEN TR-2S\" serial SN-2\n";

// ---- the check ----

TEST(CliCheck, EachWorldGivesItsLevelAndLine) {
  // One row per case: a scenario, the options placed after "check", the exit code expected, and a
  // piece of text the single output line must contain.
  const struct {
    const char* name;
    std::string scenario;
    std::vector<std::string> options;
    int code;  // 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN
    const char* says;
  } cases[] = {
      // clang-format off
      {"healthy", kSata, {}, 0, "CASPIRA OK - sdb (SN-1) normal"},
      {"a disk pulled", kSata + "remove 1 P1\n", {}, 2, "sdb (SN-1) P1 absent"},
      {"a disk failed", kSata + "fail 1 P0\n", {}, 2, "sdb (SN-1) P0 failed"},
      {"both pulled", kSata + "remove 1 P0\nremove 1 P1\n", {}, 2, "P0 absent, P1 absent"},
      {"rebuilding", kSata + "rebuild 1 P1 seconds 100 from 40\n", {}, 1, "rebuilding P0 --> P1 40%"},
      {"a rebuild that is fine", kSata + "rebuild 1 P1 seconds 100 from 40\n", {"--rebuild", "ok"}, 0,
       "CASPIRA OK"},
      {"a rebuild that is critical", kSata + "rebuild 1 P1 seconds 100\n", {"--rebuild", "critical"}, 2,
       "rebuilding"},
      {"scanning", kSata + "scan 1 P0 seconds 100\n", {}, 0, "scanning P0 0%"},
      {"a scan that warns", kSata + "scan 1 P0 seconds 100\n", {"--scan", "warning"}, 1, "scanning P0"},
      {"bad sectors", kSata + "bad-sectors 1 P0 77 78\n", {}, 1, "sdb (SN-1) 2 bad sectors"},
      {"under the warning level", kSata + "bad-sectors 1 P0 77 78\n", {"--warning-bad-sectors", "3"}, 0,
       "2 bad sectors"},
      {"at the critical level", kSata + "bad-sectors 1 P0 77 78\n", {"--critical-bad-sectors", "2"}, 2,
       "2 bad sectors"},
      {"not answering", kSata + "refuse-every 1 scsi 0x28 lba 33\n", {}, 2, "sdb (SN-1) not answering"},
      {"no enclosure", "disk 0\n", {}, 2, "CASPIRA CRITICAL - no enclosure found"},
      {"none expected", "disk 0\n", {"--expect", "0"}, 0, "CASPIRA OK - no enclosure found"},
      {"one missing of two", kSata, {"--expect", "2"}, 2, "1 of 2 enclosures found"},
      {"the one named is gone", kSata, {"sdz"}, 2, "no enclosure \"sdz\""},
      // The worst finding decides; the problems come first.
      {"one bad of two", kSata + kSecond + "remove 2 P0\n", {}, 2,
       "CASPIRA CRITICAL - sdc (SN-2) P0 absent; sdb (SN-1) normal"},
      // clang-format on
  };
  // Each row builds its own CliWorld, so no removal, rebuild or state carries over from one row to
  // the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CliWorld world(c.scenario);
    std::vector<std::string> args{"check"};
    // Options follow "check" exactly as given, so the row {"sdz"} becomes "check sdz" and names a
    // device rather than setting a flag.
    args.insert(args.end(), c.options.begin(), c.options.end());
    const CliRun run = world.Run(args);
    EXPECT_EQ(run.code, c.code) << run.out << run.err;
    EXPECT_THAT(run.out, HasSubstr(c.says));
    // One line: the plugin's whole output.
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
  }
}

// Two bad sectors sit between warning level 1 and the critical level of 5 given here, and the
// rebuild warns by default, so the exit code is 1. The data then reads 2;1;5;0 for the sectors,
// 40% out of 0 to 100 for the rebuild that starts at 40, and 0% for the scan, with no thresholds
// on either.
TEST(CliCheck, PerformanceDataFollowsThePluginFormat) {
  CliWorld world(kSata + "bad-sectors 1 P0 77 78\nrebuild 1 P1 seconds 100 from 40\n");
  const CliRun run = world.Run({"check", "--critical-bad-sectors", "5"});
  ASSERT_EQ(run.code, 1) << run.out;
  // Everything after the first " | " is performance data, so the comparison starts three
  // characters past it.
  const std::size_t bar = run.out.find(" | ");
  ASSERT_NE(bar, std::string::npos) << run.out;
  EXPECT_EQ(run.out.substr(bar + 3),
            "'sdb bad sectors'=2;1;5;0 'sdb rebuild'=40%;;;0;100 'sdb scan'=0%;;;0;100\n");
}

// ---- the documents ----

TEST(CliDocuments, NothingFoundStillGivesADocument) {
  // The only thing in this world is a plain disk, so nothing is found.
  CliWorld world("disk 0\n");
  const CliRun status = world.Run({"status", "--json"});
  // With no enclosure, status exits 3 and still prints a full document with its format version and
  // an empty list.
  EXPECT_EQ(status.code, 3);
  EXPECT_EQ(status.Json(), json::parse(R"({"format_version": 1, "enclosures": []})"));
  EXPECT_THAT(status.err, HasSubstr("no enclosure found"));
  // Naming a device that does not exist, while an enclosure is present, is the same case: exit 3
  // and an empty list.
  const CliRun named = CliWorld(kSata).Run({"status", "sdz", "--json"});
  EXPECT_EQ(named.code, 3);
  EXPECT_EQ(named.Json()["enclosures"], json::array());
  const CliRun list = world.Run({"list", "--json"});
  EXPECT_EQ(list.code, 3);
  EXPECT_EQ(list.Json()["enclosures"], json::array());
}

// Prometheus' own parser (Debian's python3-prometheus-client) reads the text back: one
// sample per line, as {"name", "labels", "value"}.
std::optional<std::vector<json>> ParsePrometheus(const std::string& text, std::string& why) {
  // A missing python or a missing prometheus_client module gives nullopt with a reason, so callers
  // skip the test instead of failing it.
  const char* python = "/usr/bin/python3";
  if (access(python, X_OK) != 0) {
    why = "no /usr/bin/python3";
    return std::nullopt;
  }
  testing::TempDir dir;
  const std::string input = dir / "metrics.prom";
  // The file is written in binary so every byte of the metrics text reaches the parser unchanged,
  // including the hostile ones.
  std::ofstream(input, std::ios::binary) << text;
  const std::string script = dir / "parse.py";
  // The script exits with 77 only when the import fails. That keeps a missing module apart from a
  // parse error, which raises and exits with another non-zero code.
  std::ofstream(script) << R"(import json, sys
try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:
    sys.exit(77)
text = open(sys.argv[1], encoding="utf-8").read()
for family in text_string_to_metric_families(text):
    for s in family.samples:
        print(json.dumps({"name": s.name, "type": family.type, "labels": s.labels, "value": s.value}))
)";
  // The script prints one line per sample, each a JSON object that the loop below parses.
  testing::PipedChild child(python, {script, input});
  std::vector<json> samples;
  while (const auto line = child.ReadLine()) samples.push_back(json::parse(*line));
  const auto status = child.WaitForExit(std::chrono::seconds(60));
  // Exit 77 is the missing module, so the caller gets nullopt and skips; the samples read so far
  // are thrown away.
  if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == 77) {
    why = "no prometheus_client module";
    return std::nullopt;
  }
  // Any other failed exit, such as a parser exception on bad text, fails the test, yet the samples
  // read so far are still returned.
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << child.Errors();
  return samples;
}

// The value of the sample `name` whose labels include `labels`.
std::optional<double> Value(const std::vector<json>& samples, const std::string& name,
                            const std::map<std::string, std::string>& labels) {
  // Returns the value of the first sample with this name whose labels contain every given pair;
  // labels that are not asked for are ignored. A label the sample lacks counts as "", so asking
  // for an empty value matches its absence.
  for (const json& s : samples) {
    if (s["name"] != name) continue;
    bool match = true;
    // Once one pair differs, match stays false for the rest of the pairs.
    for (const auto& [key, value] : labels) match = match && s["labels"].value(key, "") == value;
    if (match) return s["value"].get<double>();
  }
  return std::nullopt;
}

TEST(CliPrometheus, TheDemoReadsBackThroughPrometheusParser) {
  CliWorld demo(sim::DemoScenarioText());
  const CliRun run = demo.Run({"status", "--format", "prometheus"});
  // The exit code is a bitwise OR of health flags, so the demo's rebuild on one enclosure and bad
  // sectors on the other both show in it.
  EXPECT_EQ(run.code, cli::kHealthRebuilding | cli::kHealthBadSectors) << run.err;
  std::string why;
  const auto samples = ParsePrometheus(run.out, why);
  // The skip comes after the exit-code check, so that check still runs on hosts without python.
  if (!samples) GTEST_SKIP() << why;

  const std::map<std::string, std::string> usb = {{"device", "sdb"}, {"serial", "TR2U-0419"}};
  const std::map<std::string, std::string> sata = {{"device", "sdc"}, {"serial", "TR2S-7716"}};
  EXPECT_EQ(Value(*samples, "caspira_enclosure_up", usb), 1);
  // Takes a copy of the labels and adds or replaces one key, so usb and sata stay unchanged
  // between calls.
  auto with = [](std::map<std::string, std::string> labels, const std::string& key,
                 const std::string& value) {
    labels[key] = value;
    return labels;
  };
  // Each state is its own series: the current state is 1 and every other state is 0.
  EXPECT_EQ(Value(*samples, "caspira_raid_state", with(usb, "state", "rebuilding")), 1);
  EXPECT_EQ(Value(*samples, "caspira_raid_state", with(usb, "state", "normal")), 0);
  EXPECT_EQ(Value(*samples, "caspira_disk_state", with(with(usb, "port", "P1"), "state", "inserted")), 1);
  EXPECT_EQ(Value(*samples, "caspira_activity", with(usb, "kind", "rebuild")), 1);
  EXPECT_EQ(Value(*samples, "caspira_activity_progress_ratio", with(usb, "kind", "rebuild")), 0.35);
  EXPECT_EQ(Value(*samples, "caspira_raid_state", with(sata, "state", "scanning")), 1);
  EXPECT_EQ(Value(*samples, "caspira_bad_sectors", sata), 2);
  EXPECT_EQ(Value(*samples, "caspira_disk_bad_sector", with(sata, "port", "P0")), 1);
  EXPECT_EQ(Value(*samples, "caspira_buzzer_enabled", sata), 1);
  EXPECT_EQ(Value(*samples, "caspira_auto_scan_enabled", sata), 1);
  EXPECT_EQ(Value(*samples, "caspira_enclosure_info", with(usb, "model", "TALVEN TR-2U MIRROR")), 1);
  // Gauges only: none of these is a counter, and each series is there once.
  std::set<std::string> series;
  for (const json& s : *samples) {
    EXPECT_EQ(s["type"], "gauge") << s.dump();
    EXPECT_TRUE(series.insert(s["name"].get<std::string>() + s["labels"].dump()).second) << s.dump();
  }
}

// The model and serial hold quotes, a newline, a terminal escape, a backslash and bytes above
// 0x7F, all of which the exposition format must escape or carry through.
TEST(CliPrometheus, HostileTextsAndSilentEnclosuresStayReadable) {
  // Drive 1 refuses the reads its status needs, so sdb is reported as not answering; drive 2 is
  // added below and answers.
  CliWorld world(kSata + "refuse-every 1 scsi 0x28 lba 33\n");
  sim::EnclosureConfig config;
  config.revision = "091102.3";
  config.model = "TALVEN \"Q\"\n\x1B[31m\\\x85\xE9";
  config.serial = "S\"}\n x 1";
  world.world.AddEnclosure(2, config);
  world.Settle();
  const CliRun run = world.Run({"status", "--format", "prometheus"});
  EXPECT_EQ(run.code, 4 | cli::kHealthNotAnswering) << run.err;
  // Every output byte must be a newline or at least 0x20 and not 0x7F. Bytes above 0x7F are
  // allowed, so UTF-8 text can pass.
  for (const char c : run.out) {
    const auto byte = static_cast<unsigned char>(c);
    EXPECT_TRUE(c == '\n' || (byte >= 0x20 && byte != 0x7F)) << "byte " << int(byte);
  }
  // The lone byte 0x85 must not come out as its two-byte UTF-8 form, which some readers take as a
  // line break.
  EXPECT_THAT(run.out, Not(HasSubstr("\xC2\x85")));
  std::string why;
  const auto samples = ParsePrometheus(run.out, why);
  if (!samples) GTEST_SKIP() << why;
  EXPECT_EQ(Value(*samples, "caspira_enclosure_up", {{"device", "sdb"}}), 0);
  // The parser gives back the label exactly as caspira escaped it: the newline appears as the four
  // characters \x0A, and the quote and brace stay as they are.
  EXPECT_EQ(Value(*samples, "caspira_enclosure_up", {{"device", "sdc"}, {"serial", "S\"}\\x0A x 1"}}), 1);
  EXPECT_EQ(Value(*samples, "caspira_enclosure_info",
                  {{"device", "sdc"}, {"model", "TALVEN \"Q\"\\x0A\\x1B[31m\\\\x85\xC3\xA9"}}),
            1);
}

// ---- the monitor ----

std::string ReadFile(const std::string& path) {
  // Reads the whole file as raw bytes, with no change to line endings.
  std::ifstream file(path, std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

// The monitor runs 30 simulated seconds, and sdc refuses reads from second 10, so it is seen both
// up and then down.
TEST(CliMonitorOutputs, TheTextfileFollowsEveryCycle) {
  testing::TempDir dir;
  // sdc stops answering after a while; sdb goes on.
  CliWorld world(kSata + kSecond + "at 10 refuse-every 2 scsi 0x28 lba 33\n");
  const std::string textfile = dir / "caspira.prom";
  const CliRun run =
      world.Run({"monitor", "--log-dir", dir.path(), "--run-for", "30", "--textfile", textfile});
  ASSERT_EQ(run.code, 0) << run.err;
  const std::string text = ReadFile(textfile);
  // This is checked on the raw text before parsing, so it holds even where the Python parser is
  // missing.
  EXPECT_THAT(text, HasSubstr("caspira_read_failures_total{device=\"sdc\",serial=\"SN-2\""));
  // The textfile is written through a temporary file; one left behind in the directory means a
  // cycle did not finish its write.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    EXPECT_THAT(entry.path().filename().string(), Not(HasSubstr(".tmp"))) << "a temporary file was left";
  std::string why;
  const auto samples = ParsePrometheus(text, why);
  if (!samples) GTEST_SKIP() << why;
  EXPECT_EQ(Value(*samples, "caspira_enclosure_up", {{"device", "sdb"}}), 1);
  EXPECT_EQ(Value(*samples, "caspira_enclosure_up", {{"device", "sdc"}}), 0);
  // About 20 seconds of refused reads give at least two failures; value_or(0) makes a missing
  // series fail this check.
  EXPECT_GE(Value(*samples, "caspira_read_failures_total", {{"device", "sdc"}}).value_or(0), 2);
  EXPECT_EQ(Value(*samples, "caspira_read_failures_total", {{"device", "sdb"}}), 0);
  // The last good read is stamped with the real wall clock, not the simulated one, hence the
  // 600-second margin.
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(Value(*samples, "caspira_last_good_read_timestamp_seconds", {{"device", "sdb"}}).value_or(0),
              now, 600);
}

// A rebuild's rate and time left, from the percents of successive reads.
TEST(CliMonitorOutputs, TheTextfileEstimatesWhenARebuildEnds) {
  // After 60 s of a 400 s rebuild, 15% is done. That makes a rate of 1/400 = 0.0025 of the whole
  // per second, and 85% × 400 = 340 s left.
  testing::TempDir dir;
  // A percent every 4 s: 400 s in all.
  CliWorld world(kSata + "rebuild 1 P1 seconds 400\n");
  const std::string textfile = dir / "caspira.prom";
  ASSERT_EQ(world.Run({"monitor", "--log-dir", dir.path(), "--run-for", "60", "--textfile", textfile}).code,
            0);
  std::string why;
  const auto samples = ParsePrometheus(ReadFile(textfile), why);
  if (!samples) GTEST_SKIP() << why;
  EXPECT_NEAR(Value(*samples, "caspira_activity_progress_rate", {{"kind", "rebuild"}}).value_or(0), 0.0025,
              0.0003);
  EXPECT_NEAR(Value(*samples, "caspira_activity_remaining_seconds", {{"kind", "rebuild"}}).value_or(0), 340,
              20);
  // No scan is running, so no time-left series exists for one, and Value returns nullopt.
  EXPECT_FALSE(Value(*samples, "caspira_activity_remaining_seconds", {{"kind", "scan"}}));
}

// status reads once a run: its rate comes from the runs before, kept in the state directory.
// The first run sees the rebuild, the second a percent's change; from the third on the pace
// is known, in the text, the JSON and the Prometheus text alike. A finished rebuild leaves
// nothing behind.
TEST(CliStatusEstimate, SuccessiveRunsGiveTheRebuildsRateAndTimeLeft) {
  // A percent every 4 s: 400 s in all.
  CliWorld world(kSata + "rebuild 1 P1 seconds 400\n");
  // Each call moves the clock forward and lets the world catch up before running, so the times add
  // up: 1, 11, 51, 71, 91 and 491 seconds.
  const auto runAt = [&world](double seconds, const std::vector<std::string>& args) {
    world.clock.AdvanceSeconds(seconds);
    world.world.Advance();
    return world.Run(args);
  };
  const auto activity = [](const CliRun& run) { return json::parse(run.out)["enclosures"][0]["activity"]; };

  EXPECT_TRUE(activity(runAt(1, {"status", "--json"}))["seconds_left"].is_null());
  EXPECT_TRUE(activity(runAt(10, {"status", "--json"}))["seconds_left"].is_null());
  // At 51 s the third run has a pace from the runs before: 0.25% per second. With about 12% done,
  // time left is 4 × 88 ≈ 352 s.
  const json known = activity(runAt(40, {"status", "--json"}));
  ASSERT_FALSE(known["seconds_left"].is_null()) << known.dump();
  EXPECT_NEAR(known["percent_per_second"].get<double>(), 0.25, 0.03);
  EXPECT_NEAR(known["seconds_left"].get<double>(), 4.0 * (100 - known["percent"].get<double>()), 20);

  const CliRun text = runAt(20, {"status"});
  // The text output gives the pace per minute and an estimate of the time left.
  EXPECT_THAT(text.out, HasSubstr("%/min, about ")) << text.out;
  const CliRun metrics = runAt(20, {"status", "--format", "prometheus"});
  std::string why;
  // Without a parser this check is simply passed over; the rest of the test still runs.
  if (const auto samples = ParsePrometheus(metrics.out, why)) {
    EXPECT_NEAR(Value(*samples, "caspira_activity_progress_rate", {{"kind", "rebuild"}}).value_or(0), 0.0025,
                0.0003);
  }

  // At 491 s the 400-second rebuild has ended, so the state file keeps no progress entry.
  runAt(400, {"status"});
  EXPECT_EQ(ReadFile(world.state / "progress"), "");
}

// The directory does not exist, so every cycle fails to write, yet the error is printed once, the
// exit stays 0, and events still reach the log.
TEST(CliMonitorOutputs, ATextfileThatCannotBeWrittenIsSaidOnceAndMonitoringGoesOn) {
  testing::TempDir dir;
  CliWorld world(kSata + "at 5 remove 1 P1\n");
  const CliRun run = world.Run({"monitor", "--log-dir", dir.path(), "--run-for", "20", "--textfile",
                                dir / "missing/dir/caspira.prom"});
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(CountOf(run.err, "cannot write"), 1) << run.err;
  EXPECT_THAT(world.LogLines(dir.path()), Contains(HasSubstr("D1 P1 was removed,")));
}

// A program that appends its first argument, one run per line, to `output`.
std::string WriteHook(const testing::TempDir& dir, const std::string& output) {
  const std::string path = dir / "hook.sh";
  // Each call appends "event device", for example "disk-removed sdb", so the tests can count calls
  // by event.
  std::ofstream(path) << "#!/bin/sh\necho \"$1 $CASPIRA_DEVICE\" >> '" << output << "'\n";
  // The hook is run directly, so it must be executable.
  chmod(path.c_str(), 0755);
  return path;
}

TEST(CliMonitorOutputs, EventsChooseWhatRunsTheProgram) {
  // The rebuild lasts 20 s, which gives progress events and a finish; P0 is then pulled at 30 s,
  // inside the 40 s run.
  const std::string scenario = kSata + "rebuild 1 P1 seconds 20\nat 30 remove 1 P0\n";
  const struct {
    const char* name;
    std::vector<std::string> events;
    bool progress;  // the rebuild's progress runs it
    bool removed;
  } cases[] = {
      {"by default no progress", {}, false, true},
      {"progress asked for", {"--events", "rebuild-progress,disk-removed"}, true, true},
      {"only removals", {"--events", "disk-removed"}, false, true},
      {"only the end of the rebuild", {"--events", "rebuild-done"}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    CliWorld world(scenario);
    const std::string calls = dir / "calls.txt";
    std::vector<std::string> args{"monitor", "--log-dir", dir.path(),           "--run-for",
                                  "40",      "--program", WriteHook(dir, calls)};
    args.insert(args.end(), c.events.begin(), c.events.end());
    const CliRun run = world.Run(args);
    ASSERT_EQ(run.code, 0) << run.err;
    const std::vector<std::string> ran = testing::ReadLines(calls);
    // Progress can run the program several times, so it only has to appear; the removal must run
    // it exactly once.
    EXPECT_EQ(std::count(ran.begin(), ran.end(), "rebuild-progress sdb") > 0, c.progress);
    EXPECT_EQ(std::count(ran.begin(), ran.end(), "disk-removed sdb"), c.removed ? 1 : 0);
    // The journal has every event whatever the program is given.
    EXPECT_GT(std::count_if(world.journal.entries.begin(), world.journal.entries.end(),
                            [](const JournalEntry& e) {
                              return testing::RecordingJournal::Field(e, "CASPIRA_EVENT") ==
                                     "rebuild-progress";
                            }),
              0);
  }
  CliWorld world(kSata);
  // An unknown event name is a usage error, exit 2, caught before any monitoring starts.
  EXPECT_EQ(world.Run({"monitor", "--events", "disk-exploded"}).code, 2);
}

TEST(CliMonitorOutputs, ATestEventReachesEveryChannel) {
  testing::TempDir dir;
  CliWorld world(kSata + kSecond);
  const std::string calls = dir / "calls.txt";
  const CliRun run = world.Run({"monitor", "--log-dir", dir.path(), "--test", "--events", "disk-failed",
                                "--program", WriteHook(dir, calls)},
                               true);
  ASSERT_EQ(run.code, 0) << run.err;
  // A test event goes out once for each enclosure found, in device order.
  EXPECT_EQ(testing::ReadLines(calls), (std::vector<std::string>{"test sdb", "test sdc"}));
  ASSERT_EQ(world.journal.entries.size(), 2u);
  EXPECT_EQ(testing::RecordingJournal::Field(world.journal.entries[0], "CASPIRA_EVENT"), "test");
  EXPECT_EQ(testing::RecordingJournal::Field(world.journal.entries[1], "CASPIRA_SERIAL"), "SN-2");
  // On a terminal, each is said there too.
  EXPECT_THAT(run.err, HasSubstr("Test event for sdb (D1)"));
  // With no enclosure there is nothing to send a test event about, so it exits 3.
  EXPECT_EQ(CliWorld("disk 0\n").Run({"monitor", "--log-dir", dir.path(), "--test"}).code, 3);
}

// A sendmail that keeps each message (mail-N.txt) and its arguments (args-N.txt) in `dir`.
std::string WriteSendmail(const testing::TempDir& dir) {
  const std::string path = dir / "sendmail";
  // n counts the mail files already there, so the first message is number 0; the arguments are
  // written before the body, so args-n always belongs to mail-n.
  std::ofstream(path) << "#!/bin/sh\nn=$(ls '" << dir.path() << "' | grep -c '^mail-')\necho \"$*\" > '"
                      << dir.path() << "'/args-$n.txt\ncat > '" << dir.path() << "'/mail-$n.txt\n";
  chmod(path.c_str(), 0755);
  return path;
}

TEST(CliMonitorOutputs, MailGoesOutOncePerCycleWithItsEvents) {
  testing::TempDir dir;
  testing::TempDir mailDir;
  // Both disks go at once: two events of one cycle, one message.
  CliWorld world(kSata + "rebuild 1 P1 seconds 8\nat 20 remove 1 P0\nat 20 remove 1 P1\n");
  world.sendmail = WriteSendmail(mailDir);
  const CliRun run = world.Run({"monitor", "--log-dir", dir.path(), "--run-for", "30", "--mail",
                                "root@example.org,admin", "--events", "disk-removed"});
  ASSERT_EQ(run.code, 0) << run.err;
  ASSERT_TRUE(std::filesystem::exists(mailDir / "mail-0.txt")) << run.err;
  EXPECT_FALSE(std::filesystem::exists(mailDir / "mail-1.txt")) << "one message for the cycle";
  // "-oi" stops a lone dot from ending the message, "--" stops any address being read as an
  // option, and the comma list is split into separate arguments.
  EXPECT_EQ(ReadFile(mailDir / "args-0.txt"), "-oi -- root@example.org admin\n");
  const std::string mail = ReadFile(mailDir / "mail-0.txt");
  EXPECT_THAT(mail, StartsWith("To: root@example.org, admin\nSubject: caspira-cli on "));
  EXPECT_THAT(mail, HasSubstr(": disk-removed\nAuto-Submitted: auto-generated\n"));
  EXPECT_THAT(mail, HasSubstr("D1 P0 was removed,"));
  EXPECT_THAT(mail, HasSubstr("D1 P1 was removed,"));
  // Rebuild progress lines contain "-->"; only disk-removed was asked for, so none may appear.
  EXPECT_THAT(mail, Not(HasSubstr("-->"))) << "only the kinds asked for";

  // The test event reaches the mail too.
  testing::TempDir testMail;
  CliWorld tested(kSata);
  tested.sendmail = WriteSendmail(testMail);
  ASSERT_EQ(tested.Run({"monitor", "--log-dir", dir.path(), "--test", "--mail", "root"}).code, 0);
  EXPECT_THAT(ReadFile(testMail / "mail-0.txt"), HasSubstr("Test event for sdb (D1)"));

  // Nothing sendmail could take for an option or a header.
  for (const char* address : {"-oQ/tmp", "a b", "x\ny", "", "root@example.org>"}) {
    SCOPED_TRACE(address);
    // An address starting with a dash, holding a space or newline, empty, or with a stray angle
    // bracket is refused as a usage error.
    EXPECT_EQ(CliWorld(kSata).Run({"monitor", "--test", "--mail", address}).code, 2);
  }
}

// For cron: each run records and delivers what changed since the one before, and only the
// first records a start.
TEST(CliMonitorOutputs, OneshotRunsGoOnFromTheLastOne) {
  testing::TempDir dir;
  CliWorld world(kSata);
  const std::string calls = dir / "calls.txt";
  const std::vector<std::string> args{"monitor",  "--oneshot", "--log-dir",
                                      dir.path(), "--program", WriteHook(dir, calls)};
  const auto starts = [&] {
    const std::vector<std::string> log = world.LogLines(dir.path());
    return std::count_if(log.begin(), log.end(), [](const std::string& line) {
      return line.find("has started from") != std::string::npos;
    });
  };
  ASSERT_EQ(world.Run(args).code, 0);
  EXPECT_EQ(starts(), 1);
  // The line count after the first run is the baseline that an unchanged second run must not grow.
  const std::size_t afterStart = world.LogLines(dir.path()).size();

  // Nothing changed: nothing recorded, nothing run.
  ASSERT_EQ(world.Run(args).code, 0);
  EXPECT_EQ(world.LogLines(dir.path()).size(), afterStart);
  EXPECT_TRUE(testing::ReadLines(calls).empty());

  // A disk pulled between two runs: its one event, and no second start.
  world.world.RemoveDisk(1, sim::Port::P1);
  // The removal happened between runs, so this run finds it by comparing with the saved state.
  ASSERT_EQ(world.Run(args).code, 0);
  EXPECT_EQ(starts(), 1);
  EXPECT_THAT(world.LogLines(dir.path()), Contains(HasSubstr("D1 P1 was removed,")));
  EXPECT_EQ(testing::ReadLines(calls), (std::vector<std::string>{"disk-removed sdb"}));
  ASSERT_EQ(world.Run(args).code, 0);
  EXPECT_EQ(testing::ReadLines(calls).size(), 1u) << "told once";

  // A state file that cannot be read is a start again, not a reason to fail.
  std::ofstream(dir / ".monitor-state") << "zz 999 7\n";
  ASSERT_EQ(world.Run(args).code, 0);
  EXPECT_EQ(starts(), 2);
}

TEST(CliMonitorOutputs, AJournalThatRefusesIsSaidOnce) {
  testing::TempDir dir;
  CliWorld world(kSata + "at 5 remove 1 P1\nat 10 insert 1 P1\n");
  // The recording journal still keeps the entries while it reports the refusal, which is why at
  // least two are counted below.
  world.journal.refusal = "Connection refused";
  const CliRun run = world.Run({"monitor", "--log-dir", dir.path(), "--run-for", "20"});
  EXPECT_EQ(run.code, 0);
  // The removal and the insertion make two events; the refusal is printed once, not once per
  // event.
  EXPECT_EQ(CountOf(run.err, "the systemd journal does not take the events (Connection refused)"), 1)
      << run.err;
  EXPECT_GE(world.journal.entries.size(), 2u);
}

}  // namespace
}  // namespace caspira
