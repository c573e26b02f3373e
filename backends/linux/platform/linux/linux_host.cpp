#include "platform/linux/linux_host.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/linux/device_changes.h"
#include "platform/linux/sg_io.h"

namespace caspira {
namespace lb = linux_backend;
namespace {

// One opened disk or volume node. Every request passes the interlock before the kernel.
class SgDevice final : public BlockDevice {
 public:
  SgDevice(std::shared_ptr<lb::KernelIo> io, int fd, DeviceIdentity identity,
           std::shared_ptr<lb::WriteGuard> guard)
      : io_(std::move(io)), fd_(fd), identity_(std::move(identity)), guard_(std::move(guard)) {}
  ~SgDevice() override { io_->Close(fd_); }
  SgDevice(const SgDevice&) = delete;
  SgDevice& operator=(const SgDevice&) = delete;

  DeviceIdentity Identity() const override { return identity_; }

  bool ExecuteScsi(ScsiRequest& request) override {
    if (!guard_->AllowScsi(identity_, request)) return Refuse(request, EPERM);
    std::array<std::uint8_t, lb::kSenseAreaSize> sense{};
    const std::optional<lb::SgOutcome> outcome = Send(request, sense);
    if (!outcome || !lb::RequestCompleted(*outcome)) return false;
    if (lb::ShowsControllerAnswer(request)) guard_->NoteControllerAnswer(identity_);
    return true;
  }

  bool ExecuteAta(AtaRequest& request) override {
    if (!guard_->AllowAta(identity_, request)) return Refuse(request, EPERM);
    const std::uint8_t command = request.registers[AtaRegisters::Command];
    auto passThrough = lb::BuildAtaPassThrough(request);
    if (!passThrough) return Refuse(request, EINVAL);
    std::array<std::uint8_t, lb::kSenseAreaSize> sense{};
    const std::optional<lb::SgOutcome> outcome = Send(passThrough->scsi, sense);
    if (!outcome || !lb::RequestCompleted(*outcome)) {
      request.failure = passThrough->scsi.failure;
      request.osError = passThrough->scsi.osError;
      return false;
    }
    // The device's register image, when it sent one, is its word on the command; without
    // one the pass-through's own status tells.
    const lb::AtaOutcome result = lb::JudgeAta(*passThrough, *outcome);
    if (result.registers) {
      request.registers = *result.registers;
      request.completion = AtaCompletion::FromStatus;
    } else {
      request.completion = result.ok ? AtaCompletion::Succeeded : AtaCompletion::Failed;
    }
    if (lb::ShowsControllerAnswer(command, request)) guard_->NoteControllerAnswer(identity_);
    return true;
  }

 private:
  // A request the host itself will not send (the interlock, or one it cannot express).
  template <typename Request>
  static bool Refuse(Request& request, int error) {
    request.failure = HostFailure::System;
    request.osError = error;
    return false;
  }

  // Sends one request and fills what the kernel reported into it (status, sense and
  // residual, or why the host did not complete it); nothing when it could not be sent.
  std::optional<lb::SgOutcome> Send(ScsiRequest& request,
                                    std::array<std::uint8_t, lb::kSenseAreaSize>& sense) {
    sg_io_hdr_t header{};
    if (!lb::BuildSgIoHeader(request, sense, header)) {
      Refuse(request, EINVAL);
      return std::nullopt;
    }
    // Bytes the device does not return read as zero, never as what the buffer held before.
    if (request.direction == DataDirection::In) std::memset(request.data, 0, request.transferLength);
    lb::SgOutcome outcome;
    outcome.ioctlResult = io_->SgIo(fd_, header);
    if (outcome.ioctlResult == 0) {
      outcome.status = header.status;
      outcome.hostStatus = header.host_status;
      outcome.driverStatus = header.driver_status;
      outcome.residual = header.resid;
      const std::size_t senseLength = std::min<std::size_t>(header.sb_len_wr, sense.size());
      outcome.sense = std::span<const std::uint8_t>(sense.data(), senseLength);
    }
    lb::FillCompletion(outcome, request);
    return outcome;
  }

