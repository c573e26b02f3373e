/*
 * Encodes and decodes the Bulk-Only Transport wrappers and carries out the command of one CBW
 * against the simulated drive. Execute checks the transfer size and LUN, then hands REQUEST SENSE,
 * ATA PASS-THROUGH(16) and every other opcode to their own handlers. Each failing path goes
 * through CheckCondition, which stores sense in sense_ for the next REQUEST SENSE, and each
 * successful drive command clears it. ATA commands are decoded into an AtaRequest, and their
 * returned registers are packed into descriptor sense. PartitionTable builds an MBR sector and is
 * independent of the bridge.
 */
#include "rig/bot.h"

#include <algorithm>

namespace caspira::rig {
namespace {

// Least significant byte first: bytes 01 02 03 04 give 0x04030201.
std::uint32_t GetLe32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

void PutLe32(std::uint8_t* p, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

constexpr std::uint8_t kProtocolNonData = 3;
constexpr std::uint8_t kProtocolPioDataIn = 4;
constexpr std::uint8_t kDescriptorAtaStatusReturn = 0x09;
constexpr std::uint8_t kAscqAtaInformationAvailable = 0x1D;

}  // namespace

// `problem`, when given, receives the reason on failure and None on success. The length is checked
// first, so indexes up to 30 below stay in bounds.
std::optional<Cbw> ParseCbw(std::span<const std::uint8_t> bytes, CbwProblem* problem) {
  const auto fail = [&](CbwProblem why) -> std::optional<Cbw> {
    if (problem != nullptr) *problem = why;
    return std::nullopt;
  };
  if (bytes.size() != kCbwLength) return fail(CbwProblem::Length);
  if (GetLe32(bytes.data()) != kCbwSignature) return fail(CbwProblem::Signature);
  Cbw cbw;
  cbw.tag = GetLe32(&bytes[4]);
  cbw.transferLength = GetLe32(&bytes[8]);
  const std::uint8_t flags = bytes[12];
  cbw.lun = bytes[13] & 0x0F;
  cbw.cdbLength = bytes[14] & 0x1F;
  // Bits 0..6 of the flags, the upper nibble of the LUN byte and the upper three bits of the
  // length byte are reserved: a block with any of them set is not meaningful.
  if ((flags & 0x7F) != 0 || (bytes[13] & 0xF0) != 0 || (bytes[14] & 0xE0) != 0)
    return fail(CbwProblem::Reserved);
  // The masked length can be 0..31. Accepting only 1..16 keeps the copy inside both cdb and
  // bytes[15..30]. For example, 0x2A in byte 14 is refused earlier as Reserved, because bit 0x20
  // is set.
  if (cbw.cdbLength < 1 || cbw.cdbLength > 16) return fail(CbwProblem::CdbLength);
  cbw.dataIn = (flags & 0x80) != 0;
  std::copy_n(&bytes[15], cbw.cdbLength, cbw.cdb.begin());
  if (problem != nullptr) *problem = CbwProblem::None;
  return cbw;
}

// lun and cdbLength are written unmasked; the min still keeps the copy inside the 16-byte cdb.
std::array<std::uint8_t, kCbwLength> EncodeCbw(const Cbw& cbw) {
  std::array<std::uint8_t, kCbwLength> b{};
  PutLe32(&b[0], kCbwSignature);
  PutLe32(&b[4], cbw.tag);
  PutLe32(&b[8], cbw.transferLength);
  b[12] = cbw.dataIn ? 0x80 : 0x00;
  b[13] = cbw.lun;
  b[14] = cbw.cdbLength;
  std::copy_n(cbw.cdb.begin(), std::min<std::size_t>(cbw.cdbLength, 16), &b[15]);
  return b;
}

std::array<std::uint8_t, kCswLength> BuildCsw(std::uint32_t tag, std::uint32_t residue, CswStatus status) {
  std::array<std::uint8_t, kCswLength> b{};
  PutLe32(&b[0], kCswSignature);
  PutLe32(&b[4], tag);
  PutLe32(&b[8], residue);
  b[12] = static_cast<std::uint8_t>(status);
  return b;
}

std::vector<std::uint8_t> FixedSense(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq) {
  std::vector<std::uint8_t> s(18, 0);
  // 0x70 marks current error, fixed format; 10 additional bytes after byte 7 make the 18-byte
  // total.
  s[0] = 0x70;
  s[2] = key;
  s[7] = 10;
  s[12] = asc;
  s[13] = ascq;
  return s;
}

std::optional<AtaPassThroughCommand> DecodeAtaPassThrough16(const std::array<std::uint8_t, 16>& cdb) {
  if (cdb[0] != kOpAtaPassThrough16) return std::nullopt;
  const std::uint8_t protocol = (cdb[1] >> 1) & 0x0F;
  const bool extend = (cdb[1] & 0x01) != 0;
  const bool checkCondition = (cdb[2] & 0x20) != 0;
  const bool toHost = (cdb[2] & 0x08) != 0;
  const bool blocks = (cdb[2] & 0x04) != 0;
  const std::uint8_t lengthField = cdb[2] & 0x03;
  // Only the even offsets 4..12 are read for the registers, which is consistent with refusing
  // EXTEND commands.
  if (extend) return std::nullopt;

  AtaPassThroughCommand c;
  c.checkCondition = checkCondition;
  AtaRegisters& r = c.request.registers;
  r[AtaRegisters::Features] = cdb[4];
  r[AtaRegisters::SectorCount] = cdb[6];
  r[AtaRegisters::LbaLow] = cdb[8];
  r[AtaRegisters::LbaMid] = cdb[10];
  r[AtaRegisters::LbaHigh] = cdb[12];
  r[AtaRegisters::Device] = cdb[13];
  r[AtaRegisters::Command] = cdb[14];
  if (protocol == kProtocolNonData) {
    if (lengthField != 0) return std::nullopt;
    return c;
  }
  if (protocol == kProtocolPioDataIn) {
    // Only whole 512-byte blocks counted in the count field.
    if (!toHost || !blocks || lengthField != 2 || cdb[6] == 0) return std::nullopt;
    c.request.sectors = cdb[6];
    return c;
  }
  return std::nullopt;
}

std::vector<std::uint8_t> AtaReturnSense(const AtaRegisters& r) {
  // The status register comes back in the Command slot, so a busy, fault or error bit there means
  // the command failed.
  constexpr std::uint8_t kBad = kAtaStatusBusy | kAtaStatusDeviceFault | kAtaStatusError;
  const bool failed = (r[AtaRegisters::Command] & kBad) != 0;
  std::vector<std::uint8_t> s(22, 0);
  s[0] = 0x72;  // current error, descriptor format
  s[1] = failed ? kSenseAborted : kSenseRecovered;
  s[2] = 0x00;
  s[3] = kAscqAtaInformationAvailable;
  s[7] = 14;  // one descriptor of 2 + 12 bytes
  std::uint8_t* d = &s[8];
  d[0] = kDescriptorAtaStatusReturn;
  d[1] = 0x0C;
  // The descriptor's even offsets 2..10 stay zero; only the low register bytes are filled.
  d[3] = r[AtaRegisters::Features];  // error
  d[5] = r[AtaRegisters::SectorCount];
  d[7] = r[AtaRegisters::LbaLow];
  d[9] = r[AtaRegisters::LbaMid];
  d[11] = r[AtaRegisters::LbaHigh];
  d[12] = r[AtaRegisters::Device];
  d[13] = r[AtaRegisters::Command];  // status
  return s;
}

CommandResult Bridge::Execute(const Cbw& cbw, std::span<const std::uint8_t> dataOut) {
  // Refused before any buffer of that size is allocated, and sense_ is left as it was.
  if (cbw.transferLength > kMaxTransferBytes) {
    CommandResult result;
    result.status = CswStatus::PhaseError;
    return result;
  }
  if (cbw.lun != 0) return CheckCondition(cbw, FixedSense(kSenseIllegalRequest, kAscLunNotSupported));
  switch (cbw.cdb[0]) {
    case kOpRequestSense: return RequestSense(cbw);
    case kOpAtaPassThrough16: return AtaPassThrough(cbw);
    default: return Scsi(cbw, dataOut);
  }
}

// Replaces any earlier sense; no data moves, so the residue is the whole expected length.
CommandResult Bridge::CheckCondition(const Cbw& cbw, std::vector<std::uint8_t> sense) {
  sense_ = std::move(sense);
  CommandResult result;
  result.status = CswStatus::Failed;
  result.residue = cbw.transferLength;  // no data moved
  return result;
}

CommandResult Bridge::RequestSense(const Cbw& cbw) {
  CommandResult result;
  // A REQUEST SENSE that cannot be answered leaves the sense for the next one.
  if (cbw.transferLength > 0 && !cbw.dataIn) {
    result.status = CswStatus::PhaseError;
    return result;
  }
  // Sense is handed out once: a second REQUEST SENSE in a row gets the no-sense block.
  std::vector<std::uint8_t> sense = sense_.empty() ? FixedSense(0x00, 0x00) : sense_;
  sense_.clear();
  const std::uint32_t allocation = cbw.cdb[4];
  // Example: 22-byte sense, allocation 18, transferLength 252 sends 18 bytes with residue 234.
  const auto length = std::min<std::size_t>({sense.size(), allocation, cbw.transferLength});
  result.dataIn.assign(sense.begin(), sense.begin() + static_cast<std::ptrdiff_t>(length));
  result.residue = cbw.transferLength - static_cast<std::uint32_t>(length);
  return result;
}

CommandResult Bridge::AtaPassThrough(const Cbw& cbw) {
  const auto command = DecodeAtaPassThrough16(cbw.cdb);
  if (!command) return CheckCondition(cbw, FixedSense(kSenseIllegalRequest, kAscInvalidField));
  AtaRequest request = command->request;
  // Non-data commands have sectors 0 and thus need transferLength 0; one sector needs exactly 512
  // and a data-in CBW.
  const std::uint32_t bytes = request.sectors * kSectorSize;
  // The host must offer exactly the data phase the command has; anything else is the
  // phase error of a transfer neither side can complete.
  if (cbw.transferLength != bytes || (bytes > 0 && !cbw.dataIn)) {
    CommandResult result;
    result.status = CswStatus::PhaseError;
    return result;
  }
  std::vector<std::uint8_t> data(bytes);
  request.data = bytes > 0 ? data.data() : nullptr;
  // A drive that never completes gives a phase error without touching sense_.
  if (!drive_.ExecuteAta(request)) {
    CommandResult result;
    result.status = CswStatus::PhaseError;  // the drive never finished: the bridge gives up
    return result;
  }
  const AtaRegisters& r = request.registers;
  constexpr std::uint8_t kBad = kAtaStatusBusy | kAtaStatusDeviceFault | kAtaStatusError;
  // Only Failed, or FromStatus with a bad status bit, counts as failure; any other completion
  // passes whatever the status says.
  const bool failed =
      request.completion == AtaCompletion::Failed ||
      (request.completion == AtaCompletion::FromStatus && (r[AtaRegisters::Command] & kBad) != 0);
  if (failed || command->checkCondition) {
    CommandResult result = CheckCondition(cbw, AtaReturnSense(r));
    // The CSW still reports Failed so the host fetches the registers, but the read data is
    // delivered with residue 0.
    if (!failed && bytes > 0) {
      // A data-in command that succeeded with CK_COND: the data went, then the registers.
      result.dataIn = std::move(data);
      result.residue = 0;
    }
    return result;
  }
  sense_.clear();
  CommandResult result;
  result.dataIn = std::move(data);
  return result;
}

CommandResult Bridge::Scsi(const Cbw& cbw, std::span<const std::uint8_t> dataOut) {
  ScsiRequest request;
  std::copy(cbw.cdb.begin(), cbw.cdb.end(), request.cdb.begin());
  request.cdbLength = cbw.cdbLength;
  request.transferLength = cbw.transferLength;
  // Sized to the host's expectation; for data-out, bytes the host did not send stay zero.
  std::vector<std::uint8_t> buffer(cbw.transferLength);
  if (cbw.transferLength > 0) {
    request.direction = cbw.dataIn ? DataDirection::In : DataDirection::Out;
    request.data = buffer.data();
    if (!cbw.dataIn)
      std::copy_n(dataOut.begin(), std::min<std::size_t>(dataOut.size(), buffer.size()), buffer.begin());
  }
  CommandResult result;
  if (!drive_.ExecuteScsi(request)) {
    // The command needs another data phase than the host offered.
    result.status = CswStatus::PhaseError;
    return result;
  }
  if (request.status != kStatusGood) {
    std::vector<std::uint8_t> sense(request.sense.begin(), request.sense.begin() + request.senseLength);
    // A drive that reports a bad status without sense still leaves something for REQUEST SENSE.
    if (sense.empty()) sense = FixedSense(kSenseAborted, 0x00);
    return CheckCondition(cbw, std::move(sense));
  }
  sense_.clear();
  // Residual is clamped so moved cannot wrap. Example: 4096 expected, residual 1024 gives moved
  // 3072 and residue 1024, and a data-in buffer trimmed to 3072.
  const std::uint32_t moved = cbw.transferLength - std::min(request.residual, cbw.transferLength);
  if (cbw.dataIn) {
    buffer.resize(moved);
    result.dataIn = std::move(buffer);
  }
  result.residue = cbw.transferLength - moved;
  return result;
}

// Example: 1,000,000 sectors, count 2 gives usable 997,952 and each 498,976, starting at 2048 and
// 501,024. The division remainder stays unallocated at the end.
std::array<std::uint8_t, kSectorSize> PartitionTable(std::uint64_t sectors, unsigned count) {
  std::array<std::uint8_t, kSectorSize> s{};
  constexpr std::uint64_t kStart = 2048;  // the first MiB stays the controller's
  count = std::min(count, 4u);
  // Requiring more than kStart + count sectors makes each partition at least one sector long.
  if (count > 0 && sectors > kStart + count) {
    // Capped at 2^32 - 1 because the MBR start and length fields are 32-bit.
    const std::uint64_t usable = std::min<std::uint64_t>(sectors, 0xFFFFFFFFull) - kStart;
    const std::uint64_t each = usable / count;
    for (unsigned i = 0; i < count; ++i) {
      // Entries sit 16 bytes apart from offset 446; byte 0, the boot flag, stays 0, and byte 4 is
      // the type.
      std::uint8_t* e = &s[446 + 16 * i];
      e[1] = 0xFE;  // CHS fields say "use the LBA"
      e[2] = 0xFF;
      e[3] = 0xFF;
      e[4] = 0x83;
      e[5] = 0xFE;
      e[6] = 0xFF;
      e[7] = 0xFF;
      PutLe32(&e[8], static_cast<std::uint32_t>(kStart + i * each));
      PutLe32(&e[12], static_cast<std::uint32_t>(each));
    }
  }
  // The last two bytes of the sector are the MBR boot signature.
  s[510] = 0x55;
  s[511] = 0xAA;
  return s;
}

}  // namespace caspira::rig
