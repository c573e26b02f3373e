// The changed-sector upgrade against the full one, over the simulated world with its latency
// model on (the flash takes the time a real serial flash takes), on the USB enclosure's
// vendor path:
//
//   changed_sectors_bench
//
// For the full procedure (alone, and with the copy of the flash caspira-cli keeps first) and
// for each image of the changed-sector one (equal to the flash, one 4 KB sector changed
// outside the record area, every sector changed, each with its copy kept first): the wall
// time, its ratio to the full procedure's, and the flash's blank window as the simulated flash measured it
// (sectors that were erased and not yet written again: the most at once, the longest stretch during which any
// was, and the total). Each case runs once: the latency model sleeps real time.
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include "application/enclosures.h"
#include "application/firmware_job.h"
#include "platform/memory_file_system.h"
#include "sim/sim_world.h"
#include "support/fakes.h"
#include "support/firmware_images.h"
#include "support/scripted_dialogs.h"

namespace caspira {
namespace {

constexpr unsigned kDrive = 1;

struct Outcome {
  double seconds = 0;
  sim::FlashExposure exposure{};
  std::uint32_t erased = 0;
  bool ok = false;
};

Outcome Run(UpgradeMethod method, bool backup,
            const std::function<std::vector<std::uint8_t>(const std::vector<std::uint8_t>&)>& imageOf) {
  testing::FakeClock clock;
  sim::SimWorld world(clock);
  sim::EnclosureConfig config;
  config.attachment = sim::Attachment::Usb;
  world.AddEnclosure(kDrive, config);
  testing::FakeRandom random;
  Transport transport{world};
  Enclosures enclosures(transport);
  static_cast<void>(enclosures.Count());
  static_cast<void>(enclosures.Detect());
  EnclosureCommands commands(transport, random);
  FirmwareJob job(commands, enclosures.registry());
  MemoryFileSystem files;
  FlashRecords records(files, "/state", clock);
  job.SetRecords(&records, backup);
  testing::ScriptedDialogs dialogs;
  Reporter reporter(dialogs, [](const std::string&) {});
  Progress progress;

  job.Firmware().Install(imageOf(world.Flash(kDrive)));
  sim::LatencyModel latency;
  latency.enabled = true;
  world.SetLatency(kDrive, latency);
  world.ResetExposure(kDrive);

  Outcome outcome;
  const auto start = std::chrono::steady_clock::now();
  {
    const auto action = job.Begin();
    FirmwareJob::UpgradeRequest request;
    request.method = method;
    outcome.ok = job.Upgrade(0, request, reporter, progress).ok();
  }
  outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  outcome.exposure = world.Exposure(kDrive);
  outcome.erased = job.LastReport().erasedSectors;
  return outcome;
}

int Main() {
  // Images built from the flash as the enclosure holds it, so that its record stays.
  const auto same = [](const std::vector<std::uint8_t>& flash) { return flash; };
  const auto oneSector = [](const std::vector<std::uint8_t>& flash) {
    std::vector<std::uint8_t> image = flash;
    image[0x30000] ^= 0xFF;
    return image;
  };
  // Every sector that holds anything differs (the erased tail after the record is erased in
  // both).
  const auto everything = [](const std::vector<std::uint8_t>&) {
    return testing::MakeFirmwareImage(0x80000, 99);
  };
  const struct {
    const char* name;
    UpgradeMethod method;
    bool backup;
    std::function<std::vector<std::uint8_t>(const std::vector<std::uint8_t>&)> image;
  } cases[] = {
      {"full procedure", UpgradeMethod::Full, false, everything},
      {"full, copy first (--full)", UpgradeMethod::Full, true, everything},
      {"changed: equal image", UpgradeMethod::ChangedSectors, true, same},
      {"changed: one sector", UpgradeMethod::ChangedSectors, true, oneSector},
      {"changed: every sector", UpgradeMethod::ChangedSectors, true, everything},
  };
  double full = 0;
  std::printf("%-27s %8s %7s %7s %11s %13s %12s\n", "case", "seconds", "ratio", "erased", "max blank",
              "longest blank", "total blank");
  for (const auto& c : cases) {
    const Outcome o = Run(c.method, c.backup, c.image);
    if (!o.ok) {
      std::printf("%-27s failed\n", c.name);
      return 1;
    }
    if (full == 0) full = o.seconds;
    std::printf("%-27s %8.3f %7.3f %7u %11u %12.3fs %11.3fs\n", c.name, o.seconds,
                full > 0 ? o.seconds / full : 0.0, o.erased, o.exposure.maxIncompleteSectors,
                o.exposure.longestSeconds, o.exposure.totalSeconds);
  }
  return 0;
}

}  // namespace
}  // namespace caspira

int main() {
  return caspira::Main();
}
