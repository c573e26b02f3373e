/*
 * Simulates a RAID enclosure's controller behind SCSI and ATA requests. Ordinary READ(10) and
 * WRITE(10) reach the sector store, while controller commands arrive either as tagged, checksummed
 * sectors written to the mailbox range (SATA and ATA attachments, plus settings and scan over USB)
 * or as vendor CDB frames (USB only). Flash reads, erases and programs go to a flash model;
 * mailbox and ATA paths are gated by mode flags that mode commands set. Each command, accepted or
 * refused, goes to a bounded log stamped with the RAID clock, and each change to RAID state ends
 * in WriteRecordIfChanged, which appends the live status record to the next erased flash slot
 * unless upgrade mode holds it back.
 */
#include "sim/enclosure.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace caspira::sim {
namespace {

using Path = ControllerCommand::Path;
using Kind = ControllerCommand::Kind;

// Sectors the controller answers itself (on SATA and ATA attachments) or takes commands in.
constexpr std::uint32_t kSettingsMailboxLba = 20;  // the one mailbox sector a USB bridge passes on
// Read-only special sectors, answered by ReadSpecial only off USB: 33 gives the live status record
// with any corruption applied, 58 the info sector (SATA only), and 60 the buffer the last mailbox
// or ATA flash read filled.
constexpr std::uint32_t kLiveRecordLba = 33;
constexpr std::uint32_t kInfoSectorLba = 58;
constexpr std::uint32_t kLastFlashReadLba = 60;
// A single-sector write anywhere in 3..130 is tried as a mailbox command first, so the special
// LBAs above also take commands when written.
constexpr std::uint32_t kFirstMailboxLba = 3;
constexpr std::uint32_t kLastMailboxLba = 130;

// Mailbox commands.
constexpr std::uint8_t kCmdFlashRead = 0x00;
constexpr std::uint8_t kCmdErase = 0x01;
constexpr std::uint8_t kCmdProgram = 0x02;
constexpr std::uint8_t kCmdSpiAccess = 0x03;
constexpr std::uint8_t kCmdLowArea = 0x04;
constexpr std::uint8_t kCmdUpgrade = 0x10;
constexpr std::uint8_t kCmdSettings = 0x20;
constexpr std::uint8_t kCmdScan = 0x24;

// Mode codes (the ATA Features values).
constexpr std::uint8_t kModeSpiEnd = 0x02;
constexpr std::uint8_t kModeSpiBegin = 0x03;
constexpr std::uint8_t kModeUnlock = 0x04;
constexpr std::uint8_t kModeLock = 0x05;
constexpr std::uint8_t kModeUpgradeLeave = 0x10;
constexpr std::uint8_t kModeUpgradeEnter = 0x11;
// Shares the Features space with the mode codes, so Ata tells a flash read from a mode change by
// this value alone.
constexpr std::uint8_t kAtaFlashRead = 0x01;

// Vendor frame opcodes.
constexpr std::uint8_t kVendorRead = 0x85;
constexpr std::uint8_t kVendorProgram = 0x89;
constexpr std::uint8_t kVendorErase = 0x81;
constexpr std::uint8_t kVendorInfo = 0x8B;
constexpr std::uint8_t kVendorQuery = 0x78;
// The vendor query copies at most this many bytes, fewer when the host asks for less.
constexpr std::uint32_t kQueryAnswerLength = 20;

// Formats only the low eight bits as 0x and two upper-case digits: 0x2F gives "0x2F", 0x1A3 gives
// "0xA3".
std::string Hex2(unsigned value) {
  static const char digits[] = "0123456789ABCDEF";
  return std::string("0x") + digits[(value >> 4) & 15] + digits[value & 15];
}

}  // namespace

