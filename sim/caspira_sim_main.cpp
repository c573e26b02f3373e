// caspira-sim: the program over the simulated world.
#include <QTimer>
#include <cstdio>
#include <string>
#include <vector>

#include "app/main_window.h"
#include "app/program.h"
#include "platform/clock.h"
#include "sim/scenario.h"
#include "sim/sim_world.h"

int main(int argc, char** argv) {
  // Simulated events go to logs of their own (caspira-sim's state directory), never among
  // the real program's.
  caspira::ProgramOptions options;
  if (const auto exitCode =
          caspira::TakeCommandLine(caspira::ProgramKind::Simulated, "caspira-sim", argc, argv, options))
    return *exitCode;
  std::string error;
  std::optional<caspira::sim::Scenario> scenario;
  if (options.scenarioPath.empty()) {
    scenario = caspira::sim::ParseScenario(caspira::sim::DemoScenarioText(), error);
    if (scenario) scenario->name = "demo";
  } else {
    scenario = caspira::sim::LoadScenarioFile(options.scenarioPath, error);
  }
  if (!scenario) {
    std::fprintf(stderr, "caspira-sim: %s\n", error.c_str());
    return 2;
  }

  caspira::SystemClock wallClock;
  caspira::ScaledClock clock(wallClock, options.speed);
  caspira::sim::SimWorld world(clock, caspira::sim::SimWorld::kProgramLogEntries);
  world.Load(*scenario);
  for (const std::string& note : world.EventLog())
    if (note.find("(not applied") != std::string::npos || note.find("(refused") != std::string::npos)
      std::fprintf(stderr, "caspira-sim: %s\n", note.c_str());
  // Building the world is not a change the program should hear about.
  if (auto* changes = world.DeviceChanges()) changes->TakeNotifications();

  int qtArgc = 1;
  return caspira::RunProgram(qtArgc, argv, world, clock, options, [&world](caspira::TForm1& form) {
    // Keeps the world's time moving, so that scheduled events (a drive unplugged, say)
    // happen even while nobody asks.
    auto* timer = new QTimer(&form);
    timer->setInterval(100);
    QObject::connect(timer, &QTimer::timeout, [&world] { world.Advance(); });
    timer->start();
  });
}
