// caspira-cli run in the test's own process over a simulated world the test keeps: its
// output, error output and exit code, a journal that records, and a monitor wait that
// moves the fake clock instead of sleeping.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli_app.h"
#include "cli/monitor.h"
#include "device/progress.h"
#include "platform/journal.h"
#include "platform/linux/linux_host.h"
#include "raid/log_file_store.h"
#include "sim/scenario.h"
#include "sim/sim_world.h"
#include "support/fakes.h"
#include "support/process.h"

namespace caspira::testing {

struct CliRun {
  int code = -1;
  std::string out;
  std::string err;

  nlohmann::json Json() const { return nlohmann::json::parse(out); }
};

using testing::RecordingJournal;

// Waits by moving the clock; the world then applies what fell due, and its device-change
// notifications are handed to the monitor as the real wait would.
class ClockWaiter final : public cli::MonitorWaiter {
 public:
  ClockWaiter(FakeClock& clock, sim::SimWorld& world) : clock_(clock), world_(world) {}

  cli::WaitResult Wait(double seconds) override {
    cli::WaitResult result;
    clock_.AdvanceSeconds(std::max(seconds, 0.001));
    world_.Advance();
    if (auto* changes = world_.DeviceChanges()) result.deviceChange = changes->TakeNotifications() > 0;
    ++waits;
    result.stop = stopPending || (stopAfter != 0 && waits >= stopAfter);
    return result;
  }
  bool StopPending() override { return stopPending; }

  int waits = 0;
  int stopAfter = 0;         // 0: never
  bool stopPending = false;  // a stop came in before the first cycle

 private:
  FakeClock& clock_;
  sim::SimWorld& world_;
};

// The lines of a text file (an event program's or a fake sendmail's record).
inline std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream file(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

// The world a scenario text builds, and caspira-cli over it.
class CliWorld {
 public:
  explicit CliWorld(std::string_view scenarioText = {}) {
    if (!scenarioText.empty()) {
      std::string error;
      const auto scenario = sim::ParseScenario(scenarioText, error);
      EXPECT_TRUE(scenario) << error;
      if (scenario) world.Load(*scenario);
    }
    Settle();
  }

  // Building the world is not a device change.
  void Settle() {
    if (auto* changes = world.DeviceChanges()) changes->TakeNotifications();
  }

  CliRun Run(const std::vector<std::string>& args, bool terminal = false, const std::string& input = {}) {
    std::ostringstream out;
    std::ostringstream err;
    std::istringstream in(input);
    cli::Environment env{out, err, in};
    env.outTerminal = terminal;
    env.inTerminal = terminal;
    env.errTerminal = terminal;
    env.world = &world;
    env.linuxHost = linuxHost;
    env.clock = &clock;
    env.journal = &journal;
    env.waiter = &waiter;
    env.pause = &pause;
    env.stateDirectory = state.path();
    env.inhibitor = &inhibitor;
    env.sendmail = sendmail;
    env.progressHook = progressHook;
    CliRun run;
    run.code = cli::RunCli(args, env);
    run.out = out.str();
    run.err = err.str();
    return run;
  }

  // The lines of today's log in `directory`.
  std::vector<std::string> LogLines(const std::string& directory) {
    std::ifstream file(directory + "/" + DailyLogName(clock.Now()), std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    return SplitLogLines(bytes.str());
  }

  FakeClock clock;
  sim::SimWorld world{clock};
  // Set: caspira-cli reaches the world through this Linux host instead (a fixture tree).
  LinuxHost* linuxHost = nullptr;
  RecordingJournal journal;
  ClockWaiter waiter{clock, world};
  // Lock waits and child processes' timeouts, in virtual time.
  FakeWaiter pause;
  // The firmware history and flash copies of this world's runs.
  TempDir state;
  FakeInhibitor inhibitor;
  std::function<void(const Progress&)> progressHook;
  // The monitor's --mail runs this instead of the system's sendmail, when set.
  std::string sendmail;
};

}  // namespace caspira::testing