// lastWritten_ is taken from the live record before any flash write, so a new enclosure writes a
// record only once the RAID state moves. A supplied image fills the flash from address 0, cut to
// the flash size, and the early return skips setting newestSlot_.
Enclosure::Enclosure(EnclosureConfig config, double now, std::size_t commandLogEntries)
    : config_(std::move(config)),
      flash_(config_.flashSize),
      raid_(config_.raid, now),
      commandLogEntries_(commandLogEntries) {
  lastWritten_ = LiveRecord();
  if (!config_.flashImage.empty()) {
    flash_.Preset(
        0, config_.flashImage.data(),
        static_cast<std::uint32_t>(std::min<std::size_t>(config_.flashImage.size(), flash_.size())));
    config_.flashImage.clear();  // kept in the flash, not twice
    return;
  }
  // A firmware image as the factory leaves it: the boot loader with its "FIPS" mark and
  // the record offset, one sub-code, and the controller's own record at 0x78000.
  Noise noise(0xC0DE0000u ^ flash_.size());
  // At most 0x4000 bytes of noise, fewer on a smaller flash; the first four bytes are then
  // overwritten with the mark and bytes 16..18 are set.
  std::vector<std::uint8_t> code(std::min<std::uint32_t>(0x4000, flash_.size()));
  for (auto& b : code) b = noise.Next();
  const std::uint8_t header[] = {'F', 'I', 'P', 'S'};
  std::copy(std::begin(header), std::end(header), code.begin());
  code[16] = 0x00;
  code[17] = 0x80;
  code[18] = 0x07;
  flash_.Preset(0, code.data(), static_cast<std::uint32_t>(code.size()));
  // Only a flash of at least 0x14000 bytes holds both extra copies, since the second ends at
  // 0x10000 + 0x4000; both copies share one fresh noise block.
  if (flash_.size() >= 0x14000) {
    for (auto& b : code) b = noise.Next();
    flash_.Preset(0xC000, code.data(), static_cast<std::uint32_t>(code.size()));
    flash_.Preset(0x10000, code.data(), static_cast<std::uint32_t>(code.size()));
  }
  // The factory record goes to the first slot and becomes the newest, so the next record write
  // tries the slot after it.
  if (flash_.size() >= kRecordAreaBase + kRecordSlotSize) {
    flash_.ProgramPage(kRecordAreaBase, lastWritten_.data(), kRecordSlotSize);
    newestSlot_ = kRecordAreaBase;
  }
}

// Scenario writes pass no mode gate. If any written byte's decoded address lands in the newest
// slot, the slot is forgotten and the next record write searches from the area base instead of
// after it.
void Enclosure::PresetFlash(std::uint32_t address, const std::vector<std::uint8_t>& bytes) {
  flash_.Preset(address, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  if (!newestSlot_) return;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const std::uint32_t at = flash_.Decode(address + static_cast<std::uint32_t>(i));
    if (at >= *newestSlot_ && at < *newestSlot_ + kRecordSlotSize) {
      newestSlot_.reset();  // the controller no longer knows that slot as its own
      break;
    }
  }
}

SectorBytes Enclosure::InfoSector() const {
  return IdentifyData(config_.model, config_.serial, config_.revision, raid_.state().configuredSectors, true);
}

// Vendor frames are answered only on USB. The standard answer carries only the last four
// characters of the revision, so "FW1.23A" gives ".23A".
bool Enclosure::Scsi(ScsiRequest& request, Work& work) {
  if (request.cdb[0] == scsi::kVendorFrame) {
    if (IsUsb()) return Vendor(request, work);
    SetCheckCondition(request, scsi::kIllegalRequest, scsi::kAscInvalidOpcode);
    return true;
  }
  bool completed = true;
  const std::string revision =
      config_.revision.size() > 4 ? config_.revision.substr(config_.revision.size() - 4) : config_.revision;
  if (AnswerStandard(request, IsUsb() ? "TALVEN" : "ATA", config_.model, revision,
                     raid_.state().configuredSectors, completed))
    return completed;
  if (request.cdb[0] == scsi::kRead10 || request.cdb[0] == scsi::kWrite10) return ReadWrite(request, work);
  SetCheckCondition(request, scsi::kIllegalRequest, scsi::kAscInvalidOpcode);
  return true;
}

