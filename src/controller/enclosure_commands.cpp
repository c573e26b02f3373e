#include "controller/enclosure_commands.h"

#include <algorithm>
#include <array>

#include "controller/controller_models.h"

namespace caspira {
namespace {

constexpr std::size_t kSettingsAutoScanByte = CommandSectorLayout::Address;
constexpr std::size_t kScanDiskByte = CommandSectorLayout::Address;
constexpr std::size_t kScanFirstLba = 7;
constexpr std::size_t kScanLastLba = 13;
constexpr std::size_t kPageProgramMarker = 509;
constexpr std::uint8_t kPageProgramMarkerValue = 0x55;

bool OpensItsOwnDevice(std::uint8_t mode) {
  return (mode & 0x10) != 0;
}

// The buffer holds every step of `length` bytes in `stride` steps, the last one whole.
bool CoversSteps(std::size_t size, std::uint32_t length, std::uint32_t stride) {
  const std::uint64_t steps = (std::uint64_t{length} + stride - 1) / stride;
  return size >= steps * stride;
}

Error NotSentError() {
  return Error{ErrorKind::NotSent, {}, {}, std::nullopt};
}

}  // namespace

Error NoDeviceError() {
  return Error{ErrorKind::NoDevice, "Device not found!!!", {AppMessage("No Device found !")}, std::nullopt};
}

Error NoUpgradeTargetError() {
  return Error{
      ErrorKind::NoUpgradeTarget, "No Upgrade Mode!!!", {AppMessage("No Upgrade Mode !")}, std::nullopt};
}

Error InvalidDriveError() {
  return Error{ErrorKind::InvalidDrive, {}, {SystemMessage("Invalid Drive")}, std::nullopt};
}

Error InUseError() {
  return Error{ErrorKind::InUse, kDeviceInUse, {}, std::nullopt};
}

// One exchange: the open device and the protocol of its path, fixed when it was opened.
struct EnclosureCommands::Opened {
  DeviceHandle handle;
  const ControllerProtocol* protocol = nullptr;
};

// Marks a flash operation as running for its whole length.
class EnclosureCommands::Running {
 public:
  explicit Running(bool& running) : running_(running) { running_ = true; }
  ~Running() { running_ = false; }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

