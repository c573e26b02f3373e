// The three ways of reaching an enclosure's controller, as implementations of one interface.
//
// - VendorScsiProtocol: vendor SCSI frames (0xFE ...), as USB bridges pass them on. The flash
//   is read, programmed and erased by frames of its own; there are no modes; the status
//   record is the newest slot of the flash record area.
// - MailboxProtocol: READ(10) and WRITE(10) of the controller's own sectors on a
//   SATA-attached controller. Commands go as a tagged, summed sector into the mailbox
//   (sector 20 for programs, erases, settings and scans; a varying sector 3..130 for modes
//   and reads), flash data comes back in sector 60 and the status record in sector 33.
// - AtaProtocol: as the mailbox, but modes and flash reads go as the ATA vendor command 0x88.
//
// Each implementation knows one step of each operation: a mode change, a 512-byte flash
// read, a 256-byte page program, a 4 KB sector erase and the status record. What is common to
// all (the command sector's bytes, the steps' order, progress, locks, the message pump) is
// the command set's, so the three cannot drift apart on it.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "controller/command_sector.h"
#include "device/enclosure.h"
#include "device/result.h"
#include "platform/random.h"

namespace caspira {

// How a command reaches a slot's controller.
enum class CommandPath { VendorScsi, Mailbox, Ata };

// Mode codes: the ATA vendor command's Features values.
namespace ControllerMode {
inline constexpr std::uint8_t SpiAccessEnd = 0x02;
inline constexpr std::uint8_t SpiAccessBegin = 0x03;
inline constexpr std::uint8_t LowAreaUnlock = 0x04;
inline constexpr std::uint8_t LowAreaLock = 0x05;
inline constexpr std::uint8_t UpgradeModeLeave = 0x10;
inline constexpr std::uint8_t UpgradeModeEnter = 0x11;
}  // namespace ControllerMode

// The ATA vendor command and its flash-read feature.
inline constexpr std::uint8_t kAtaVendorCommand = 0x88;
inline constexpr std::uint8_t kAtaFeatureFlashRead = 0x01;

// The words of the mailbox failures the protocols share with the command set.
inline constexpr const char* kLba20WriteError = "Write Error for LBA = 20 and sector count = 1";

// One exchange with a controller: its open device, and the command set's mailbox sector
// with the varying mailbox sector last drawn (kept across commands, as the controller sees
// them).
struct Exchange {
  DeviceHandle& handle;
  Sector& commandSector;
  std::uint32_t& mailboxLba;
  Random& random;
};

class ControllerProtocol {
 public:
  virtual ~ControllerProtocol() = default;
  virtual CommandPath Path() const = 0;

  // A mode change (ControllerMode). The vendor path has no modes: nothing is sent.
  virtual Status SendMode(Exchange& ex, std::uint8_t code) const = 0;
  // One step of a flash read (512 bytes into `into`), with the command sector prepared.
  virtual Status ReadStep(Exchange& ex, std::uint32_t address, std::span<std::uint8_t> into) const = 0;
  // One page program (256 bytes), with the command sector prepared.
  virtual Status ProgramStep(Exchange& ex, std::uint32_t address,
                             std::span<const std::uint8_t> page) const = 0;
  // One 4 KB sector erase, with the command sector prepared.
  virtual Status EraseStep(Exchange& ex, std::uint32_t address) const = 0;
  // The controller's current status record (512 bytes into `into`); `flashSize` bounds the
  // record area on the vendor path.
  virtual Status ReadStatusRecord(Exchange& ex, std::span<std::uint8_t> into,
                                  std::uint32_t flashSize) const = 0;
};

// The protocol of a slot: vendor frames when bit 0x20 is set (in the layout bit 0x80 names),
// otherwise the mailbox when the sector tag (0x40) is set, otherwise the ATA vendor command.
const ControllerProtocol& ProtocolFor(DeviceSlot slot);
CommandPath PathOfSlot(DeviceSlot slot);

// Writes the command sector (tag and sum as it stands) to `lba`.
RequestOutcome WriteCommandSector(Exchange& ex, std::uint32_t lba);

}  // namespace caspira
