// caspira-cli monitor over scenarios with scheduled events, with a clock the test moves:
// the daily log, the journal's structured entries, the program run for each event, a
// device that stops answering and one plugged in later. Then the program itself: SIGTERM
// ends it with the log whole, and it links no Qt.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>

#include "cli/event_program.h"
#include "support/process.h"
#include "support/wait.h"
#include "tests/cli/cli_fixture.h"

namespace caspira {
namespace {

using testing::CliRun;
using testing::CliWorld;
using testing::RecordingJournal;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

int CountContaining(const std::vector<std::string>& lines, const std::string& part) {
  return static_cast<int>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return Contains(l, part); }));
}

// A program that appends its arguments, one run per line, to `output`.
std::string WriteHook(const testing::TempDir& dir, const std::string& output) {
  const std::string path = dir / "hook.sh";
  std::ofstream(path) << "#!/bin/sh\necho \"$*|$CASPIRA_EVENT|$CASPIRA_DEVICE\" >> '" << output << "'\n";
  chmod(path.c_str(), 0755);
  return path;
}

// The journal's entries of one kind of event.
std::vector<JournalEntry> EntriesOf(const RecordingJournal& journal, const std::string& kind) {
  std::vector<JournalEntry> found;
  for (const auto& entry : journal.entries)
    if (RecordingJournal::Field(entry, "CASPIRA_EVENT") == kind) found.push_back(entry);
  return found;
}

TEST(CliMonitor, TheDemoGoesToTheLogTheJournalAndTheProgramOnceEach) {
  testing::TempDir dir;
  CliWorld demo(sim::DemoScenarioText());
  const std::string calls = dir / "calls.txt";
  const CliRun run =
      demo.Run({"monitor", "--log-dir", dir.path(), "--run-for", "240", "--program", WriteHook(dir, calls)});
  ASSERT_EQ(run.code, 0) << run.err;

  const std::vector<std::string> log = demo.LogLines(dir.path());
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(CountContaining(log, "Caspira v0.22 RAID Manager has started from"), 1);
  EXPECT_EQ(CountContaining(log, "D2 P1 was removed, "), 1);
  EXPECT_EQ(CountContaining(log, "D2 P1 was inserted, "), 1);
  EXPECT_GE(CountContaining(log, "D1 P0 --> P1 "), 2);
  EXPECT_GE(CountContaining(log, "D2 P0 Scan "), 2);

  // Each event line of the log reached the journal once, in order, with its fields.
  std::vector<std::string> eventLines;
  for (const std::string& line : log)
    if (line.rfind("D1 ", 0) == 0 || line.rfind("D2 ", 0) == 0) eventLines.push_back(line);
  const auto& entries = demo.journal.entries;
  std::vector<std::string> journalled;
  for (const auto& entry : entries) {
    const std::string message = entry.message.substr(0, entry.message.find('\n'));
    if (journalled.empty() || journalled.back() != message ||
        RecordingJournal::Field(entry, "CASPIRA_LBA").empty())
      journalled.push_back(message);
  }
  EXPECT_EQ(journalled, eventLines);

  const std::map<std::string, int> priorities = {
      {"disk-removed", 4},     {"disk-inserted", 5}, {"disk-initialized", 5},
      {"rebuild-progress", 6}, {"scan-progress", 6}, {"bad-sector", 4},
      {"rebuild-done", 5},     {"scan-done", 5},     {"activity-ended", 5}};
  for (const auto& entry : entries) {
    const std::string kind = RecordingJournal::Field(entry, "CASPIRA_EVENT");
    SCOPED_TRACE(entry.message);
    ASSERT_TRUE(priorities.count(kind)) << kind;
    EXPECT_EQ(entry.priority, priorities.at(kind));
    const std::string device = RecordingJournal::Field(entry, "CASPIRA_DEVICE");
    EXPECT_TRUE(device == "sdb" || device == "sdc") << device;
    const bool progress = kind.find("progress") != std::string::npos;
    EXPECT_EQ(RecordingJournal::Field(entry, "CASPIRA_PERCENT").empty(), !progress);
    EXPECT_EQ(RecordingJournal::Field(entry, "CASPIRA_LBA").empty(), kind != "bad-sector");
    if (kind.rfind("disk-", 0) == 0) {
      EXPECT_FALSE(RecordingJournal::Field(entry, "CASPIRA_DISK").empty());
    }
  }
  const auto removed = std::find_if(entries.begin(), entries.end(), [](const JournalEntry& e) {
    return RecordingJournal::Field(e, "CASPIRA_EVENT") == "disk-removed";
  });
  ASSERT_NE(removed, entries.end());
  EXPECT_EQ(RecordingJournal::Field(*removed, "CASPIRA_DEVICE"), "sdc");
  EXPECT_EQ(RecordingJournal::Field(*removed, "CASPIRA_DISK"), "P1");
  // The scan passes three defects: three bad sectors, one event each.
  int badSectors = 0;
  for (const auto& entry : entries)
    badSectors += RecordingJournal::Field(entry, "CASPIRA_EVENT") == "bad-sector";
  const int lbaLines = static_cast<int>(std::count_if(
      log.begin(), log.end(), [](const std::string& line) { return line.rfind("  LBA: ", 0) == 0; }));
  EXPECT_GT(lbaLines, 2);
  EXPECT_EQ(badSectors, lbaLines);

  // The program ran once per journal entry but the progress ones (left out unless --events
  // asks for them), with the event's kind, device and disk.
  std::vector<JournalEntry> programmed;
  for (const auto& entry : entries)
    if (RecordingJournal::Field(entry, "CASPIRA_EVENT").find("progress") == std::string::npos)
      programmed.push_back(entry);
  const std::vector<std::string> ran = testing::ReadLines(calls);
  ASSERT_EQ(ran.size(), programmed.size());
  for (std::size_t i = 0; i < ran.size(); ++i) {
    const std::string kind = RecordingJournal::Field(programmed[i], "CASPIRA_EVENT");
    const std::string device = RecordingJournal::Field(programmed[i], "CASPIRA_DEVICE");
    const std::string disk = RecordingJournal::Field(programmed[i], "CASPIRA_DISK");
    EXPECT_EQ(ran[i], kind + " " + device + (disk.empty() ? "" : " " + disk) + "|" + kind + "|" + device);
  }
}