// Returns false only when DecodeReadWrite yields nothing. The range check is done in 64 bits, so
// lba 0xFFFFFFFF with count 2 is out of range instead of wrapping.
bool Enclosure::ReadWrite(ScsiRequest& request, Work& work) {
  bool ignored = false;
  const auto rw = DecodeReadWrite(request, UINT64_MAX, ignored);
  if (!rw) return false;
  const std::uint64_t capacity = raid_.state().configuredSectors;
  const bool inRange = static_cast<std::uint64_t>(rw->lba) + rw->count <= capacity;
  if (rw->write) {
    // A single-sector write that Mailbox takes is reported GOOD and never reaches the store, in
    // range or not; one that Mailbox turns down is stored as ordinary data.
    if (rw->count == 1 && Mailbox(rw->lba, request.data, work)) {
      SetGood(request);
      return true;
    }
    if (!inRange) {
      SetCheckCondition(request, scsi::kIllegalRequest, scsi::kAscLbaOutOfRange);
      return true;
    }
    for (std::uint32_t i = 0; i < rw->count; ++i) store_.Write(rw->lba + i, request.data + i * kSectorSize);
    SetGood(request);
    return true;
  }
  // The controller answers its own sectors whatever the volume's size.
  SectorBytes sector{};
  // Beyond the volume's end only a one-sector read of a special LBA is allowed; within range each
  // sector is still checked for a special answer first, so special LBAs hide stored data.
  if (!inRange && !(rw->count == 1 && ReadSpecial(rw->lba, sector.data()))) {
    SetCheckCondition(request, scsi::kIllegalRequest, scsi::kAscLbaOutOfRange);
    return true;
  }
  for (std::uint32_t i = 0; i < rw->count; ++i) {
    std::uint8_t* out = request.data + i * kSectorSize;
    if (!ReadSpecial(rw->lba + i, out)) store_.Read(rw->lba + i, out);
  }
  SetGood(request);
  return true;
}

// USB attachments have no special sectors, so every read there comes from the store.
bool Enclosure::ReadSpecial(std::uint32_t lba, std::uint8_t* out) {
  if (IsUsb()) return false;
  if (lba == kLiveRecordLba) {
    const StatusRecordBytes record = RecordForRead();
    std::memcpy(out, record.data(), record.size());
    return true;
  }
  if (lba == kInfoSectorLba && config_.attachment == Attachment::Sata) {
    const SectorBytes info = InfoSector();
    std::memcpy(out, info.data(), info.size());
    return true;
  }
  if (lba == kLastFlashReadLba) {
    std::memcpy(out, lastFlashRead_.data(), lastFlashRead_.size());
    return true;
  }
  return false;
}

