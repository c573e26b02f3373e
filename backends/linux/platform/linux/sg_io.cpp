/*
 * Pure translation between the backend's request types and the kernel's SG_IO interface. An ATA
 * command is first shaped into an AtaPassThrough, its ScsiRequest becomes an sg_io_hdr_t through
 * BuildSgIoHeader, and the SgOutcome the kernel reports goes back through FillCompletion and
 * JudgeAta, both of which rest on RequestCompleted. JudgeAta reads the device's registers out of
 * sense data with DecodeAtaRegisters.
 */
#include "platform/linux/sg_io.h"

#include <algorithm>
#include <limits>

namespace caspira::linux_backend {
namespace {

// Response codes for current errors in fixed and descriptor format; the valid bit (bit 7) is
// masked off before they are compared.
constexpr std::uint8_t kSenseCurrentFixed = 0x70;
constexpr std::uint8_t kSenseCurrentDescriptor = 0x72;
// The ATA Status Return descriptor code and the additional length it must have: 12 bytes after its
// 2-byte header, 14 in all.
constexpr std::uint8_t kDescriptorAtaStatusReturn = 0x09;
constexpr std::uint8_t kAtaStatusReturnLength = 0x0C;
// ASC/ASCQ 00/1D: ATA pass-through information available.
constexpr std::uint8_t kAscAtaInformationAvailable = 0x00;
constexpr std::uint8_t kAscqAtaInformationAvailable = 0x1D;

// Multiplies in 64 bits and clamps to the header's unsigned range. For example, 10 s gives 10000
// ms, while 4294968 s would exceed 32 bits and becomes the unsigned maximum.
unsigned MillisecondsOf(std::uint32_t seconds) {
  constexpr std::uint64_t kMax = std::numeric_limits<unsigned>::max();
  return static_cast<unsigned>(std::min<std::uint64_t>(std::uint64_t{seconds} * 1000, kMax));
}

}  // namespace

bool BuildSgIoHeader(ScsiRequest& request, std::array<std::uint8_t, kSenseAreaSize>& sense,
                     sg_io_hdr_t& header) {
  // A data direction with length 0, or None with a nonzero length, is rejected, as is a length
  // outside 6 to the size of the cdb array.
  if (request.cdbLength < 6 || request.cdbLength > request.cdb.size()) return false;
  const bool moves = request.direction != DataDirection::None;
  if (moves != (request.transferLength != 0)) return false;
  if (moves && request.data == nullptr) return false;

  // Zeroing first leaves every field not set below (flags, iovec count, user pointer) at zero; 'S'
  // selects the version-3 SG interface.
  header = sg_io_hdr_t{};
  header.interface_id = 'S';
  switch (request.direction) {
    case DataDirection::None: header.dxfer_direction = SG_DXFER_NONE; break;
    case DataDirection::In: header.dxfer_direction = SG_DXFER_FROM_DEV; break;
    case DataDirection::Out: header.dxfer_direction = SG_DXFER_TO_DEV; break;
  }
  // A standard six-byte command (group 0, INQUIRY among them) goes out as six bytes even
  // when the caller's block is longer: some bridges refuse a group-0 command of ten.
  header.cmd_len = request.cdb[0] < 0x20 ? 6 : request.cdbLength;
  header.cmdp = request.cdb.data();
  header.dxfer_len = request.transferLength;
  header.dxferp = moves ? request.data : nullptr;
  // Cleared so bytes the device does not write read as zero; the device may write at most the
  // 32-byte area.
  sense.fill(0);
  header.mx_sb_len = static_cast<unsigned char>(sense.size());
  header.sbp = sense.data();
  header.timeout = MillisecondsOf(request.timeoutSeconds);
  return true;
}

// Any host status fails. Of the driver status only the low nibble counts, so 0x08 (sense present)
// completes while any other nonzero code does not.
bool RequestCompleted(const SgOutcome& outcome) {
  if (outcome.ioctlResult != 0) return false;
  if (outcome.hostStatus != 0) return false;
  const std::uint16_t driverCode = outcome.driverStatus & kDriverCodeMask;
  return driverCode == 0 || driverCode == kDriverSense;
}

void FillCompletion(const SgOutcome& outcome, ScsiRequest& request) {
  request.status = outcome.status;
  // Copies no more than the request's sense area holds; senseLength records how many bytes were
  // kept.
  const std::size_t senseLength = std::min(outcome.sense.size(), request.sense.size());
  request.sense.fill(0);
  std::copy_n(outcome.sense.begin(), senseLength, request.sense.begin());
  request.senseLength = static_cast<std::uint8_t>(senseLength);
  // A negative resid counts as 0 and one larger than the transfer is capped. For example, a resid
  // of 600 on a 512-byte transfer records 512.
  const auto residual = static_cast<std::uint32_t>(std::max(outcome.residual, 0));
  request.residual = std::min(residual, request.transferLength);
  request.osError = 0;
  if (outcome.ioctlResult != 0) {
    request.failure = HostFailure::System;
    // ioctlResult carries a negative errno, so its negation is the errno stored.
    request.osError = -outcome.ioctlResult;
  } else if (!RequestCompleted(outcome)) {
    request.failure = HostFailure::Transport;
  }
}

std::optional<AtaPassThrough> BuildAtaPassThrough(const AtaRequest& request) {
  // The count field is one byte, so 256 sectors or more cannot be sent; a request with no sectors
  // needs no buffer.
  if (request.sectors > 255) return std::nullopt;
  if (request.sectors != 0 && request.data == nullptr) return std::nullopt;

  AtaPassThrough pt;
  ScsiRequest& scsi = pt.scsi;
  const AtaRegisters& r = request.registers;
  auto& cdb = scsi.cdb;
  cdb.fill(0);
  cdb[0] = kOpAtaPassThrough16;
  if (request.sectors != 0) {
    // PIO data-in; T_DIR from the device, BYT_BLOK blocks, T_LENGTH in the count field.
    pt.protocol = kAtaProtocolPioDataIn;
    // 0x0E sets T_DIR (0x08), BYT_BLOK (0x04) and T_LENGTH 2 (the length is in the count field).
    // For example, 4 sectors ask for 4 * kSectorSize bytes.
    cdb[2] = 0x08 | 0x04 | 0x02;
    cdb[6] = static_cast<std::uint8_t>(request.sectors);
    scsi.direction = DataDirection::In;
    scsi.transferLength = request.sectors * kSectorSize;
    scsi.data = request.data;
  } else {
    // Non-data, CK_COND: the completion registers come back in the sense data.
    pt.protocol = kAtaProtocolNonData;
    pt.checkCondition = true;
    // 0x20 is CK_COND alone, with T_LENGTH 0 meaning no transfer; the caller's own sector-count
    // register goes in byte 6.
    cdb[2] = 0x20;
    cdb[6] = r[AtaRegisters::SectorCount];
    scsi.direction = DataDirection::None;
  }
  // PROTOCOL sits in bits 1 to 4, so PIO data-in (4) gives 0x08 and non-data (3) gives 0x06.
  // EXTEND and the high-order register bytes stay zero, so only a 28-bit register image is sent.
  cdb[1] = static_cast<std::uint8_t>(pt.protocol << 1);
  cdb[4] = r[AtaRegisters::Features];
  cdb[8] = r[AtaRegisters::LbaLow];
  cdb[10] = r[AtaRegisters::LbaMid];
  cdb[12] = r[AtaRegisters::LbaHigh];
  cdb[13] = r[AtaRegisters::Device];
  cdb[14] = r[AtaRegisters::Command];
  scsi.cdbLength = 16;
  scsi.timeoutSeconds = kAtaTimeoutSeconds;
  return pt;
}

std::optional<AtaRegisters> DecodeAtaRegisters(std::span<const std::uint8_t> sense) {
  if (sense.empty()) return std::nullopt;
  // Deferred-error codes (0x71, 0x73) match neither branch below and give nothing.
  const std::uint8_t responseCode = sense[0] & 0x7F;
  AtaRegisters regs;

  if (responseCode == kSenseCurrentDescriptor) {
    if (sense.size() < 8) return std::nullopt;
    // Byte 7 is the additional length, so descriptors run from byte 8 to 8 plus that, capped by
    // the bytes present. For example, 22 bytes with sense[7] = 14 hold exactly one 14-byte
    // descriptor.
    const std::size_t end = std::min<std::size_t>(sense.size(), 8 + std::size_t{sense[7]});
    std::size_t at = 8;
    while (at + 2 <= end) {
      const std::uint8_t code = sense[at];
      const std::size_t length = sense[at + 1];
      if (at + 2 + length > end) return std::nullopt;  // cut off
      if (code == kDescriptorAtaStatusReturn) {
        if (length < kAtaStatusReturnLength) return std::nullopt;
        // Offsets within the descriptor: 3 error, 5 count, 7/9/11 LBA low/mid/high, 12 device, 13
        // status. The bytes just before the count and LBA bytes are their high-order halves and
        // are ignored.
        const auto d = sense.subspan(at, 2 + length);
        regs[AtaRegisters::Features] = d[3];  // error
        regs[AtaRegisters::SectorCount] = d[5];
        regs[AtaRegisters::LbaLow] = d[7];
        regs[AtaRegisters::LbaMid] = d[9];
        regs[AtaRegisters::LbaHigh] = d[11];
        regs[AtaRegisters::Device] = d[12];
        regs[AtaRegisters::Command] = d[13];  // status
        return regs;
      }
      // Steps past this descriptor's 2-byte header and its body to the next one.
      at += 2 + length;
    }
    return std::nullopt;
  }

  if (responseCode == kSenseCurrentFixed) {
    // Needs 14 bytes, and an additional length of at least 6 (8 + 6 = 14), to reach ASC and ASCQ
    // at bytes 12 and 13.
    if (sense.size() < 14 || sense[7] < 6) return std::nullopt;
    if (sense[12] != kAscAtaInformationAvailable || sense[13] != kAscqAtaInformationAvailable)
      return std::nullopt;
    // Fixed format carries error, status, device and count in the information bytes 3 to 6 and the
    // LBA bytes in 9 to 11.
    regs[AtaRegisters::Features] = sense[3];  // error
    regs[AtaRegisters::Command] = sense[4];   // status
    regs[AtaRegisters::Device] = sense[5];
    regs[AtaRegisters::SectorCount] = sense[6];
    regs[AtaRegisters::LbaLow] = sense[9];
    regs[AtaRegisters::LbaMid] = sense[10];
    regs[AtaRegisters::LbaHigh] = sense[11];
    return regs;
  }
  return std::nullopt;
}

AtaOutcome JudgeAta(const AtaPassThrough& request, const SgOutcome& outcome) {
  AtaOutcome result;
  // A system or transport failure leaves ok false and no registers.
  if (!RequestCompleted(outcome)) return result;
  result.registers = DecodeAtaRegisters(outcome.sense);
  // Called only after registers were decoded; any of BSY, DF or ERR in the status byte means the
  // command failed.
  const auto statusClean = [&] {
    constexpr std::uint8_t kBad = kAtaStatusBusy | kAtaStatusDeviceFault | kAtaStatusError;
    return (result.registers->r[AtaRegisters::Command] & kBad) == 0;
  };
  if (result.registers) {
    // The device's own word on the command, whatever SCSI status carried it (some bridges
    // report a completed data-in command as RECOVERED ERROR with its registers).
    result.ok = statusClean();
  } else {
    // For example, a data-in request with status 0x02 (CHECK CONDITION) and sense that cannot be
    // decoded counts as failed.
    result.ok = !request.checkCondition && outcome.status == kStatusGood;
  }
  return result;
}

}  // namespace caspira::linux_backend