TEST(CliMonitor, ADeviceThatStopsAnsweringIsReportedOnce) {
  testing::TempDir dir;
  CliWorld world(
      "enclosure 1 sata revision 091102.3 model \"TALVEN TR-2S\"\n"
      "at 20 refuse-every 1 scsi 0x28 lba 33\n");
  const CliRun run = world.Run({"monitor", "--log-dir", dir.path(), "--run-for", "300"});
  ASSERT_EQ(run.code, 0) << run.err;
  const auto lost = EntriesOf(world.journal, "device-lost");
  // Found again by the periodic detection, it still does not answer: no second report.
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].priority, 3);
  EXPECT_EQ(RecordingJournal::Field(lost[0], "CASPIRA_DEVICE"), "sdb");
}

// The event that matters most reaches the journal as an error.
TEST(CliMonitor, AFailedDiskIsAnError) {
  testing::TempDir dir;
  CliWorld world(
      "enclosure 1 sata revision 091102.3 model \"TALVEN TR-2S\"\nraid 1 mode mirror\n"
      "at 10 fail 1 P1\n");
  const CliRun run = world.Run({"monitor", "--log-dir", dir.path(), "--run-for", "30"});
  ASSERT_EQ(run.code, 0) << run.err;
  const auto failed = EntriesOf(world.journal, "disk-failed");
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed[0].priority, 3);
  EXPECT_EQ(RecordingJournal::Field(failed[0], "CASPIRA_DISK"), "P1");
  EXPECT_TRUE(Contains(failed[0].message, "D1 P1 was failed, Capacity too small.")) << failed[0].message;
}