  std::shared_ptr<lb::KernelIo> io_;
  int fd_;
  DeviceIdentity identity_;
  std::shared_ptr<lb::WriteGuard> guard_;
};

std::optional<lb::Volume> FindVolume(const lb::SysfsView& view, const std::string& name) {
  for (lb::Volume& volume : view.Volumes())
    if (volume.name == name) return std::move(volume);
  return std::nullopt;
}

bool LacksRights(int error) {
  return error == -EACCES || error == -EPERM;
}

}  // namespace

std::string GrantAccessCommand(const std::string& node) {
  return "pkexec caspira-cli grant-access" + (node.empty() ? std::string() : " " + node);
}

std::string AccessProblemText(const std::string& node) {
  // One command fixes it, and it gives the user the enclosures and no other disk: a
  // udev rule per enclosure. Once udev has applied it the program finds them by itself.
  return "Caspira cannot open the disks of this computer (such as " + node +
         "), so it cannot find an enclosure. To let the user logged in here use the enclosures, and no "
         "other disk, run once: " +
         GrantAccessCommand("") +
         " (it asks for an administrator's password). Caspira then finds them by itself. "
         "docs/real-hardware.md, which comes with Caspira, describes the other ways.";
}

LinuxHost::LinuxHost() : LinuxHost(Options{}) {}

LinuxHost::LinuxHost(Options options)
    : view_(std::move(options.root)),
      io_(options.io ? std::move(options.io) : lb::SystemKernelIo()),
      guard_(std::make_shared<lb::WriteGuard>(std::move(options.reporter))) {}

LinuxHost::~LinuxHost() = default;

std::array<std::optional<lb::ScsiDisk>, kMaxPhysicalDrives> LinuxHost::NumberedDisks(
    std::vector<lb::ScsiDisk>* others) {
  std::vector<lb::ScsiDisk> disks = view_.ScsiDisks();
  std::array<std::optional<lb::ScsiDisk>, kMaxPhysicalDrives> numbered;
  std::lock_guard lock(numbersMutex_);
  // Numbers of disks that are gone become free.
  for (DeviceIdentity& holder : numbers_) {
    const bool present = std::any_of(disks.begin(), disks.end(),
                                     [&holder](const lb::ScsiDisk& disk) { return disk.identity == holder; });
    if (!present) holder = DeviceIdentity{};
  }
  std::vector<lb::ScsiDisk*> newcomers;
  for (lb::ScsiDisk& disk : disks) {
    const auto held = std::find(numbers_.begin(), numbers_.end(), disk.identity);
    if (disk.identity.Known() && held != numbers_.end()) {
      numbered[static_cast<std::size_t>(held - numbers_.begin())] = disk;
    } else {
      newcomers.push_back(&disk);
    }
  }
  // The others take the lowest free numbers, in kernel-name order.
  std::size_t next = 0;
  for (lb::ScsiDisk* disk : newcomers) {
    while (next < numbered.size() && numbered[next]) ++next;
    if (next == numbered.size()) {
      if (others != nullptr) others->push_back(*disk);
      continue;
    }
    numbers_[next] = disk->identity;
    numbered[next] = *disk;
  }
  return numbered;
}

std::unique_ptr<BlockDevice> LinuxHost::OpenPhysicalDrive(unsigned number) {
  if (number >= kMaxPhysicalDrives) return nullptr;
  const auto disks = NumberedDisks();
  if (!disks[number]) return nullptr;
  const lb::ScsiDisk& disk = *disks[number];
  const int fd = io_->Open(disk.node, true);
  if (fd < 0) return nullptr;
  // The node was chosen from what sysfs said a moment ago; the disk may have been replaced
  // since, and a new disk can get the old one's node numbers. Once the node is open, sysfs
  // must still describe the same disk behind it (name, numbers, sequence number, path):
  // otherwise the open could carry an enclosure's identity to another disk.
  const std::optional<lb::ScsiDisk> now = view_.DiskNamed(disk.name);
  if (!now || now->identity != disk.identity || now->sg != disk.sg || now->node.path != disk.node.path ||
      now->node.numbers != disk.node.numbers) {
    io_->Close(fd);
    return nullptr;
  }
  return std::make_unique<SgDevice>(io_, fd, disk.identity, guard_);
}

std::unique_ptr<BlockDevice> LinuxHost::OpenVolume(const std::string& name) {
  const auto volume = FindVolume(view_, name);
  if (!volume) return nullptr;
  // Read-only: nothing is ever written through a volume, and closing a node that was open
  // for writing makes udev probe it again.
  const int fd = io_->Open(volume->node, false);
  if (fd < 0) return nullptr;
  return std::make_unique<SgDevice>(io_, fd, volume->identity, guard_);
}

std::vector<std::string> LinuxHost::ListVolumes() {
  std::vector<std::string> names;
  for (const lb::Volume& volume : view_.Volumes()) names.push_back(volume.name);
  return names;
}

VolumeInfo LinuxHost::QueryVolume(const std::string& name) {
  VolumeInfo info;
  const auto volume = FindVolume(view_, name);
  if (!volume) return info;
  if (volume->removable) info.driveType = *volume->removable ? kDriveRemovable : kDriveFixed;
  // The disk's drive number; a disk without one (more than ten attached) counts on from ten.
  std::vector<lb::ScsiDisk> others;
  const auto disks = NumberedDisks(&others);
  for (std::size_t n = 0; n < disks.size(); ++n)
    if (disks[n] && disks[n]->name == volume->disk) info.diskNumber = static_cast<std::uint32_t>(n);
  for (std::size_t i = 0; i < others.size(); ++i)
    if (others[i].name == volume->disk) info.diskNumber = static_cast<std::uint32_t>(kMaxPhysicalDrives + i);
  const int fd = io_->Open(volume->node, false);
  info.opened = fd >= 0;
  if (fd >= 0) io_->Close(fd);
  return info;
}

DeviceChangeSource* LinuxHost::DeviceChanges() {
  std::call_once(changesOnce_, [this] { changes_ = lb::StartDeviceChanges(view_.root()); });
  return changes_.get();
}

std::optional<lb::ScsiDisk> LinuxHost::NumberedDisk(unsigned number) {
  if (number >= kMaxPhysicalDrives) return std::nullopt;
  return std::move(NumberedDisks()[number]);
}

DeviceIdentity LinuxHost::DescribePhysicalDrive(unsigned number) {
  auto disk = NumberedDisk(number);
  return disk ? std::move(disk->identity) : DeviceIdentity{};
}

void LinuxHost::SetEnclosures(const std::vector<DeviceIdentity>& recognised,
                              const std::vector<DeviceIdentity>& kept) {
  guard_->SetEnclosures(recognised, kept);
}

namespace {

class NodeLock final : public DriveLock {
 public:
  explicit NodeLock(int fd) : fd_(fd) {}
  ~NodeLock() override { ::close(fd_); }  // closing drops the lock
  NodeLock(const NodeLock&) = delete;
  NodeLock& operator=(const NodeLock&) = delete;

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<DriveLock> LinuxHost::LockPhysicalDrive(unsigned number, DriveLockMode mode) {
  const std::optional<lb::ScsiDisk> disk = NumberedDisk(number);
  if (!disk) return std::make_unique<DriveLock>();
  // Read-only: closing a node that was open for writing makes udev probe the disk again.
  const int fd = ::open(disk->node.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  // A node this user cannot open cannot be worked on either: the command that follows
  // reports that as it always has.
  if (fd < 0) return std::make_unique<DriveLock>();
  const int operation = (mode == DriveLockMode::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  int result = 0;
  while ((result = ::flock(fd, operation)) != 0 && errno == EINTR) {
  }
  if (result != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return nullptr;
    return std::make_unique<DriveLock>();  // a file system without locks keeps nothing apart
  }
  return std::make_unique<NodeLock>(fd);
}

std::string LinuxHost::AccessProblem() {
  const auto numbered = NumberedDisks();
  std::vector<lb::ScsiDisk> disks;
  for (const auto& disk : numbered)
    if (disk) disks.push_back(*disk);
  const lb::ScsiDisk* refused = nullptr;
  for (const lb::ScsiDisk& disk : disks) {
    const int fd = io_->Open(disk.node, true);
    if (fd >= 0) {
      io_->Close(fd);
      return {};  // at least one disk opens: the rights are there
    }
    if (LacksRights(fd) && refused == nullptr) refused = &disk;
  }
  if (refused == nullptr) return {};
  return AccessProblemText("/dev/" + refused->node.path.filename().string());
}

}  // namespace caspira
