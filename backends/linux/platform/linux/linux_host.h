// The platform layer over the host's real disks.
//
// The physical drives are the SCSI disks, reached through their SCSI generic nodes with SG_IO.
// A disk keeps its drive number while it stays attached: the first look numbers the disks in
// kernel-name order (sda = 0, without holes), a disk that goes frees its number and a disk
// that comes takes the lowest free one. So a number never passes to another disk that was
// already there (when sdb is pulled, sdc does not become drive 1), and a request the program
// still addresses to a pulled drive fails instead of reaching another enclosure.
//
// Volumes are the partitions and whole-disk filesystems the kernel knows; device changes
// come from udev (or the kernel's uevents). Every request passes the write interlock
// (write_guard.h) first.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/device_host.h"
#include "platform/linux/kernel_io.h"
#include "platform/linux/sysfs.h"
#include "platform/linux/write_guard.h"

namespace caspira {

// The one command that gives the user access to the enclosure behind `node` ("/dev/sg1"),
// or, with an empty `node`, to every enclosure connected (caspira-cli grant-access).
std::string GrantAccessCommand(const std::string& node);
// The text that tells the user how to get the rights the program needs, with the one command
// that gives them. `node` is a disk node that could not be opened ("/dev/sg1").
std::string AccessProblemText(const std::string& node);

class LinuxHost final : public DeviceHost {
 public:
  struct Options {
    std::filesystem::path root = "/";              // where /sys, /dev and /run are
    std::shared_ptr<linux_backend::KernelIo> io;   // null: the real kernel
    linux_backend::WriteGuard::Reporter reporter;  // refusals; empty: stderr
  };

  LinuxHost();
  explicit LinuxHost(Options options);
  ~LinuxHost() override;

  std::unique_ptr<BlockDevice> OpenPhysicalDrive(unsigned number) override;
  std::unique_ptr<BlockDevice> OpenVolume(const std::string& name) override;
  std::vector<std::string> ListVolumes() override;
  VolumeInfo QueryVolume(const std::string& name) override;
  DeviceChangeSource* DeviceChanges() override;
  DeviceIdentity DescribePhysicalDrive(unsigned number) override;
  void SetEnclosures(const std::vector<DeviceIdentity>& recognised,
                     const std::vector<DeviceIdentity>& kept) override;
  std::string AccessProblem() override;
  // flock on the disk's node (its generic node, else the disk node), opened read-only: the
  // kernel keeps it for the node whoever opens it, and drops it when the holder ends.
  std::unique_ptr<DriveLock> LockPhysicalDrive(unsigned number, DriveLockMode mode) override;

  // The SCSI disk that is physical drive `number` now, in this host's numbering; empty when
  // there is none. Names shown beside a drive number must come from here: the N-th disk in
  // kernel-name order is another disk once one before it came or went.
  std::optional<linux_backend::ScsiDisk> NumberedDisk(unsigned number);

  // The interlock, for diagnostics: what it refused.
  const linux_backend::WriteGuard& guard() const { return *guard_; }

 private:
  // The SCSI disks by drive number (empty where none), after bringing the numbering up to
  // date with the disks present now; `others` receives the disks without a number (more than
  // ten attached), in kernel-name order.
  std::array<std::optional<linux_backend::ScsiDisk>, kMaxPhysicalDrives> NumberedDisks(
      std::vector<linux_backend::ScsiDisk>* others = nullptr);

  linux_backend::SysfsView view_;
  std::mutex numbersMutex_;
  std::array<DeviceIdentity, kMaxPhysicalDrives> numbers_{};  // the disk holding each number
  std::shared_ptr<linux_backend::KernelIo> io_;
  std::shared_ptr<linux_backend::WriteGuard> guard_;

  std::once_flag changesOnce_;
  std::unique_ptr<DeviceChangeSource> changes_;
};

}  // namespace caspira