// Returns false when the sector is no command (wrong range, tag or sum, or a command not taken
// over USB), letting ReadWrite store it; past those checks it returns true even for refusals. The
// sum of bytes 7..509, low 16 bits, must equal byte 510 plus byte 511 times 256: a sum of 0x12345
// needs 0x45 then 0x23.
bool Enclosure::Mailbox(std::uint32_t lba, const std::uint8_t* s, Work& work) {
  if (lba < kFirstMailboxLba || lba > kLastMailboxLba) return false;
  if (s[0] != kControllerTag[0] || s[1] != kControllerTag[1]) return false;
  std::uint32_t sum = 0;
  for (std::size_t i = 7; i <= 509; ++i) sum += s[i];
  if ((sum & 0xFFFF) != static_cast<std::uint32_t>(s[510] | (s[511] << 8))) return false;
  const std::uint8_t code = s[2];
  const std::uint8_t parameter = s[3];
  // Over USB the controller takes only the settings and scan commands from sector 20; its
  // flash and modes are reached through vendor frames.
  if (IsUsb() && !(lba == kSettingsMailboxLba && (code == kCmdSettings || code == kCmdScan))) return false;

  ControllerCommand c;
  c.path = Path::Mailbox;
  c.lba = lba;
  // Bytes 4..6 form a 24-bit address, most significant first: 01 20 00 gives 0x012000. Settings
  // and scan reuse byte 4 for their own fields.
  c.address = (static_cast<std::uint32_t>(s[4]) << 16) | (static_cast<std::uint32_t>(s[5]) << 8) | s[6];
  // Parameter 1 selects the first mode code of the pair, 0 the second; anything else is refused
  // and logged with the command code.
  const auto mode = [&](std::uint8_t on, std::uint8_t off) {
    c.kind = Kind::Mode;
    if (parameter > 1) {
      c.modeCode = code;
      Refused(c, "mode parameter " + Hex2(parameter) + " is neither 0 nor 1");
    } else {
      ModeCommand(Path::Mailbox, lba, parameter == 1 ? on : off);
    }
  };
  switch (code) {
    case kCmdFlashRead: {
      c.kind = Kind::FlashRead;
      // Each flash command checks its fixed parameter before FlashGate, so a wrong parameter is
      // the reason logged even while SPI access is closed.
      std::string reason =
          parameter != 0x03 ? "flash read needs parameter 0x03" : FlashGate(c.address, false);
      if (!reason.empty()) {
        Refused(c, reason);
        return true;
      }
      // The read lands in lastFlashRead_, where the host fetches it by reading LBA 60.
      ReadFlash(c.address, lastFlashRead_.data(), work);
      Log(c);
      return true;
    }
    case kCmdErase: {
      c.kind = Kind::FlashErase;
      std::string reason =
          parameter != 0x20 ? "sector erase needs parameter 0x20" : FlashGate(c.address, true);
      if (!reason.empty()) {
        Refused(c, reason);
        return true;
      }
      Erase(c.address, work);
      Log(c);
      return true;
    }
    case kCmdProgram: {
      c.kind = Kind::FlashProgram;
      // Byte 509 must hold 0x55; the page data starts at byte 7, right after the address.
      std::string reason = parameter != 0x02 ? "page program needs parameter 0x02"
                           : s[509] != 0x55  ? "page program without the mark 0x55 at byte 509"
                                             : FlashGate(c.address, true);
      if (!reason.empty()) {
        Refused(c, reason);
        return true;
      }
      Program(c.address, s + 7, work);
      Log(c);
      return true;
    }
    case kCmdSpiAccess: mode(kModeSpiBegin, kModeSpiEnd); return true;
    case kCmdLowArea: mode(kModeUnlock, kModeLock); return true;
    case kCmdUpgrade: mode(kModeUpgradeEnter, kModeUpgradeLeave); return true;
    case kCmdSettings: Settings(c, parameter, s[4]); return true;
    case kCmdScan: Scan(c, parameter, s); return true;
    default:
      c.kind = Kind::Unknown;
      c.modeCode = code;
      Refused(c, "unknown command code " + Hex2(code));
      return true;
  }
}