 private:
  bool& running_;
};

EnclosureCommands::EnclosureCommands(const Transport& transport, Random& random)
    : transport_(transport), random_(random) {}

Status EnclosureCommands::Open(const EnclosureDescription& target, Opened& opened) {
  opened.protocol = &ProtocolFor(target.slot);
  opened.handle = OpenEnclosure(transport_, target);
  if (!opened.handle) return InvalidDriveError();
  return {};
}

std::unique_ptr<DriveLock> EnclosureCommands::Hold(const EnclosureDescription& target, DriveLockMode mode,
                                                   std::chrono::milliseconds wait) {
  return LockDriveWithin(transport_, target.Drive(), mode, wait);
}

Status EnclosureCommands::SetMode(const EnclosureDescription& target, std::uint8_t code) {
  if (PathOfSlot(target.slot) == CommandPath::VendorScsi) return {};  // nothing is sent, nothing opened
  if (!OpensItsOwnDevice(code)) return NotSentError();  // the others belong inside a flash operation
  Opened opened;
  if (Status open = Open(target, opened); !open) return open;
  Exchange ex{opened.handle, commandSector_, mailboxLba_, random_};
  return opened.protocol->SendMode(ex, code);
}

Status EnclosureCommands::BeginFlashOperation(const EnclosureDescription& target, Opened& opened,
                                              bool unlock) {
  // One flash operation at a time.
  if (flashRunning_) return Error{ErrorKind::Busy, {}, {}, std::nullopt};
  if (Status open = Open(target, opened); !open) return open;
  Exchange ex{opened.handle, commandSector_, mailboxLba_, random_};
  if (Status begun = opened.protocol->SendMode(ex, ControllerMode::SpiAccessBegin); !begun) return begun;
  if (!unlock) return {};
  Status unlocked = opened.protocol->SendMode(ex, ControllerMode::LowAreaUnlock);
  if (unlocked) return {};
  return Then(std::move(unlocked), opened.protocol->SendMode(ex, ControllerMode::SpiAccessEnd));
}

Status EnclosureCommands::LeaveFlashOperation(Opened& opened, bool unlocked, Status steps) {
  Exchange ex{opened.handle, commandSector_, mailboxLba_, random_};
  if (unlocked) steps = Then(std::move(steps), opened.protocol->SendMode(ex, ControllerMode::LowAreaLock));
  return Then(std::move(steps), opened.protocol->SendMode(ex, ControllerMode::SpiAccessEnd));
}

void EnclosureCommands::PrepareFlashCommand(std::uint8_t code, std::uint8_t parameter) {
  StampCommandSector(commandSector_);
  commandSector_[CommandSectorLayout::Code] = code;
  commandSector_[CommandSectorLayout::Parameter] = parameter;
}

template <typename Step>
Status EnclosureCommands::FlashSteps(std::uint32_t address, std::uint32_t length, std::uint32_t stride,
                                     Step&& step) {
  for (std::uint32_t offset = 0; offset < length; offset += stride) {
    const std::uint32_t a = address + offset;
    SetCommandAddress(commandSector_, a);
    if (pump_) pump_();
    if (Status done = step(a, offset); !done) return done;  // a failed step ends the loop
  }
  return {};
}

Status EnclosureCommands::ReadFlash(const EnclosureDescription& target, std::uint32_t address,
                                    std::uint32_t length, std::span<std::uint8_t> destination,
                                    Progress* progress) {
  const FlashGeometry& flash = DefaultFlashGeometry();
  if (!CoversSteps(destination.size(), length, flash.readStep)) return NotSentError();
  Opened opened;
  if (Status begun = BeginFlashOperation(target, opened, false); !begun) return begun;
  const Running running(flashRunning_);

  PrepareFlashCommand(CommandCode::FlashRead, 0x03);
  Exchange ex{opened.handle, commandSector_, mailboxLba_, random_};
  Status steps = FlashSteps(address, length, flash.readStep, [&](std::uint32_t a, std::uint32_t offset) {
    Status done = opened.protocol->ReadStep(ex, a, destination.subspan(offset, flash.readStep));
    if (done && progress != nullptr) progress->Step();
    return done;
  });
  return LeaveFlashOperation(opened, false, std::move(steps));
}

Status EnclosureCommands::ProgramFlash(const EnclosureDescription& target, std::uint32_t address,
                                       std::uint32_t length, std::span<const std::uint8_t> source,
                                       Progress* progress) {
  const FlashGeometry& flash = DefaultFlashGeometry();
  if (!CoversSteps(source.size(), length, flash.pageSize)) return NotSentError();
  const bool unlock = address < flash.lowAreaLimit;
  Opened opened;
  if (Status begun = BeginFlashOperation(target, opened, unlock); !begun) return begun;
  const Running running(flashRunning_);

  commandSector_[kPageProgramMarker] = kPageProgramMarkerValue;
  PrepareFlashCommand(CommandCode::PageProgram, 0x02);
  Exchange ex{opened.handle, commandSector_, mailboxLba_, random_};
  Status steps = FlashSteps(address, length, flash.pageSize, [&](std::uint32_t a, std::uint32_t offset) {
    Status done = opened.protocol->ProgramStep(ex, a, source.subspan(offset, flash.pageSize));
    // One step of progress per 512 programmed bytes, after the second page.
    if (done && progress != nullptr && offset % flash.readStep == flash.pageSize) progress->Step();
    return done;
  });
  return LeaveFlashOperation(opened, unlock, std::move(steps));
}

Status EnclosureCommands::EraseFlash(const EnclosureDescription& target, std::uint32_t address,
                                     std::uint32_t length, Progress* progress) {
  const FlashGeometry& flash = DefaultFlashGeometry();
  // Only the start address decides, also when the range reaches past the low area.
  const bool unlock = address < flash.lowAreaLimit;
  Opened opened;
  if (Status begun = BeginFlashOperation(target, opened, unlock); !begun) return begun;
  const Running running(flashRunning_);

  PrepareFlashCommand(CommandCode::SectorErase, 0x20);
  Exchange ex{opened.handle, commandSector_, mailboxLba_, random_};
  Status steps = FlashSteps(address, length, flash.eraseSize, [&](std::uint32_t a, std::uint32_t) {
    Status done = opened.protocol->EraseStep(ex, a);
    if (done && progress != nullptr) progress->Step();
    return done;
  });
  return LeaveFlashOperation(opened, unlock, std::move(steps));
}

Status EnclosureCommands::ReadStatusRecord(const EnclosureDescription& target,
                                           std::span<std::uint8_t> destination, std::uint32_t flashSize) {
  if (destination.size() < kSectorSize) return NotSentError();
  Opened opened;
  if (Status open = Open(target, opened); !open) return open;
  Exchange ex{opened.handle, commandSector_, mailboxLba_, random_};
  return opened.protocol->ReadStatusRecord(ex, destination.first(kSectorSize), flashSize);
}

template <typename Fill>
Status EnclosureCommands::SendSectorCommand(const EnclosureDescription& target,
                                            const std::function<void()>& sending, Fill&& fill) {
  // Another program's firmware work on the device must not find a command of ours in the
  // controller's mailbox between its steps.
  const std::unique_ptr<DriveLock> hold = Hold(target, DriveLockMode::Exclusive, kExclusiveLockWait);
  if (!hold) return InUseError();
  Opened opened;
  if (Status open = Open(target, opened); !open) return open;
  if (sending) sending();
  fill(commandSector_);
  Exchange ex{opened.handle, commandSector_, mailboxLba_, random_};
  const RequestOutcome written = WriteCommandSector(ex, kMailboxLba);
  if (written.Succeeded()) return {};
  return RequestError(written, kLba20WriteError);
}

Status EnclosureCommands::WriteSettings(const EnclosureDescription& target, bool buzzerMute, bool autoScan,
                                        const std::function<void()>& sending) {
  return SendSectorCommand(target, sending, [&](Sector& sector) {
    sector[CommandSectorLayout::Code] = CommandCode::Settings;
    sector[CommandSectorLayout::Parameter] = buzzerMute ? 0 : 1;
    sector[kSettingsAutoScanByte] = autoScan ? 1 : 0;
  });
}

Status EnclosureCommands::SendScan(const EnclosureDescription& target, const ScanRequest& request,
                                   const std::function<void()>& sending) {
  return SendSectorCommand(target, sending, [&](Sector& sector) {
    sector[CommandSectorLayout::Code] = CommandCode::SurfaceScan;
    sector[CommandSectorLayout::Parameter] = request.start ? 0 : 1;
    sector[kScanDiskByte] = request.disk;
    PutLba48(sector, kScanFirstLba, request.startLba);
    PutLba48(sector, kScanLastLba, request.endLba);
  });
}

}  // namespace caspira
