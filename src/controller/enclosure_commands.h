// The command set: everything the program asks of an enclosure's controller. Reading,
// programming and erasing its SPI flash, switching its modes, reading its status record,
// writing its buzzer and auto-scan settings and starting or stopping a surface scan. Every
// operation names the enclosure it acts on; the path its controller answers on decides the
// protocol (controller/protocol.h).
//
// The command set keeps the one mailbox command sector the controller is handed commands
// in, across commands and enclosures, as the controller sees it: what one command left in
// it goes out with the next.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "controller/protocol.h"
#include "device/drive_lock.h"
#include "device/enclosure.h"
#include "device/progress.h"
#include "device/result.h"
#include "platform/random.h"

namespace caspira {

inline constexpr std::uint8_t kSettingsCooldownSeconds = 4;

// Another Caspira program holds the device (see DriveLock): a command is not sent.
inline constexpr const char* kDeviceInUse =
    "Another Caspira program is working on this device; try again when it has finished.";

// The question before a running scan of P0 or P1 is stopped (the two differ in one letter).
inline constexpr const char* kTerminateScanP0 = "Do You Want to terminate the scan process?";
inline constexpr const char* kTerminateScanP1 = "Do You want to terminate the scan process?";

// A surface-scan command: start or stop, of P0 (0) or P1 (1), over a sector range.
struct ScanRequest {
  std::uint8_t disk = 0;
  bool start = true;
  std::uint64_t startLba = 0;
  std::uint64_t endLba = 0;
};

// The failures that name no request: no enclosure at all, flash work without an
// enclosure to work on, an enclosure that cannot be opened, one another program holds.
Error NoDeviceError();
Error NoUpgradeTargetError();
Error InvalidDriveError();
Error InUseError();

class EnclosureCommands {
 public:
  EnclosureCommands(const Transport& transport, Random& random);

  // Called once before each step of a flash operation: the window processes its messages
  // there, so its timers and polls go on during flash work.
  void SetPump(std::function<void()> pump) { pump_ = std::move(pump); }

  // The flash operations. A step succeeds only when the device did what it was asked; the
  // first step that fails ends the operation, and the access is closed on every way out. A
  // buffer that does not hold every step (reads 512 bytes, programs 256 at a time) is
  // refused before anything is sent. Each step done counts on `progress`: a read per 512
  // bytes, a program per 512 bytes (after each second page), an erase per 4 KB sector.
  Status ReadFlash(const EnclosureDescription& target, std::uint32_t address, std::uint32_t length,
                   std::span<std::uint8_t> destination, Progress* progress = nullptr);
  Status ProgramFlash(const EnclosureDescription& target, std::uint32_t address, std::uint32_t length,
                      std::span<const std::uint8_t> source, Progress* progress = nullptr);
  Status EraseFlash(const EnclosureDescription& target, std::uint32_t address, std::uint32_t length,
                    Progress* progress = nullptr);
  // Upgrade mode, entered or left (ControllerMode::UpgradeModeEnter/Leave); the other modes
  // belong inside the flash operations. A controller reached by vendor frames has no modes:
  // nothing is sent and nothing is opened.
  Status SetMode(const EnclosureDescription& target, std::uint8_t code);
  // The device's current status record (512 bytes; a shorter destination is refused).
  // `flashSize` bounds the flash record area the vendor path searches.
  Status ReadStatusRecord(const EnclosureDescription& target, std::span<std::uint8_t> destination,
                          std::uint32_t flashSize);
  // The buzzer and auto-scan settings, or a surface-scan start or stop, written to the
  // controller's sector 20 while the enclosure is held against other programs. `sending`
  // runs once the enclosure is held and open, just before the write.
  Status WriteSettings(const EnclosureDescription& target, bool buzzerMute, bool autoScan,
                       const std::function<void()>& sending = {});
  Status SendScan(const EnclosureDescription& target, const ScanRequest& request,
                  const std::function<void()>& sending = {});

  // A flash read, program or erase is under way (settings and scan commands wait for it).
  bool FlashOperationRunning() const { return flashRunning_; }

  // Takes `target`'s lock against Caspira's other programs, waiting up to `wait` for
  // another holder. Null when another program keeps it.
  std::unique_ptr<DriveLock> Hold(const EnclosureDescription& target, DriveLockMode mode,
                                  std::chrono::milliseconds wait);

  const Sector& CommandSector() const { return commandSector_; }
  // The varying mailbox sector the last mode command or read went to.
  std::uint32_t MailboxLba() const { return mailboxLba_; }

 private:
  struct Opened;
  class Running;

  Status Open(const EnclosureDescription& target, Opened& opened);
  // Opens the target and begins flash access: SpiAccessBegin and, when asked, LowAreaUnlock
  // (a failed unlock still ends the access).
  Status BeginFlashOperation(const EnclosureDescription& target, Opened& opened, bool unlock);
  // Closes the flash exchange with the mode commands that end it.
  Status LeaveFlashOperation(Opened& opened, bool unlocked, Status steps);
  // The command sector of a flash command: tag and sum as it stands, code and parameter.
  void PrepareFlashCommand(std::uint8_t code, std::uint8_t parameter);
  // The steps of a flash operation: for each, its address into the command sector, one
  // message pump, then `step(address, offset)`; stops at the first step that fails.
  template <typename Step>
  Status FlashSteps(std::uint32_t address, std::uint32_t length, std::uint32_t stride, Step&& step);
  // The settings and scan commands: the target held and opened, `fill` writes the sector.
  template <typename Fill>
  Status SendSectorCommand(const EnclosureDescription& target, const std::function<void()>& sending,
                           Fill&& fill);

  const Transport& transport_;
  Random& random_;
  std::function<void()> pump_;
  Sector commandSector_{};
  std::uint32_t mailboxLba_ = 0;
  bool flashRunning_ = false;
};

}  // namespace caspira
