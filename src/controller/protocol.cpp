/*
 * Implements the three ways of reaching a controller behind one ControllerProtocol interface, and
 * picks one for each slot. ProtocolFor maps a slot's bits to one of three function-local static
 * instances that hold no state. All per-exchange state (handle, command sector, varying mailbox
 * number, random source) lives in the Exchange the caller passes in. The mailbox and ATA paths
 * share SectorCommandProtocol for programs, erases and the status record, and differ only in how
 * they send modes and flash reads; both collect flash data from sector 60. Every command-sector
 * write goes through WriteCommandSector.
 */
#include "controller/protocol.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>

#include "controller/controller_models.h"

namespace caspira {
namespace {

constexpr const char* kLba60ReadError = "Read Error for LBA = 60 and sector count = 1";
constexpr const char* kLba33ReadError = "Read Error for LBA = 33 and sector count = 1";

// A request that did not succeed, in the step's words.
Status Check(const RequestOutcome& outcome, const char* words) {
  // An empty Status means success; a failed outcome is wrapped together with the step's words.
  if (outcome.Succeeded()) return {};
  return RequestError(outcome, words);
}

class VendorScsiProtocol final : public ControllerProtocol {
 public:
  CommandPath Path() const override { return CommandPath::VendorScsi; }

  // This path has no modes, so every code, known or not, succeeds with nothing sent.
  Status SendMode(Exchange&, std::uint8_t) const override { return {}; }

  Status ReadStep(Exchange& ex, std::uint32_t address, std::span<std::uint8_t> into) const override {
    return Check(SendVendorCommand(ex.handle, VendorCommandKind::FlashRead, into, address),
                 "Read SPI Error USB");
  }

  Status ProgramStep(Exchange& ex, std::uint32_t address, std::span<const std::uint8_t> page) const override {
    // The frame always carries exactly 256 bytes: a shorter page is padded with zeros, and a
    // longer one is cut at 256.
    std::array<std::uint8_t, 256> bytes{};
    std::copy_n(page.begin(), std::min(page.size(), bytes.size()), bytes.begin());
    return Check(SendVendorCommand(ex.handle, VendorCommandKind::PageProgram, bytes, address),
                 "Write SPI Error USB");
  }

  Status EraseStep(Exchange& ex, std::uint32_t address) const override {
    // The erase frame still needs a data buffer; the 8 bytes it receives are never examined.
    std::array<std::uint8_t, 8> reply{};
    return Check(SendVendorCommand(ex.handle, VendorCommandKind::SectorErase, reply, address),
                 "Erase SPI Error USB");
  }

  // The newest record is the last written slot of the record area: skip the erased slots
  // at the start, then walk the written ones.
  Status ReadStatusRecord(Exchange& ex, std::span<std::uint8_t> into,
                          std::uint32_t flashSize) const override {
    const FlashGeometry& flash = DefaultFlashGeometry();
    // This is the start of the last whole slot, the highest address either walk may probe.
    const std::uint32_t last = flashSize - flash.recordSlotSize;
    std::uint32_t at = flash.recordAreaBase;
    // A probe's outcome is not looked at: only the first byte it leaves in the destination.
    const auto probe = [&] {
      // The `into` buffer is used as scratch for each probe; the final read overwrites it.
      static_cast<void>(SendVendorCommand(ex.handle, VendorCommandKind::RecordProbe, into, at));
      return into[0];
    };
    while (at <= last) {
      if (probe() != 0xFF) break;
      at += flash.recordSlotSize;
    }
    // The first walk stops at the first written slot, and this one stops at the next erased slot
    // after it or passes `last`.
    while (at <= last) {
      if (probe() == 0xFF) break;
      at += flash.recordSlotSize;
    }
    // Example with slots A (erased), B and C (written), D (erased): the walks stop at B and then
    // at D, and stepping back lands on C. If the written run reaches the end, `at` is one slot
    // past `last` and lands on `last`.
    at -= flash.recordSlotSize;
    return Check(SendVendorCommand(ex.handle, VendorCommandKind::FlashRead, into, at), "Read Error for USB");
  }
};

// The mailbox command of a mode code, or nothing for a code the controller does not know.
struct ModeMapping {
  std::uint8_t code;
  std::uint8_t parameter;
};
// Each pair of modes shares one command code and differs only in the parameter: 1 begins, unlocks
// or enters, and 0 ends, locks or leaves.
std::optional<ModeMapping> MailboxModeCommand(std::uint8_t mode) {
  switch (mode) {
    case ControllerMode::SpiAccessEnd: return ModeMapping{CommandCode::SpiAccess, 0};
    case ControllerMode::SpiAccessBegin: return ModeMapping{CommandCode::SpiAccess, 1};
    case ControllerMode::LowAreaUnlock: return ModeMapping{CommandCode::LowArea, 1};
    case ControllerMode::LowAreaLock: return ModeMapping{CommandCode::LowArea, 0};
    case ControllerMode::UpgradeModeLeave: return ModeMapping{CommandCode::UpgradeMode, 0};
    case ControllerMode::UpgradeModeEnter: return ModeMapping{CommandCode::UpgradeMode, 1};
    default: return std::nullopt;
  }
}

// What the mailbox and the ATA path share: programs, erases and the record go through the
// controller's sectors.
class SectorCommandProtocol : public ControllerProtocol {
 public:
  Status ProgramStep(Exchange& ex, std::uint32_t, std::span<const std::uint8_t> page) const override {
    // Only the payload is written here; the address parameter is unused, and the rest of the
    // command sector stays as the caller prepared it.
    std::copy(page.begin(), page.end(), ex.commandSector.begin() + CommandSectorLayout::Payload);
    return Check(WriteCommandSector(ex, kMailboxLba), kLba20WriteError);
  }

