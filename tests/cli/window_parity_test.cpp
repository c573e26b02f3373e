// The window and caspira-cli monitor watch the same scenario with the same clock: the daily
// logs they write are the same, line for line.
#include <gtest/gtest.h>

#include "app/main_window.h"
#include "platform/memory_file_system.h"
#include "raid/request_flags.h"
#include "support/gui_support.h"
#include "support/scripted_dialogs.h"
#include "tests/cli/cli_fixture.h"

namespace caspira {
namespace {

constexpr double kPollSeconds = 4.0;
constexpr int kCycles = 60;  // four minutes: the demo's disk is pulled at 180 s and put back

std::vector<std::string> WindowLines(std::string_view scenarioText) {
  testing::FakeClock clock;
  sim::SimWorld world(clock);
  std::string error;
  const auto scenario = sim::ParseScenario(scenarioText, error);
  EXPECT_TRUE(scenario) << error;
  world.Load(*scenario);
  world.DeviceChanges()->TakeNotifications();
  testing::ScriptedDialogs dialogs;
  testing::FakeRandom random;
  MemoryFileSystem files;
  TForm1 form(ProgramServices{world, dialogs, clock, random, 1.0, &files, "logs"});
  form.Timer4->stop();
  form.Timer5->stop();
  const auto work = [&form] { return form.state().RequestFlags & RequestFlag::WorkBits; };
  EXPECT_TRUE(testing::PumpUntil([&form] { return form.state().DetectDone.load(); }));
  form.Timer4Timer();
  EXPECT_TRUE(testing::PumpUntil([&] { return work() == 0; }));
  // "Start", with the test ticking Timer2 as the clock moves.
  form.Button10->click();
  form.Timer2->stop();
  EXPECT_TRUE(testing::PumpUntil([&] { return work() == 0; }));
  for (int cycle = 1; cycle < kCycles; ++cycle) {
    clock.AdvanceSeconds(kPollSeconds);
    world.Advance();
    form.Timer2Timer();
    EXPECT_TRUE(testing::PumpUntil([&] { return work() == 0; }));
  }
  std::string bytes;
  std::string readError;
  EXPECT_TRUE(files.ReadFile("logs/" + DailyLogName(clock.Now()), kMaxLogReadBytes, bytes, readError))
      << readError;
  return SplitLogLines(bytes);
}

TEST(CliWindowParity, TheMonitorWritesTheWindowsLines) {
  const std::string_view demo = sim::DemoScenarioText();
  const std::vector<std::string> window = WindowLines(demo);
  ASSERT_GT(window.size(), 20u);

  testing::TempDir dir;
  testing::CliWorld cli(demo);
  const testing::CliRun run = cli.Run({"monitor", "--log-dir", dir.path(), "--interval", "4", "--run-for",
                                       std::to_string(kCycles * kPollSeconds)});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(cli.LogLines(dir.path()), window);
}

}  // namespace
}  // namespace caspira