// Every enclosure found is watched, not only the four the window's tabs show: six here, each
// in the start banner and each with its events, as D5 and D6 too.
TEST(CliMonitor, WatchesEveryEnclosureFound) {
  testing::TempDir dir;
  std::string scenario;
  for (int drive = 1; drive <= 6; ++drive)
    scenario += "enclosure " + std::to_string(drive) + " sata revision 091102.3 model \"TALVEN TR-2S\"\n";
  scenario += "at 10 remove 6 P1\nat 10 remove 5 P0\n";
  CliWorld world(scenario);
  const CliRun run = world.Run({"monitor", "--log-dir", dir.path(), "--run-for", "20"});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_FALSE(Contains(run.err, "watched")) << run.err;
  const std::vector<std::string> log = world.LogLines(dir.path());
  for (int device = 1; device <= 6; ++device)
    EXPECT_EQ(CountContaining(log, "Device" + std::to_string(device) + " information :"), 1) << device;
  EXPECT_EQ(CountContaining(log, "D6 P1 was removed, "), 1);
  EXPECT_EQ(CountContaining(log, "D5 P0 was removed, "), 1);
  std::vector<std::string> devices;
  for (const auto& entry : world.journal.entries)
    devices.push_back(RecordingJournal::Field(entry, "CASPIRA_DEVICE"));
  EXPECT_THAT(devices, ::testing::ElementsAre("sdf", "sdg"));
}

TEST(CliMonitor, AnEnclosurePluggedInLaterIsFollowed) {
  testing::TempDir dir;
  CliWorld world(
      "disk 0\nvolume C drive 0\n"
      "at 10 enclosure 1 sata revision 091102.3 model \"TALVEN TR-2S\"\n"
      "at 10 volume E drive 1\n"
      "at 30 remove 1 P1\n");
  const CliRun run = world.Run({"monitor", "--log-dir", dir.path(), "--run-for", "60"});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_TRUE(Contains(run.err, "no enclosure found yet")) << run.err;
  const std::vector<std::string> log = world.LogLines(dir.path());
  EXPECT_EQ(CountContaining(log, "has started from"), 1);
  EXPECT_EQ(CountContaining(log, "D1 P1 was removed, "), 1);
  ASSERT_FALSE(world.journal.entries.empty());
  EXPECT_EQ(RecordingJournal::Field(world.journal.entries.back(), "CASPIRA_DEVICE"), "sdb");
}

TEST(CliMonitor, AStopEndsTheLoopAtOnce) {
  testing::TempDir dir;
  CliWorld demo(sim::DemoScenarioText());
  demo.waiter.stopAfter = 3;
  const CliRun run = demo.Run({"monitor", "--log-dir", dir.path()});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(demo.waiter.waits, 3);
  EXPECT_FALSE(demo.LogLines(dir.path()).empty());
}

// A stop that arrives during a cycle ends the program's runs for that cycle: its events are
// in the log and the journal, and the monitor ends at its next wait.
TEST(CliMonitor, AStopPendingRunsNoMorePrograms) {
  testing::TempDir dir;
  CliWorld demo(sim::DemoScenarioText());
  demo.waiter.stopPending = true;
  const std::string calls = dir / "calls.txt";
  const CliRun run = demo.Run({"monitor", "--log-dir", dir.path(), "--program", WriteHook(dir, calls)});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(demo.waiter.waits, 1);
  EXPECT_FALSE(demo.journal.entries.empty());
  EXPECT_GT(CountContaining(demo.LogLines(dir.path()), "D2 P0 Bad Sector was found."), 0);
  EXPECT_TRUE(testing::ReadLines(calls).empty());
  EXPECT_TRUE(Contains(run.err, "is not run for the remaining events")) << run.err;
}