bool Enclosure::Vendor(ScsiRequest& request, Work& work) {
  // OnePrefix frames carry the opcode in cdb[1]; the other layout repeats the frame byte in cdb[1]
  // and carries the opcode in cdb[2]. After the opcode come a reserved byte, a 24-bit big-endian
  // address, a reserved byte, the flag and a reserved byte; any longer CDB must be zero beyond.
  const std::size_t op = config_.vendorLayout == VendorLayout::OnePrefix ? 1 : 2;
  const auto& cdb = request.cdb;
  if (op == 2 && cdb[1] != scsi::kVendorFrame) {
    SetCheckCondition(request, scsi::kIllegalRequest, scsi::kAscInvalidOpcode);
    return true;
  }
  // The CDB must reach op + 8 bytes, through the last reserved byte.
  if (request.cdbLength < op + 8 || request.cdbLength > cdb.size()) {
    SetCheckCondition(request, scsi::kIllegalRequest, scsi::kAscInvalidField);
    return true;
  }
  const std::uint8_t opcode = cdb[op];
  const std::uint32_t address = (static_cast<std::uint32_t>(cdb[op + 2]) << 16) |
                                (static_cast<std::uint32_t>(cdb[op + 3]) << 8) | cdb[op + 4];
  const std::uint8_t flag = cdb[op + 6];
  bool reservedZero = cdb[op + 1] == 0 && cdb[op + 5] == 0 && cdb[op + 7] == 0;
  for (std::size_t i = op + 8; i < request.cdbLength; ++i) reservedZero = reservedZero && cdb[i] == 0;
  // Field errors complete with CHECK CONDITION, while a data phase that DataPhaseMatches rejects
  // makes the call return false.
  const auto invalidField = [&] {
    SetCheckCondition(request, scsi::kIllegalRequest, scsi::kAscInvalidField);
    return true;
  };

  ControllerCommand c;
  c.path = Path::Vendor;
  c.address = address;
  switch (opcode) {
    case kVendorRead: {
      if (!reservedZero || flag > 1) return invalidField();
      if (!DataPhaseMatches(request, DataDirection::In, 512)) return false;
      c.kind = flag == 1 ? Kind::RecordProbe : Kind::FlashRead;
      // Vendor frames reach the flash without FlashGate, so mode flags do not bar them. A plain
      // read aimed at the newest slot gets the live record with its first kRecordSlotSize bytes
      // taken from flash and corruption applied as for LBA 33; a record probe (flag 1) reads raw
      // flash.
      if (flag == 0 && newestSlot_ && flash_.Decode(address) == *newestSlot_) {
        // The newest record slot comes with the second half of the live record.
        StatusRecordBytes record = LiveRecord();
        flash_.Read(*newestSlot_, record.data(), kRecordSlotSize);
        ApplyCorruption(record);
        std::memcpy(request.data, record.data(), record.size());
        ++work.flashReads;
      } else {
        ReadFlash(address, request.data, work);
      }
      Log(c);
      SetGood(request);
      return true;
    }
    case kVendorProgram:
      if (!reservedZero || flag != 0) return invalidField();
      if (!DataPhaseMatches(request, DataDirection::Out, kFlashPageSize)) return false;
      c.kind = Kind::FlashProgram;
      Program(address, request.data, work);
      Log(c);
      SetGood(request);
      return true;
    case kVendorErase:
      if (!reservedZero || flag != 0) return invalidField();
      // Erase answers an 8-byte data-in phase of zeros.
      if (!DataPhaseMatches(request, DataDirection::In, 8)) return false;
      c.kind = Kind::FlashErase;
      Erase(address, work);
      std::memset(request.data, 0, 8);
      Log(c);
      SetGood(request);
      return true;
    case kVendorInfo:
      // Without answersInfoKind the opcode falls through to invalid opcode, like an unknown one.
      if (!config_.answersInfoKind) break;
      if (!reservedZero || flag != 0 || address != 0) return invalidField();
      if (!DataPhaseMatches(request, DataDirection::In, 512)) return false;
      c.kind = Kind::ControllerInfo;
      {
        const SectorBytes info = InfoSector();
        std::memcpy(request.data, info.data(), info.size());
      }
      Log(c);
      SetGood(request);
      return true;
    case kVendorQuery: {
      if (!reservedZero || flag != 0 || address != 0) return invalidField();
      if (request.direction != DataDirection::In || request.transferLength == 0 || request.data == nullptr)
        return false;
      // Two fixed leading bytes, then up to eight revision characters from byte 2, zeros after:
      // revision "1.05" fills bytes 2..5 and leaves 6..19 zero.
      std::uint8_t answer[kQueryAnswerLength] = {0x50, 0x8B};
      for (std::size_t i = 0; i < 8 && i < config_.revision.size(); ++i)
        answer[2 + i] = static_cast<std::uint8_t>(config_.revision[i]);
      std::memcpy(request.data, answer, std::min<std::uint32_t>(request.transferLength, kQueryAnswerLength));
      c.kind = Kind::VendorQuery;
      Log(c);
      SetGood(request);
      return true;
    }
    default: break;
  }
  SetCheckCondition(request, scsi::kIllegalRequest, scsi::kAscInvalidOpcode);
  return true;
}

