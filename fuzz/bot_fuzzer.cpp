// The rig's USB mass-storage bridge (rig/bot.h): a block from bulk-out as the kernel (or a
// broken host) might send it, then its data-out bytes. The first byte picks the drive behind
// the bridge (a plain disk, a USB enclosure, a SATA-style one). A parsed CBW is carried out
// and its answer must stay inside what the host offered; REQUEST SENSE follows every command.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "rig/bot.h"
#include "sim/sim_world.h"
#include "support/fakes.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const unsigned drive = data[0] % 3;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  const std::size_t cbwLength = std::min<std::size_t>(rest.size(), caspira::rig::kCbwLength);
  const auto cbw = caspira::rig::ParseCbw(rest.first(cbwLength));
  if (!cbw) return 0;
  // The host never offers more than a few sectors here; keep the buffers small.
  if (cbw->transferLength > 64 * 1024) return 0;

  caspira::testing::FakeClock clock;
  caspira::sim::SimWorld world(clock);
  world.AddDisk(0, {});
  caspira::sim::EnclosureConfig usb;
  usb.attachment = caspira::sim::Attachment::Usb;
  world.AddEnclosure(1, usb);
  world.AddEnclosure(2, {});
  auto device = world.OpenPhysicalDrive(drive);
  Check(device != nullptr);
  caspira::rig::Bridge bridge(*device);

  const auto out = rest.subspan(cbwLength);
  const auto result = bridge.Execute(*cbw, out);
  Check(result.dataIn.size() <= cbw->transferLength);
  Check(result.residue <= cbw->transferLength);
  Check(!(!cbw->dataIn && !result.dataIn.empty()));

  caspira::rig::Cbw sense;
  sense.transferLength = 96;
  sense.dataIn = true;
  sense.cdbLength = 6;
  sense.cdb[0] = caspira::rig::kOpRequestSense;
  sense.cdb[4] = 96;
  const auto answer = bridge.Execute(sense, {});
  Check(answer.status == caspira::rig::CswStatus::Passed);
  Check(answer.dataIn.size() >= 18 && answer.dataIn.size() <= 96);
  return 0;
}
