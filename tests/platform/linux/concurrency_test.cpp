// The host is used by the detection thread and the window thread at once: identification
// reports enclosures while the window writes to them.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "device/transport.h"
#include "platform/linux/fake_kernel.h"
#include "platform/linux/linux_host.h"

namespace caspira {
namespace {

using testing::FakeKernel;
using testing::LinuxFixture;

TEST(LinuxHostThreads, IdentificationAndWritesRunTogetherWithoutLettingABadWriteThrough) {
  auto kernel = std::make_shared<FakeKernel>();
  std::atomic<unsigned> reports{0};
  // The callback counts reports; the test expects exactly one per refused write, counted in
  // `refusedHere`.
  LinuxHost host({LinuxFixture("typical"), kernel, [&](const std::string&) { ++reports; }});
  Transport transport{host};
  // Drives 1 and 2 are made to answer as enclosure controllers, so identification on the detection
  // thread can recognise them.
  testing::AnswerAsController(host, *kernel, 1);
  testing::AnswerAsController(host, *kernel, 2);
  std::atomic<bool> identifying{true};

  std::thread detection([&] {
    for (int run = 0; run < 200; ++run) {
      // Slots for drives that fail to open keep a default identity, and only slots 1 and 2 are
      // passed on.
      std::vector<DeviceIdentity> opened(kMaxPhysicalDrives);
      for (unsigned n = 0; n < kMaxPhysicalDrives; ++n)
        if (const auto device = host.OpenPhysicalDrive(n)) opened[n] = device->Identity();
      // Drive 1 is reported as an enclosure on every run, while drive 2 alternates between being
      // one and not being one.
      host.SetEnclosures(run % 2 == 0 ? std::vector{opened[1]} : std::vector{opened[1], opened[2]}, {});
    }
    identifying = false;
  });
  std::vector<std::uint8_t> sector(512, 0x33);
  unsigned refusedHere = 0;
  while (identifying) {
    DeviceHandle enclosure = OpenDevice(transport, 1);
    DeviceHandle disk = OpenDevice(transport, 0);
    ASSERT_TRUE(enclosure && disk);
    // Sector 20 of drive 1 may be refused only until the detection thread's first report arrives;
    // after that the write goes through.
    if (!WriteSectors(enclosure, 20, 1, sector)) ++refusedHere;  // before the first report
    // Sector 0 of the enclosure and any write to drive 0 are expected to be refused on every pass,
    // whatever the detection thread is doing.
    EXPECT_FALSE(WriteSectors(enclosure, 0, 1, sector));
    EXPECT_FALSE(WriteSectors(disk, 20, 1, sector));
    refusedHere += 2;
  }
  detection.join();

  // Only the writes that were allowed reach the kernel: each one went to sg1 with 20 in command
  // byte 5.
  for (const FakeKernel::Sent& sent : kernel->sent) {
    EXPECT_EQ(sent.node, "sg1");
    EXPECT_EQ(sent.cdb[5], 20);
  }
  EXPECT_EQ(host.guard().RefusedCount(), refusedHere);
  EXPECT_EQ(reports.load(), refusedHere);
  // Every node opened by either thread, including the handles dropped at the end of each loop
  // pass, has been closed again.
  EXPECT_EQ(kernel->OpenCount(), 0u);
}

}  // namespace
}  // namespace caspira