// Returns false only when sectors are promised with no buffer. Over USB IDENTIFY describes the
// bridge's volume, elsewhere the controller's info sector; any other command on USB, and any
// vendor command with a sector count, aborts.
bool Enclosure::Ata(AtaRequest& request, Work& work) {
  if (request.sectors > 0 && request.data == nullptr) return false;
  const std::uint8_t command = request.registers[AtaRegisters::Command];
  if (command == ata::kIdentify) {
    if (IsUsb())  // the bridge's own volume; the controller's tag never travels this way
      return AnswerIdentify(request, IdentifyData("USB RAID VOLUME", config_.serial, config_.revision,
                                                  raid_.state().configuredSectors, false));
    return AnswerIdentify(request, InfoSector());
  }
  if (command != ata::kVendor || IsUsb() || request.sectors != 0) {
    SetAtaAbort(request);
    return true;
  }
  const std::uint8_t features = request.registers[AtaRegisters::Features];
  ControllerCommand c;
  c.path = Path::Ata;
  switch (features) {
    case kAtaFlashRead: {
      c.kind = Kind::FlashRead;
      // The flash address is LBA low, mid and high, least significant first: 00 20 01 gives
      // 0x012000.
      c.address = request.registers[AtaRegisters::LbaLow] |
                  (static_cast<std::uint32_t>(request.registers[AtaRegisters::LbaMid]) << 8) |
                  (static_cast<std::uint32_t>(request.registers[AtaRegisters::LbaHigh]) << 16);
      const std::string reason = FlashGate(c.address, false);
      if (reason.empty()) {
        ReadFlash(c.address, lastFlashRead_.data(), work);
        Log(c);
      } else {
        Refused(c, reason);
      }
      // The status is GOOD even for a refused read; only the log and the unchanged LBA 60 buffer
      // show the refusal.
      SetAtaGood(request);
      return true;
    }
    case kModeSpiEnd:
    case kModeSpiBegin:
    case kModeUnlock:
    case kModeLock:
    case kModeUpgradeLeave:
    case kModeUpgradeEnter:
      // Mode commands over ATA carry no LBA, so they log 0.
      ModeCommand(Path::Ata, 0, features);
      SetAtaGood(request);
      return true;
    default:
      c.kind = Kind::Mode;
      c.modeCode = features;
      Refused(c, "unknown Features " + Hex2(features));
      SetAtaAbort(request);
      return true;
  }
}

void Enclosure::ModeCommand(Path path, std::uint32_t lba, std::uint8_t mode) {
  ControllerCommand c;
  c.path = path;
  c.lba = lba;
  c.kind = Kind::Mode;
  c.modeCode = mode;
  switch (mode) {
    case kModeSpiBegin: flags_.spiAccessOpen = true; break;
    case kModeSpiEnd: flags_.spiAccessOpen = false; break;
    case kModeUnlock: flags_.lowAreaUnlocked = true; break;
    case kModeLock: flags_.lowAreaUnlocked = false; break;
    case kModeUpgradeEnter: flags_.upgradeMode = true; break;
    case kModeUpgradeLeave: flags_.upgradeMode = false; break;
    default: break;
  }
  // Every mode command is logged, even one that leaves its flag as it was.
  Log(c);
  // Changes held back during upgrade mode are recorded once it ends.
  if (mode == kModeUpgradeLeave) WriteRecordIfChanged();
}

// Returns the refusal reason, empty when allowed. Reads need only SPI access open; changes below
// kLowAreaLimit, judged on the decoded address, also need the low area unlocked.
std::string Enclosure::FlashGate(std::uint32_t address, bool changes) const {
  if (!flags_.spiAccessOpen) return "SPI access is not open";
  if (changes && flash_.Decode(address) < kLowAreaLimit && !flags_.lowAreaUnlocked)
    return "the low area is locked";
  return {};
}

// Rounds the decoded address down to its sector by masking: with a 0x1000-byte sector, 0x12345
// erases 0x12000..0x12FFF. Erasing the sector that holds the newest record slot forgets that slot.
void Enclosure::Erase(std::uint32_t address, Work& work) {
  const std::uint32_t sector = flash_.Decode(address) & ~(kFlashSectorSize - 1);
  flash_.EraseSector(sector);
  ++work.erases;
  if (newestSlot_ && *newestSlot_ >= sector && *newestSlot_ < sector + kFlashSectorSize) newestSlot_.reset();
}

