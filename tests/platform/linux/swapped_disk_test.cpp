// A disk that takes an enclosure's place between the moment the host reads sysfs and the
// moment it opens the node gains nothing: the open checks what it opened against sysfs again,
// so nothing is sent to the newcomer under the enclosure's identity.
#include <gtest/gtest.h>

#include <fstream>

#include "device/discovery.h"
#include "device/transport.h"
#include "platform/linux/fake_kernel.h"
#include "platform/linux/linux_host.h"
#include "sim/sim_world.h"
#include "support/fakes.h"
#include "support/process.h"
#include "support/sim_kernel.h"

namespace caspira {
namespace {

namespace fs = std::filesystem;

TEST(SwappedDisk, ADiskReplacedBetweenDescribeAndOpenIsNotOpenedAsTheEnclosure) {
  testing::TempDir root;
  fs::copy(testing::LinuxFixture("access"), root.path(),
           fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  testing::FakeClock clock;
  sim::SimWorld world(clock);
  world.AddDisk(0);
  world.AddEnclosure(2);  // sdc, a SATA enclosure
  world.AddDisk(5);       // the disk that will take its place
  auto kernel =
      std::make_shared<testing::SimKernel>(world, std::map<std::string, unsigned>{{"sg0", 0}, {"sg2", 2}});
  std::vector<std::string> refusals;
  LinuxHost host({root.path(), kernel, [&refusals](const std::string& line) { refusals.push_back(line); }});
  Transport transport{host};

  DetectionInput input;
  input.physicalDriveCount = CountPhysicalDrives(transport);
  const DetectionResult found = RunDetection(transport, input, DetectionTables{});
  ASSERT_EQ(found.tables.deviceCount, 1);
  ASSERT_EQ(SlotDisk(found.tables.deviceSlots[0]), 2u);
  Sector sector{};
  {
    DeviceHandle enclosure = OpenDevice(transport, 2);
    ASSERT_TRUE(enclosure);
    ASSERT_TRUE(ReadSectors(enclosure, 33, 1, sector));
  }

  // sdc is pulled and another disk comes under the same name and generic node numbers, just
  // after the host chose the node to open: only its sequence number tells it apart.
  kernel->beforeOpen = [&](const std::string& node) {
    if (node != "sg2") return;
    std::ofstream(root / "sys/block/sdc/diskseq") << "99\n";
    kernel->Map("sg2", 5);
    kernel->beforeOpen = {};
  };
  world.ClearLogs();
  DeviceHandle swapped = OpenDevice(transport, 2);
  EXPECT_FALSE(swapped) << "opened under the enclosure's identity";
  if (swapped) {
    EXPECT_FALSE(WriteSectors(swapped, 20, 1, sector));
  }
  for (const sim::RawRequest& request : world.RawLog(5))
    EXPECT_FALSE(request.kind == sim::RawRequest::Kind::Scsi && request.cdb[0] == 0x2A)
        << sim::Describe(request);

  // Opened now for what it is, the newcomer is no enclosure to the interlock.
  DeviceHandle newcomer = OpenDevice(transport, 2);
  ASSERT_TRUE(newcomer);
  EXPECT_FALSE(WriteSectors(newcomer, 20, 1, sector));
  EXPECT_EQ(refusals.size(), 1u);
  for (const sim::RawRequest& request : world.RawLog(5))
    EXPECT_FALSE(request.kind == sim::RawRequest::Kind::Scsi && request.cdb[0] == 0x2A)
        << sim::Describe(request);
}

}  // namespace
}  // namespace caspira