  Status EraseStep(Exchange& ex, std::uint32_t) const override {
    // Nothing is added to the sector: the prepared command sector is written to sector 20 as it
    // stands.
    return Check(WriteCommandSector(ex, kMailboxLba), kLba20WriteError);
  }

  Status ReadStatusRecord(Exchange& ex, std::span<std::uint8_t> into, std::uint32_t) const override {
    // The `flashSize` parameter only matters on the vendor path; here the record is always sector
    // 33.
    return Check(ReadSectors(ex.handle, kStatusRecordLba, 1, into), kLba33ReadError);
  }

 protected:
  // The command sector to a freshly drawn varying mailbox sector.
  static Status WriteToVaryingMailbox(Exchange& ex) {
    // The mask keeps 0..127, so the sector lies in 3..130; for example, Next() = 0x1FF gives 0x7F
    // + 3 = 130. The number is kept in the Exchange for later commands.
    ex.mailboxLba = (ex.random.Next() & 0x7F) + kFirstVaryingMailboxLba;
    const RequestOutcome outcome = WriteCommandSector(ex, ex.mailboxLba);
    if (outcome.Succeeded()) return {};
    // The error words name the sector that was actually drawn.
    return RequestError(outcome, "Write Error at Sec_CNT=1 LBA=" + std::to_string(ex.mailboxLba));
  }
  static Status ReadFlashData(Exchange& ex, std::span<std::uint8_t> into) {
    return Check(ReadSectors(ex.handle, kFlashDataLba, 1, into), kLba60ReadError);
  }
};

class MailboxProtocol final : public SectorCommandProtocol {
 public:
  CommandPath Path() const override { return CommandPath::Mailbox; }

  Status SendMode(Exchange& ex, std::uint8_t code) const override {
    const auto command = MailboxModeCommand(code);
    // An unmapped code fails as NotSent before the command sector is touched.
    if (!command) return Error{ErrorKind::NotSent, {}, {}, std::nullopt};
    ex.commandSector[CommandSectorLayout::Code] = command->code;
    ex.commandSector[CommandSectorLayout::Parameter] = command->parameter;
    return WriteToVaryingMailbox(ex);
  }

  Status ReadStep(Exchange& ex, std::uint32_t, std::span<std::uint8_t> into) const override {
    // A read takes two requests in order: the command to a varying mailbox, then the data from
    // sector 60. If the first fails, the second is not attempted.
    if (Status sent = WriteToVaryingMailbox(ex); !sent) return sent;
    return ReadFlashData(ex, into);
  }
};

class AtaProtocol final : public SectorCommandProtocol {
 public:
  CommandPath Path() const override { return CommandPath::Ata; }

  Status SendMode(Exchange& ex, std::uint8_t code) const override {
    char words[48];
    // The mode code appears as two hex digits; the text is well under 48 bytes.
    std::snprintf(words, sizeof words, "VU command 0x88 FEA %02X Error", code);
    return Check(VendorCommand(ex, code, 0), words);
  }

  Status ReadStep(Exchange& ex, std::uint32_t address, std::span<std::uint8_t> into) const override {
    // The flash address travels in the ATA registers, and the data then comes back from sector 60.
    if (Status asked =
            Check(VendorCommand(ex, kAtaFeatureFlashRead, address), "VU command 0x88 FEA 0x01 Read Error");
        !asked)
      return asked;
    return ReadFlashData(ex, into);
  }

 private:
  // Only the low 24 bits of the address are sent; for example, 0x012345 becomes LbaLow 0x45,
  // LbaMid 0x23 and LbaHigh 0x01. The command is sent with no data buffer and a sector count of 0.
  static RequestOutcome VendorCommand(Exchange& ex, std::uint8_t features, std::uint32_t address) {
    AtaRegisters regs;
    regs[AtaRegisters::Features] = features;
    regs[AtaRegisters::LbaLow] = static_cast<std::uint8_t>(address);
    regs[AtaRegisters::LbaMid] = static_cast<std::uint8_t>(address >> 8);
    regs[AtaRegisters::LbaHigh] = static_cast<std::uint8_t>(address >> 16);
    regs[AtaRegisters::Device] = 0xE0;
    regs[AtaRegisters::Command] = kAtaVendorCommand;
    return SendAtaCommand(ex.handle, regs, {}, 0);
  }
};

}  // namespace

// The vendor bit wins: a slot with both 0x20 and 0x40 uses vendor frames. A slot with neither bit,
// even one with only 0x10, uses ATA.
CommandPath PathOfSlot(DeviceSlot slot) {
  if ((slot & SlotVendorScsiPath) != 0) return CommandPath::VendorScsi;
  if ((slot & SlotSectorTag) != 0) return CommandPath::Mailbox;
  return CommandPath::Ata;
}

// The instances are built on the first call and live until the program ends, so the returned
// references stay valid.
const ControllerProtocol& ProtocolFor(DeviceSlot slot) {
  static const VendorScsiProtocol vendor;
  static const MailboxProtocol mailbox;
  static const AtaProtocol ata;
  switch (PathOfSlot(slot)) {
    case CommandPath::VendorScsi: return vendor;
    case CommandPath::Mailbox: return mailbox;
    case CommandPath::Ata: return ata;
  }
  // Reached only for a value outside the enum; ATA is the fallback.
  return ata;
}

RequestOutcome WriteCommandSector(Exchange& ex, std::uint32_t lba) {
  // StampCommandSector runs on the sector immediately before each write, after any bytes a step
  // has just copied in.
  StampCommandSector(ex.commandSector);
  return WriteSectors(ex.handle, lba, 1, ex.commandSector);
}

}  // namespace caspira