// No gate here: callers check FlashGate where their path needs it.
void Enclosure::Program(std::uint32_t address, const std::uint8_t* data, Work& work) {
  flash_.ProgramPage(address, data, kFlashPageSize);
  ++work.programs;
}

void Enclosure::ReadFlash(std::uint32_t address, std::uint8_t* out, Work& work) {
  flash_.Read(address, out, 512);
  ++work.flashReads;
}

// The logged command keeps the requested values even when refused; a buzzer byte above 1 is
// reported before the auto-scan byte is looked at.
void Enclosure::Settings(ControllerCommand c, std::uint8_t parameter, std::uint8_t autoScan) {
  c.kind = Kind::Settings;
  c.buzzer = parameter == 1;
  c.autoScan = autoScan == 1;
  if (parameter > 1) return Refused(c, "buzzer parameter " + Hex2(parameter) + " is neither 0 nor 1");
  if (autoScan > 1) return Refused(c, "auto scan byte " + Hex2(autoScan) + " is neither 0 nor 1");
  raid_.SetSettings(c.buzzer, c.autoScan);
  Log(c);
  WriteRecordIfChanged();
}

// Parameter 0 starts a scan and 1 stops it; byte 4 picks disk 0 or 1, and six-byte fields at bytes
// 7 and 13 give the first and last LBA. A refusal from the RAID model is logged with its reason
// and skips the record write.
void Enclosure::Scan(ControllerCommand c, std::uint8_t parameter, const std::uint8_t* s) {
  c.kind = Kind::Scan;
  c.scanStart = parameter == 0;
  c.disk = s[4];
  c.firstLba = GetLe(s + 7, 6);
  c.lastLba = GetLe(s + 13, 6);
  if (parameter > 1) return Refused(c, "scan parameter " + Hex2(parameter) + " is neither 0 nor 1");
  if (c.disk > 1) return Refused(c, "no disk " + std::to_string(c.disk));
  const Port port = c.disk == 0 ? Port::P0 : Port::P1;
  const std::string reason =
      c.scanStart ? raid_.StartScan(port, c.firstLba, c.lastLba) : raid_.StopScan(port);
  if (!reason.empty()) return Refused(c, reason);
  Log(c);
  WriteRecordIfChanged();
}

// Stamps the RAID model's current time; with a limit of zero nothing is kept, otherwise the oldest
// entry gives way once the limit is reached.
void Enclosure::Log(ControllerCommand command) {
  command.atSeconds = raid_.now();
  if (commandLogEntries_ == 0) return;
  if (commands_.size() >= commandLogEntries_) commands_.pop_front();
  commands_.push_back(std::move(command));
}

void Enclosure::Refused(ControllerCommand command, std::string reason) {
  command.ignored = true;
  command.reason = std::move(reason);
  Log(std::move(command));
}

// BadSum stores the correct sum with all 16 bits flipped at bytes 254..255, so the sum never
// matches; other modes fill the record with noise. With a count each corrupted read uses one and
// the corruption ends at zero; without one it lasts until cleared.
void Enclosure::ApplyCorruption(StatusRecordBytes& record) {
  if (!corruption_) return;
  if (*corruption_ == RecordCorruption::BadSum) {
    PutLe(&record[254], RecordSum(record.data()) ^ 0xFFFFu, 2);
  } else {
    for (auto& b : record) b = noise_.Next();
  }
  if (corruptionCount_ && --*corruptionCount_ == 0) {
    corruption_.reset();
    corruptionCount_.reset();
  }
}

StatusRecordBytes Enclosure::RecordForRead() {
  StatusRecordBytes record = LiveRecord();
  ApplyCorruption(record);
  return record;
}

// A count of zero clears any corruption instead of setting one.
void Enclosure::CorruptRecord(RecordCorruption mode, std::optional<unsigned> count) {
  if (count && *count == 0) {
    corruption_.reset();
    corruptionCount_.reset();
    return;
  }
  corruption_ = mode;
  corruptionCount_ = count;
}

void Enclosure::ClearFaults() {
  flash_.ClearStuckBits();
  corruption_.reset();
  corruptionCount_.reset();
}