// The event program reads the event's values whichever of a name's entries it takes: the
// event's replace the monitor's own, and a name of the event interface the event leaves out
// is not inherited either. The user's other CASPIRA_ names pass as any other.
TEST(CliMonitor, TheEventProgramSeesTheEventsValuesOnly) {
  testing::TempDir dir;
  const std::string seen = dir / "environment.txt";
  const std::string program = dir / "dump.sh";
  std::ofstream(program) << "#!/bin/sh\nenv > '" << seen << "'\n";
  chmod(program.c_str(), 0755);
  const std::vector<std::pair<std::string, std::string>> inherited = {{"CASPIRA_SERIAL", "INHERITED"},
                                                                      {"CASPIRA_EVENT", "disk-failed"},
                                                                      {"CASPIRA_DISK", "P1"},
                                                                      {"CASPIRA_LBA", "4242"},
                                                                      {"CASPIRA_HOOK_URL", "https://hook"}};
  for (const auto& [name, value] : inherited) setenv(name.c_str(), value.c_str(), 1);
  CliWorld world("enclosure 1 sata serial SN-1\n");
  const CliRun run = world.Run({"monitor", "--log-dir", dir.path(), "--test", "--program", program});
  for (const auto& [name, value] : inherited) unsetenv(name.c_str());
  ASSERT_EQ(run.code, 0) << run.err;

  std::vector<std::string> caspira;
  for (const std::string& line : testing::ReadLines(seen))
    if (line.rfind("CASPIRA_", 0) == 0 && line.rfind("CASPIRA_MESSAGE=", 0) != 0) caspira.push_back(line);
  std::sort(caspira.begin(), caspira.end());
  EXPECT_THAT(caspira, ::testing::ElementsAre("CASPIRA_DEVICE=sdb", "CASPIRA_EVENT=test",
                                              "CASPIRA_HOOK_URL=https://hook", "CASPIRA_SERIAL=SN-1",
                                              "CASPIRA_SLOT=D1"));
}

