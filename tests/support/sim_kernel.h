// The Linux backend over the simulated world: a kernel below a fixture tree of /sys whose
// generic nodes are drives of a SimWorld, so that a test can run the program's requests
// through LinuxHost, its write interlock and its SG_IO encoding to simulated enclosures.
//
// Each node stands for a drive behind a USB mass-storage bridge with SAT, as in the
// real-kernel rig (rig::Bridge): SCSI commands reach the drive as they are, ATA
// PASS-THROUGH(16) becomes the drive's ATA command with its registers returned in descriptor
// sense, and the sense of a failed command comes back with it, as the kernel's auto-sense
// gives it.
#pragma once

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/linux/kernel_io.h"
#include "rig/bot.h"
#include "sim/sim_world.h"

namespace caspira::testing {

class SimKernel final : public linux_backend::KernelIo {
 public:
  SimKernel(sim::SimWorld& world, std::map<std::string, unsigned> drives)
      : world_(world), drives_(std::move(drives)) {}

  // Runs before a node is opened (a test swaps the disk behind it there).
  std::function<void(const std::string& node)> beforeOpen;

  // Makes `node` reach `drive` from the next open on.
  void Map(const std::string& node, unsigned drive) {
    std::lock_guard lock(mutex_);
    drives_[node] = drive;
  }
  void FailOpen(const std::string& node, int negativeErrno) {
    std::lock_guard lock(mutex_);
    openErrors_[node] = negativeErrno;
  }
  std::vector<std::string> Opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }

  int Open(const linux_backend::DeviceNode& node, bool) override {
    const std::string name = node.path.filename().string();
    if (beforeOpen) beforeOpen(name);
    std::lock_guard lock(mutex_);
    opened_.push_back(name);
    if (const auto error = openErrors_.find(name); error != openErrors_.end()) return error->second;
    const auto drive = drives_.find(name);
    if (drive == drives_.end()) return -ENOENT;
    auto device = world_.OpenPhysicalDrive(drive->second);
    if (!device) return -ENXIO;
    auto open = std::make_unique<OpenNode>();
    open->bridge = std::make_unique<rig::Bridge>(*device);
    open->device = std::move(device);
    nodes_[next_] = std::move(open);
    return next_++;
  }

  int SgIo(int fd, sg_io_hdr_t& header) override {
    rig::Bridge* bridge = nullptr;
    {
      std::lock_guard lock(mutex_);
      const auto node = nodes_.find(fd);
      if (node == nodes_.end()) return -EBADF;
      bridge = node->second->bridge.get();
    }
    rig::Cbw cbw;
    cbw.cdbLength = header.cmd_len;
    std::copy_n(header.cmdp, std::min<std::size_t>(header.cmd_len, cbw.cdb.size()), cbw.cdb.begin());
    cbw.transferLength = header.dxfer_direction == SG_DXFER_NONE ? 0 : header.dxfer_len;
    cbw.dataIn = header.dxfer_direction == SG_DXFER_FROM_DEV;
    auto* data = static_cast<std::uint8_t*>(header.dxferp);
    std::span<const std::uint8_t> dataOut;
    if (header.dxfer_direction == SG_DXFER_TO_DEV && data != nullptr) dataOut = {data, header.dxfer_len};

    const rig::CommandResult result = bridge->Execute(cbw, dataOut);
    if (result.status == rig::CswStatus::PhaseError) {
      header.host_status = 0x07;  // DID_ERROR: the transfer could not be completed
      return 0;
    }
    if (!result.dataIn.empty() && data != nullptr)
      std::copy_n(result.dataIn.begin(), std::min<std::size_t>(result.dataIn.size(), header.dxfer_len), data);
    header.resid = static_cast<int>(result.residue);
    if (result.status == rig::CswStatus::Failed) {
      const std::vector<std::uint8_t>& sense = bridge->PendingSense();
      const auto length = std::min<std::size_t>(sense.size(), header.mx_sb_len);
      std::copy_n(sense.begin(), length, header.sbp);
      header.sb_len_wr = static_cast<unsigned char>(length);
      header.status = 0x02;  // CHECK CONDITION
      header.masked_status = 0x01;
      header.driver_status = 0x08;  // DRIVER_SENSE
      bridge->Reset();
    }
    return 0;
  }

  void Close(int fd) override {
    std::lock_guard lock(mutex_);
    nodes_.erase(fd);
  }

 private:
  struct OpenNode {
    std::unique_ptr<BlockDevice> device;
    std::unique_ptr<rig::Bridge> bridge;
  };

  sim::SimWorld& world_;
  mutable std::mutex mutex_;
  std::map<std::string, unsigned> drives_;
  std::map<std::string, int> openErrors_;
  std::vector<std::string> opened_;
  std::map<int, std::unique_ptr<OpenNode>> nodes_;
  int next_ = 3;
};

}  // namespace caspira::testing