// lastWritten_ is not updated while upgrade mode holds the write back, so the difference is still
// seen when ModeCommand leaves upgrade mode.
void Enclosure::WriteRecordIfChanged() {
  const StatusRecordBytes live = LiveRecord();
  if (live == lastWritten_) return;
  if (flags_.upgradeMode) return;  // written when upgrade mode ends
  WriteRecordSlot(live);
  lastWritten_ = live;
}

// Searches forward from the slot after the newest, or from the area base, for a slot whose first
// byte reads 0xFF; with the newest at base + 2 slots, base + 3 slots is tried first. Earlier slots
// are not revisited: when none is free up to the flash end, the whole area is erased sector by
// sector, the erase is logged, and the record goes to the base.
void Enclosure::WriteRecordSlot(const StatusRecordBytes& record) {
  const std::uint32_t size = flash_.size();
  if (size < kRecordAreaBase + kRecordSlotSize) return;  // no record area on so small a flash
  std::optional<std::uint32_t> slot;
  for (std::uint32_t a = newestSlot_ ? *newestSlot_ + kRecordSlotSize : kRecordAreaBase;
       a + kRecordSlotSize <= size; a += kRecordSlotSize) {
    if (flash_.bytes()[a] == 0xFF) {
      slot = a;
      break;
    }
  }
  if (!slot) {
    for (std::uint32_t a = kRecordAreaBase; a < size; a += kFlashSectorSize) flash_.EraseSector(a);
    ControllerCommand erase;
    erase.path = Path::Controller;
    erase.kind = Kind::RecordAreaErase;
    erase.address = kRecordAreaBase;
    Log(erase);
    slot = kRecordAreaBase;
  }
  flash_.ProgramPage(*slot, record.data(), kRecordSlotSize);
  newestSlot_ = slot;
  ControllerCommand write;
  write.path = Path::Controller;
  write.kind = Kind::RecordWrite;
  write.address = *slot;
  Log(write);
}

void Enclosure::AdvanceTo(double seconds) {
  raid_.AdvanceTo(seconds);
  WriteRecordIfChanged();
}

void Enclosure::SetRaid(const RaidState& state) {
  raid_.Replace(state);
  WriteRecordIfChanged();
}

// World-side changes pass through here so the flash record follows the RAID state; the refusal
// string comes back unchanged, and the record is checked even when the RAID model refused.
std::string Enclosure::Changed(std::string refusal) {
  WriteRecordIfChanged();
  return refusal;
}

std::string Enclosure::RemoveDisk(Port port) {
  raid_.RemoveDisk(port);
  return Changed({});
}
std::string Enclosure::InsertDisk(Port port, const std::optional<SimDisk>& disk) {
  raid_.InsertDisk(port, disk);
  return Changed({});
}
std::string Enclosure::InitializeDisk(Port port) {
  raid_.InitializeDisk(port);
  return Changed({});
}
std::string Enclosure::FailDisk(Port port) {
  raid_.FailDisk(port);
  return Changed({});
}
std::string Enclosure::StartRebuild(Port target, ActivitySpeed speed, double fromPercent) {
  return Changed(raid_.StartRebuild(target, speed, fromPercent));
}
std::string Enclosure::StartScan(Port port, std::uint64_t first, std::uint64_t last, ActivitySpeed speed) {
  return Changed(raid_.StartScan(port, first, last, speed));
}
std::string Enclosure::StopScan(Port port) {
  return Changed(raid_.StopScan(port));
}
std::string Enclosure::ReportBadSectors(Port port, const std::vector<std::uint32_t>& lbas) {
  raid_.ReportBadSectors(port, lbas);
  return Changed({});
}
std::string Enclosure::ChangeSettings(bool buzzerSounds, bool autoScan) {
  return Changed(raid_.SetSettings(buzzerSounds, autoScan));
}
std::string Enclosure::AddDefects(Port port, const std::vector<std::uint64_t>& lbas) {
  raid_.AddDefects(port, lbas);
  return Changed({});
}

}  // namespace caspira::sim
