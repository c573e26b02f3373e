// One test over both hosts: the simulated world itself, and the Linux backend (LinuxHost with
// its write interlock and SG_IO encoding) over a fixture tree of /sys whose generic nodes
// reach the same world's drives. A test written against `host()` runs as the program runs in
// either composition; instantiate it with kBothHosts.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "platform/linux/linux_host.h"
#include "sim/sim_world.h"
#include "support/process.h"
#include "support/sim_kernel.h"

namespace caspira::testing {

enum class HostKind { Sim, Linux };

inline const HostKind kBothHosts[] = {HostKind::Sim, HostKind::Linux};

inline std::string HostKindName(const ::testing::TestParamInfo<HostKind>& info) {
  return info.param == HostKind::Sim ? "SimWorld" : "LinuxHost";
}

// The "access" fixture: sda..sdd with generic nodes sg0..sg3, which reach drives 0..3 (sdb
// hangs off a USB bridge, the others off SATA ports). Only those four drives exist on Linux.
inline std::filesystem::path AccessFixture() {
  return std::filesystem::path(CASPIRA_LINUX_FIXTURES) / "access";
}

class HostPair {
 public:
  // Over Linux the tree is copied, and its /dev holds a file per generic node, so that the
  // programs' locks (flock on the node) work as on a real system.
  HostPair(HostKind kind, sim::SimWorld& world, const std::filesystem::path& fixture = AccessFixture())
      : kind_(kind), world_(world), fixture_(fixture) {
    if (kind != HostKind::Linux) return;
    namespace fs = std::filesystem;
    const fs::path root = root_.path();
    fs::copy(fixture, root, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::create_directories(root / "dev");
    std::map<std::string, unsigned> nodes;
    for (unsigned drive = 0; drive < 4; ++drive) {
      const std::string node = "sg" + std::to_string(drive);
      std::ofstream(root / "dev" / node) << "";
      nodes[node] = drive;
    }
    kernel_ = std::make_shared<SimKernel>(world, std::move(nodes));
    linux_ = std::make_unique<LinuxHost>(
        LinuxHost::Options{root, kernel_, [this](const std::string& line) { refusals.push_back(line); }});
  }

  DeviceHost& host() { return linux_ ? static_cast<DeviceHost&>(*linux_) : world_; }

  // Pulls drive `drive`'s cable: the world's drive goes, and over Linux so does its disk in
  // sysfs, as the kernel removes it.
  void Unplug(unsigned drive) {
    world_.Unplug(drive);
    if (linux_)
      std::filesystem::remove_all(std::filesystem::path(root_.path()) / "sys/block" / DiskName(drive));
  }
  // Plugs it back: the drive as it was left (its flash too), and its disk in sysfs again.
  void Plug(unsigned drive) {
    world_.Plug(drive);
    if (linux_)
      std::filesystem::copy(
          fixture_ / "sys/block" / DiskName(drive),
          std::filesystem::path(root_.path()) / "sys/block" / DiskName(drive),
          std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
  }
  static std::string DiskName(unsigned drive) { return std::string("sd") + static_cast<char>('a' + drive); }
  HostKind kind() const { return kind_; }
  // The Linux host and its kernel; null over the simulated world.
  LinuxHost* linuxHost() { return linux_.get(); }
  SimKernel* kernel() { return kernel_.get(); }

  // What the Linux host's interlock refused (reported lines).
  std::vector<std::string> refusals;

 private:
  HostKind kind_;
  sim::SimWorld& world_;
  std::filesystem::path fixture_;
  TempDir root_;
  std::shared_ptr<SimKernel> kernel_;
  std::unique_ptr<LinuxHost> linux_;
};

}  // namespace caspira::testing
