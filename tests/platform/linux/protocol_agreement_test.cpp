// The interlock keeps its own list of what may reach a disk, apart from the protocols that
// send the requests, so that a mistake in one cannot open the other. This holds the two
// together: every request the three protocols send in their work passes the interlock for an
// enclosure, and every one that could change a disk is refused for a plain one.
#include <gtest/gtest.h>

#include <random>

#include "controller/enclosure_commands.h"
#include "platform/linux/write_guard.h"
#include "sim/sim_world.h"
#include "support/command_paths.h"
#include "support/fakes.h"

namespace caspira {
namespace {

namespace lb = linux_backend;

struct Verdict {
  std::string request;
  bool forEnclosure = false;
  bool forPlainDisk = false;
  bool changes = false;  // a write, a vendor command other than the probes, the ATA vendor command
};

// Hands each request to the simulated drive after judging it both ways.
class JudgedDevice final : public BlockDevice {
 public:
  JudgedDevice(std::unique_ptr<BlockDevice> inner, std::vector<Verdict>& verdicts)
      : inner_(std::move(inner)), verdicts_(verdicts) {}
  bool ExecuteScsi(ScsiRequest& request) override {
    const std::uint8_t op = request.cdb[0];
    const std::uint8_t vendor = request.cdb[1] == 0xFE ? request.cdb[2] : request.cdb[1];
    const bool probe = op == 0xFE && (vendor == 0x8B || vendor == 0x78);
    verdicts_.push_back({lb::DescribeScsiRequest(request), lb::JudgeScsiRequest(request, true).allowed,
                         lb::JudgeScsiRequest(request, false).allowed, op == 0x2A || (op == 0xFE && !probe)});
    return inner_->ExecuteScsi(request);
  }
  bool ExecuteAta(AtaRequest& request) override {
    const std::uint8_t command = request.registers[AtaRegisters::Command];
    verdicts_.push_back({"ATA command " + std::to_string(command), lb::JudgeAtaRequest(request, true).allowed,
                         lb::JudgeAtaRequest(request, false).allowed, command == 0x88});
    return inner_->ExecuteAta(request);
  }

 private:
  std::unique_ptr<BlockDevice> inner_;
  std::vector<Verdict>& verdicts_;
};

class JudgingHost final : public DeviceHost {
 public:
  JudgingHost(sim::SimWorld& world, std::vector<Verdict>& verdicts) : world_(world), verdicts_(verdicts) {}
  std::unique_ptr<BlockDevice> OpenPhysicalDrive(unsigned number) override {
    auto device = world_.OpenPhysicalDrive(number);
    if (!device) return nullptr;
    return std::make_unique<JudgedDevice>(std::move(device), verdicts_);
  }
  std::unique_ptr<BlockDevice> OpenVolume(const std::string&) override { return nullptr; }
  std::vector<std::string> ListVolumes() override { return {}; }
  VolumeInfo QueryVolume(const std::string&) override { return {}; }
  DeviceChangeSource* DeviceChanges() override { return nullptr; }

 private:
  sim::SimWorld& world_;
  std::vector<Verdict>& verdicts_;
};

TEST(ProtocolAgreement, EveryRequestOfThePathsPassesForAnEnclosureAndNoChangeForAPlainDisk) {
  for (const testing::PathCase& path : testing::kCommandPaths) {
    SCOPED_TRACE(path.name);
    testing::FakeClock clock;
    sim::SimWorld world(clock);
    sim::EnclosureConfig config;
    config.attachment = path.attachment;
    config.vendorLayout = path.layout;
    world.AddEnclosure(1, config);
    std::vector<Verdict> verdicts;
    JudgingHost host(world, verdicts);
    const Transport transport{host};
    testing::FakeRandom random;
    EnclosureCommands commands(transport, random);
    EnclosureDescription target;
    target.slot = path.slot;

    // The work of both front ends: the upgrade's steps (the low area included), direct
    // programming's, a status read, the settings and a scan.
    std::mt19937 engine(1);
    std::vector<std::uint8_t> data(0x2000);
    for (auto& b : data) b = static_cast<std::uint8_t>(engine());
    std::vector<std::uint8_t> back(0x2000);
    Sector record{};
    const Status steps[] = {
        commands.SetMode(target, ControllerMode::UpgradeModeEnter),
        commands.ReadStatusRecord(target, record, 0x80000),
        commands.EraseFlash(target, 0, 0x2000),
        commands.ProgramFlash(target, 0, 0x2000, data),
        commands.ReadFlash(target, 0, 0x2000, back),
        commands.EraseFlash(target, 0x40000, 0x1000),
        commands.ProgramFlash(target, 0x40000, 0x1000, data),
        commands.SetMode(target, ControllerMode::UpgradeModeLeave),
        commands.WriteSettings(target, true, true),
        commands.SendScan(target, ScanRequest{0, true, 0, 1000}),
        commands.SendScan(target, ScanRequest{0, false, 0, 1000}),
    };
    for (const Status& step : steps) EXPECT_TRUE(step.ok()) << step.error().text;
    EXPECT_EQ(back, data);

    ASSERT_FALSE(verdicts.empty());
    bool changed = false;
    for (const Verdict& v : verdicts) {
      EXPECT_TRUE(v.forEnclosure) << v.request;
      if (v.changes) {
        changed = true;
        EXPECT_FALSE(v.forPlainDisk) << v.request;
      }
    }
    EXPECT_TRUE(changed);
  }
}

}  // namespace
}  // namespace caspira