// The program run per event reports how it ended, and one that hangs is killed, with what
// it started, rather than holding up the monitor. The monitor blocks SIGTERM and SIGINT to
// read them from a descriptor; the program must not inherit that, so they are blocked here
// too.
TEST(CliMonitor, TheEventProgramIsWaitedForWithATimeout) {
  testing::TempDir dir;
  sigset_t blocked, saved;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGINT);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &saved), 0);
  const std::string grandchild = dir / "grandchild.pid";
  // The timeouts run in virtual time: it stands still until the case lets it pass (the
  // program ends on its own, or has started what the case waits for).
  const struct {
    std::string body;
    std::chrono::milliseconds timeout;
    const char* problem;  // empty: none
    std::function<bool()> timePasses;
  } cases[] = {
      {"exit 0", std::chrono::seconds(30), "", [] { return false; }},
      {"exit 3", std::chrono::seconds(30), "exited with 3", [] { return false; }},
      {"kill -TERM $$", std::chrono::seconds(30), "ended by signal 15", [] { return false; }},
      {"exec sleep 600", std::chrono::milliseconds(300), "did not end within 0 s and was killed", {}},
      {"sleep 600 &\necho $! > '" + grandchild + "'\nwait", std::chrono::seconds(3),
       "did not end within 3 s and was killed",
       [&grandchild] {
         return std::filesystem::exists(grandchild) && std::filesystem::file_size(grandchild) > 0;
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string path = dir / ("program" + std::to_string(n++) + ".sh");
    std::ofstream(path) << "#!/bin/sh\n" << c.body << "\n";
    chmod(path.c_str(), 0755);
    testing::FakeWaiter waiter;
    waiter.gate = c.timePasses;
    const std::string problem =
        cli::RunEventProgram(path, {"disk-removed", "sdb", "P1"}, {}, c.timeout, {}, waiter);
    if (*c.problem == '\0') {
      EXPECT_EQ(problem, "");
    } else {
      EXPECT_TRUE(Contains(problem, c.problem)) << problem;
    }
  }
  // A stop of the monitor reaches the program too, though it runs in a group of its own.
  const std::string waiting = dir / "waiting.sh";
  // A SIGTERM that comes while the shell forks its sleep can be lost in the child before it
  // execs (the script's own trap cannot reach it either): the sleep may outlive the script,
  // so it is short and keeps nothing of the test's output open (ctest waits for that).
  std::ofstream(waiting) << "#!/bin/sh\ntrap 'exit 7' TERM\nsleep 30 >/dev/null 2>&1 &\nwait $!\n";
  chmod(waiting.c_str(), 0755);
  const std::string stopped =
      cli::RunEventProgram(waiting, {}, {}, std::chrono::seconds(60), [] { return true; });
  EXPECT_FALSE(Contains(stopped, "did not end")) << stopped;
  EXPECT_TRUE(Contains(stopped, "exited with 7") || Contains(stopped, "ended by signal 15")) << stopped;
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  EXPECT_TRUE(Contains(cli::RunEventProgram(dir / "missing", {}, {}, std::chrono::seconds(1)), "cannot run"));

  // The sleep the hanging script started went with it (gone, or a zombie nobody waits for).
  std::ifstream pidFile(grandchild);
  int pid = 0;
  ASSERT_TRUE(pidFile >> pid) << "the script did not get as far as starting its child";
  const auto ended = [pid] {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto state = line.find(") ");
    return state != std::string::npos && line[state + 2] == 'Z';
  };
  EXPECT_TRUE(testing::WaitFor(ended));
}

// The monitor (as a service: root) writes nothing where another user could swap its logs
// for links or read them.
TEST(CliMonitor, RefusesALogDirectoryThatIsNotTheUsersOwn) {
  const struct {
    const char* name;
    uid_t owner;
    mode_t mode;
    const char* problem;
  } cases[] = {{"another user's", testing::kOtherUser, 0755, "belongs to another user (uid 4242)"},
               {"group-writable", getuid(), 0770, "may be written by other users (mode 0770)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string logs = dir / "logs";
    ASSERT_TRUE(testing::MakeDirectory(logs, c.owner, c.mode));
    CliWorld world(sim::DemoScenarioText());
    const CliRun run = world.Run({"monitor", "--oneshot", "--log-dir", logs});
    EXPECT_EQ(run.code, 2);
    EXPECT_TRUE(Contains(run.err, "the log directory is not this user's own: " + logs + " " + c.problem))
        << run.err;
    EXPECT_TRUE(std::filesystem::is_empty(logs)) << "something was written there";
  }
}

// --- the program itself ----------------------------------------------------------------

TEST(CliProgram, SigtermEndsTheMonitorWithTheLogWhole) {
  testing::TempDir dir;
  testing::Child child(CASPIRA_CLI_PATH, {"--scenario", std::string(CASPIRA_SCENARIO_DIR) + "/demo.scn",
                                          "--speed", "50", "monitor", "--log-dir", dir.path()});
  ASSERT_TRUE(child.started());
  // Some progress lines have been written: the monitor is well into its loop.
  const auto logged = [&] {
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      if (entry.path().extension() != ".log") continue;
      std::ifstream file(entry.path(), std::ios::binary);
      std::stringstream bytes;
      bytes << file.rdbuf();
      if (CountContaining(SplitLogLines(bytes.str()), " P0 --> P1 ") >= 3) return true;
    }
    return false;
  };
  ASSERT_TRUE(testing::WaitFor(logged));
  // A second monitor on the same directory would write its lines over the first one's.
  CliWorld second(sim::DemoScenarioText());
  const CliRun refused = second.Run({"monitor", "--log-dir", dir.path()});
  EXPECT_EQ(refused.code, 1);
  EXPECT_TRUE(Contains(
      refused.err,
      "another Caspira program (caspira-cli monitor or the window) writes the event logs in " + dir.path()))
      << refused.err;

  ASSERT_EQ(kill(child.pid(), SIGTERM), 0);
  const auto status = child.WaitForExit(std::chrono::seconds(30));
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    SCOPED_TRACE(entry.path().string());
    EXPECT_NE(entry.path().extension(), ".tmp") << "a half-written log was left behind";
    if (entry.path().extension() != ".log") continue;  // the directory's lock file
    std::ifstream file(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    const std::string text = bytes.str();
    ASSERT_GE(text.size(), 2u);
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
  }
}

// Output that could not be written is no success, whatever the command did.
TEST(CliProgram, OutputThatCannotBeWrittenFails) {
  const std::string command = std::string("'") + CASPIRA_CLI_PATH + "' --scenario '" + CASPIRA_SCENARIO_DIR +
                              "/demo.scn' list --json >/dev/full 2>/dev/null";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  // The command's own code says it failed; the health bits of the demo stay beside it.
  EXPECT_EQ(WEXITSTATUS(status), 1 | 48);
}

TEST(CliProgram, LinksNoQt) {
  FILE* pipe = popen((std::string("ldd '") + CASPIRA_CLI_PATH + "' 2>&1").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[512];
  while (fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  pclose(pipe);
  EXPECT_TRUE(Contains(output, "libc.so")) << output;
  EXPECT_FALSE(Contains(output, "libQt")) << output;
}

}  // namespace
}  // namespace caspira
