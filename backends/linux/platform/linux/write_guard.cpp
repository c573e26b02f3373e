/*
 * Implements the interlock as free functions that judge one request against whether its disk is an
 * enclosure, plus the WriteGuard state that decides which disks are. Enclosure status needs two
 * inputs: NoteControllerAnswer records disks a controller answer was seen on, and SetEnclosures
 * admits a recognised disk only if it is in that record, or a kept disk only if it was already an
 * enclosure. AllowScsi and AllowAta look the disk up under the mutex, judge outside it, and on
 * refusal count, keep and report one line.
 */
#include "platform/linux/write_guard.h"

#include <algorithm>
#include <cstdio>

#include "platform/linux/sg_io.h"

namespace caspira::linux_backend {
namespace {

constexpr std::uint8_t kOpTestUnitReady = 0x00;
constexpr std::uint8_t kOpRequestSense = 0x03;
constexpr std::uint8_t kOpRead6 = 0x08;
constexpr std::uint8_t kOpInquiry = 0x12;
constexpr std::uint8_t kOpModeSense6 = 0x1A;
constexpr std::uint8_t kOpReadCapacity10 = 0x25;
constexpr std::uint8_t kOpRead10 = 0x28;
constexpr std::uint8_t kOpWrite10 = 0x2A;
constexpr std::uint8_t kOpModeSense10 = 0x5A;
constexpr std::uint8_t kOpRead16 = 0x88;
constexpr std::uint8_t kOpServiceActionIn16 = 0x9E;
constexpr std::uint8_t kServiceReadCapacity16 = 0x10;
constexpr std::uint8_t kOpReportLuns = 0xA0;
constexpr std::uint8_t kOpRead12 = 0xA8;
constexpr std::uint8_t kOpVendorFrame = 0xFE;
constexpr std::uint8_t kVendorControllerInfo = 0x8B;
constexpr std::uint8_t kVendorQuery = 0x78;
constexpr std::uint8_t kAtaIdentifyDevice = 0xEC;
constexpr std::uint8_t kScsiGood = 0x00;
// The controller's marks, as the interlock knows them on its own.
constexpr std::size_t kControllerTagOffset = 258;
constexpr std::uint8_t kControllerTag[2] = {0x33, 0x58};
constexpr std::uint8_t kQueryAnswer[2] = {0x50, 0x8B};

// The length must cover both tag bytes, so at least 260 bytes; a null buffer or a shorter one
// never matches.
bool Tagged(const std::uint8_t* data, std::size_t length) {
  return data != nullptr && length > kControllerTagOffset + 1 &&
         data[kControllerTagOffset] == kControllerTag[0] &&
         data[kControllerTagOffset + 1] == kControllerTag[1];
}

GuardDecision Allow() {
  return {true, {}};
}
GuardDecision Refuse(std::string reason) {
  return {false, std::move(reason)};
}

// "0x%02X" yields four characters plus the terminator, which fits in 8; 0x2A gives "0x2A".
std::string Hex(std::uint8_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", value);
  return text;
}

// SERVICE ACTION IN(16) counts as reading only when the low five bits of byte 1 select READ
// CAPACITY(16): cdb[1] = 0x10 passes, 0x11 does not.
bool ReadsOnly(const ScsiRequest& request) {
  switch (request.cdb[0]) {
    case kOpTestUnitReady:
    case kOpRequestSense:
    case kOpRead6:
    case kOpInquiry:
    case kOpModeSense6:
    case kOpReadCapacity10:
    case kOpRead10:
    case kOpModeSense10:
    case kOpRead16:
    case kOpReportLuns:
    case kOpRead12: return true;
    case kOpServiceActionIn16: return (request.cdb[1] & 0x1F) == kServiceReadCapacity16;
    default: return false;
  }
}

// The opcode of a vendor frame in either layout: FE OP ... or FE FE OP ...
std::uint8_t VendorOpcode(const ScsiRequest& request) {
  // When byte 1 repeats the frame opcode the request uses the two-prefix layout, so FE FE 8B and
  // FE 8B both yield 0x8B.
  return request.cdb[1] == kOpVendorFrame ? request.cdb[2] : request.cdb[1];
}

std::uint32_t Lba10(const ScsiRequest& request) {
  const auto& c = request.cdb;
  // The LBA is big-endian in bytes 2..5: 00 00 00 14 gives 20.
  return std::uint32_t{c[2]} << 24 | std::uint32_t{c[3]} << 16 | std::uint32_t{c[4]} << 8 | c[5];
}

// The checks run in order (enclosure, plain form, LBA range, one sector out with a buffer), so the
// first failing one names the reason; LBA 2 in an otherwise correct block is refused for its
// range.
GuardDecision JudgeWrite10(const ScsiRequest& request, bool enclosure) {
  if (!enclosure) return Refuse("the disk is not an identified enclosure");
  const auto& c = request.cdb;
  if (request.cdbLength != 10 || c[1] != 0 || c[6] != 0 || c[9] != 0)
    return Refuse("the command block is not a plain WRITE(10)");
  const std::uint32_t lba = Lba10(request);
  if (lba < kFirstMailboxLba || lba > kLastMailboxLba)
    return Refuse("LBA " + std::to_string(lba) + " is not a mailbox sector (3..130)");
  if (c[7] != 0 || c[8] != 1 || request.transferLength != kSectorSize ||
      request.direction != DataDirection::Out || request.data == nullptr)
    return Refuse("a mailbox write moves exactly one sector out");
  return Allow();
}

}  // namespace

// Reading commands may go to any disk but never with data out; WRITE(10) goes to JudgeWrite10; ATA
// pass-through command blocks are always refused here; any other opcode is refused.
GuardDecision JudgeScsiRequest(const ScsiRequest& request, bool enclosure) {
  const std::uint8_t opcode = request.cdb[0];
  if (ReadsOnly(request)) {
    if (request.direction == DataDirection::Out) return Refuse("a reading command with data out");
    return Allow();
  }
  if (opcode == kOpWrite10) return JudgeWrite10(request, enclosure);
  if (opcode == kOpVendorFrame) {
    const std::uint8_t vendor = VendorOpcode(request);
    // A probe opcode counts as a probe only with data in; with any other direction it is allowed
    // only to an enclosure.
    const bool probe =
        (vendor == kVendorControllerInfo || vendor == kVendorQuery) && request.direction == DataDirection::In;
    if (probe || enclosure) return Allow();
    return Refuse("vendor command " + Hex(vendor) + " goes only to an identified enclosure");
  }
  if (opcode == kOpAtaPassThrough16 || opcode == kOpAtaPassThrough12)
    return Refuse("ATA commands go through the ATA path only");
  return Refuse("command " + Hex(opcode) + " is not one the program sends");
}

// IDENTIFY DEVICE passes for any disk only with exactly one sector, and the vendor command only
// with zero sectors on an enclosure; IDENTIFY with 2 sectors falls through to the final refusal.
GuardDecision JudgeAtaRequest(const AtaRequest& request, bool enclosure) {
  const std::uint8_t command = request.registers[AtaRegisters::Command];
  if (command == kAtaIdentifyDevice && request.sectors == 1) return Allow();
  if (command == kAtaVendorCommand && request.sectors == 0) {
    if (enclosure) return Allow();
    return Refuse("the ATA vendor command goes only to an identified enclosure");
  }
  return Refuse("ATA command " + Hex(command) + " with " + std::to_string(request.sectors) +
                " sectors is not one the program sends");
}

bool ShowsControllerAnswer(const ScsiRequest& request) {
  if (request.cdb[0] != kOpVendorFrame || request.status != kScsiGood ||
      request.direction != DataDirection::In || request.data == nullptr)
    return false;
  // The bytes actually moved, with the residual clamped so that a residual larger than the
  // transfer gives 0 instead of wrapping: 512 with residual 12 gives 500.
  const std::uint32_t moved = request.transferLength - std::min(request.residual, request.transferLength);
  const std::uint8_t vendor = VendorOpcode(request);
  // Only the information frame's tag and the query's two answer bytes count; any other vendor
  // opcode never does, and disk reads never reach here because of the opcode check above.
  if (vendor == kVendorControllerInfo) return Tagged(request.data, moved);
  return vendor == kVendorQuery && moved >= 2 && request.data[0] == kQueryAnswer[0] &&
         request.data[1] == kQueryAnswer[1];
}

// After completion the Command register holds the device's status, so a FromStatus answer counts
// only with busy, fault and error bits all clear; the tag is looked for in a full sector.
bool ShowsControllerAnswer(std::uint8_t command, const AtaRequest& request) {
  constexpr std::uint8_t kBad = kAtaStatusBusy | kAtaStatusDeviceFault | kAtaStatusError;
  const bool ok = request.completion == AtaCompletion::Succeeded ||
                  (request.completion == AtaCompletion::FromStatus &&
                   (request.registers[AtaRegisters::Command] & kBad) == 0);
  return ok && command == kAtaIdentifyDevice && request.sectors == 1 && Tagged(request.data, kSectorSize);
}

std::string DescribeScsiRequest(const ScsiRequest& request) {
  const std::uint8_t opcode = request.cdb[0];
  if (opcode == kOpWrite10 || opcode == kOpRead10) {
    // The transfer length is big-endian in bytes 7..8: 00 01 gives "1 block", 00 08 gives "8
    // blocks".
    const unsigned blocks = unsigned{request.cdb[7]} << 8 | request.cdb[8];
    return std::string(opcode == kOpWrite10 ? "WRITE(10)" : "READ(10)") + " LBA " +
           std::to_string(Lba10(request)) + ", " + std::to_string(blocks) +
           (blocks == 1 ? " block" : " blocks");
  }
  if (opcode == kOpVendorFrame) return "vendor command " + Hex(VendorOpcode(request));
  // Any other command is listed byte by byte, up to cdbLength but never past the array, as two hex
  // digits each with "0x" dropped, e.g. "command 8A 00 ...".
  std::string text = "command";
  for (std::size_t i = 0; i < std::min<std::size_t>(request.cdbLength, request.cdb.size()); ++i)
    text += " " + Hex(request.cdb[i]).substr(2);
  return text;
}

WriteGuard::WriteGuard(Reporter reporter) : reporter_(std::move(reporter)) {
  // An empty reporter is replaced so that Refuse can always call it.
  if (!reporter_) reporter_ = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
}

// The set is rebuilt from scratch, so a disk in neither list stops being an enclosure; take skips
// unknown identities, volumes and duplicates.
void WriteGuard::SetEnclosures(const std::vector<DeviceIdentity>& recognised,
                               const std::vector<DeviceIdentity>& kept) {
  std::lock_guard lock(mutex_);
  // Reads the previous set, which stays in place until the assignment at the end.
  const auto trusted = [this](const DeviceIdentity& disk) {
    return std::find(enclosures_.begin(), enclosures_.end(), disk) != enclosures_.end();
  };
  std::vector<DeviceIdentity> next;
  const auto take = [&next](const DeviceIdentity& disk) {
    if (disk.Known() && !disk.volume && std::find(next.begin(), next.end(), disk) == next.end())
      next.push_back(disk);
  };
  for (const DeviceIdentity& disk : recognised)
    if (std::find(answered_.begin(), answered_.end(), disk) != answered_.end()) take(disk);
  for (const DeviceIdentity& disk : kept)
    if (trusted(disk)) take(disk);
  enclosures_ = std::move(next);
}

// A repeated disk moves to the back; past kMaxAnswered the oldest is dropped, and a disk dropped
// that way is not admitted by a later SetEnclosures.
void WriteGuard::NoteControllerAnswer(const DeviceIdentity& disk) {
  if (!disk.Known() || disk.volume) return;
  std::lock_guard lock(mutex_);
  if (const auto known = std::find(answered_.begin(), answered_.end(), disk); known != answered_.end())
    answered_.erase(known);
  answered_.push_back(disk);
  if (answered_.size() > kMaxAnswered) answered_.pop_front();
}

bool WriteGuard::IsEnclosure(const DeviceIdentity& disk) const {
  std::lock_guard lock(mutex_);
  return std::find(enclosures_.begin(), enclosures_.end(), disk) != enclosures_.end();
}

bool WriteGuard::AllowScsi(const DeviceIdentity& disk, const ScsiRequest& request) {
  // IsEnclosure takes the lock and releases it before judging, and Refuse locks again separately,
  // so the lock is never held twice.
  const GuardDecision decision = JudgeScsiRequest(request, IsEnclosure(disk));
  if (!decision.allowed) Refuse(disk, DescribeScsiRequest(request), decision.reason);
  return decision.allowed;
}

bool WriteGuard::AllowAta(const DeviceIdentity& disk, const AtaRequest& request) {
  const GuardDecision decision = JudgeAtaRequest(request, IsEnclosure(disk));
  if (!decision.allowed)
    Refuse(disk, "ATA command " + Hex(request.registers[AtaRegisters::Command]), decision.reason);
  return decision.allowed;
}

unsigned WriteGuard::RefusedCount() const {
  std::lock_guard lock(mutex_);
  return refused_;
}

std::vector<std::string> WriteGuard::Refusals() const {
  std::lock_guard lock(mutex_);
  return {refusals_.begin(), refusals_.end()};
}

// The reporter runs after the lock is released, so it may call RefusedCount or Refusals without
// deadlocking; refused_ counts every refusal while refusals_ keeps only the latest
// kMaxKeptRefusals lines.
void WriteGuard::Refuse(const DeviceIdentity& disk, const std::string& what, const std::string& reason) {
  const std::string line = "caspira: refused " + what + " to " + disk.name + ": " + reason;
  {
    std::lock_guard lock(mutex_);
    ++refused_;
    refusals_.push_back(line);
    if (refusals_.size() > kMaxKeptRefusals) refusals_.pop_front();
  }
  reporter_(line);
}

}  // namespace caspira::linux_backend
