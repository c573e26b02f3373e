// A USB mass-storage bridge in user space: the Bulk-Only Transport's wrappers and the SCSI
// side of a bridge whose drive is a simulated one.
//
// The kernel's usb-storage driver sends a 31-byte Command Block Wrapper on the bulk-out
// endpoint, moves the data on bulk-in or bulk-out, and reads a 13-byte Command Status
// Wrapper from bulk-in. Everything here is pure: the FunctionFS program (usb_device_main.cpp)
// only moves the bytes these functions take and give, so the protocol is tested without a
// kernel.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/device_host.h"

namespace caspira::rig {

inline constexpr std::uint32_t kCbwSignature = 0x43425355;  // "USBC", little-endian
inline constexpr std::uint32_t kCswSignature = 0x53425355;  // "USBS"
inline constexpr std::size_t kCbwLength = 31;
inline constexpr std::size_t kCswLength = 13;
// The longest data phase the device takes on. The kernel asks for far less (usb-storage's
// transfers are at most a few hundred KB); a CBW asking for more is answered with a phase
// error instead of a buffer of whatever size it names.
inline constexpr std::uint32_t kMaxTransferBytes = 16u << 20;

// The class requests on the control endpoint.
inline constexpr std::uint8_t kRequestGetMaxLun = 0xFE;
inline constexpr std::uint8_t kRequestBulkOnlyReset = 0xFF;

struct Cbw {
  std::uint32_t tag = 0;
  std::uint32_t transferLength = 0;  // what the host expects to move
  bool dataIn = false;               // bmCBWFlags bit 7
  std::uint8_t lun = 0;
  std::uint8_t cdbLength = 0;
  std::array<std::uint8_t, 16> cdb{};
};

// Why a block from bulk-out is not a CBW the device acts on.
enum class CbwProblem : std::uint8_t { None, Length, Signature, CdbLength, Reserved };

// Decodes a CBW. A block that is not exactly 31 bytes, lacks the signature, has a command
// block length outside 1..16 or reserved bits set is invalid or not meaningful: the device
// then stalls both bulk endpoints until the host's reset recovery.
std::optional<Cbw> ParseCbw(std::span<const std::uint8_t> bytes, CbwProblem* problem = nullptr);
// The 31 bytes of a CBW (for tests and the fuzz seeds).
std::array<std::uint8_t, kCbwLength> EncodeCbw(const Cbw& cbw);

enum class CswStatus : std::uint8_t { Passed = 0, Failed = 1, PhaseError = 2 };
std::array<std::uint8_t, kCswLength> BuildCsw(std::uint32_t tag, std::uint32_t residue, CswStatus status);

// SCSI answers the bridge builds itself.
inline constexpr std::uint8_t kOpRequestSense = 0x03;
inline constexpr std::uint8_t kOpAtaPassThrough16 = 0x85;
inline constexpr std::uint8_t kStatusGood = 0x00;
inline constexpr std::uint8_t kStatusCheckCondition = 0x02;
inline constexpr std::uint8_t kSenseRecovered = 0x01;
inline constexpr std::uint8_t kSenseIllegalRequest = 0x05;
inline constexpr std::uint8_t kSenseAborted = 0x0B;
inline constexpr std::uint8_t kAscInvalidField = 0x24;
inline constexpr std::uint8_t kAscLunNotSupported = 0x25;

// Fixed-format sense (18 bytes): current error, key, ASC, ASCQ.
std::vector<std::uint8_t> FixedSense(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq = 0);

// An ATA PASS-THROUGH(16) command block as an ATA command for the drive behind the bridge.
struct AtaPassThroughCommand {
  AtaRequest request;           // registers; `sectors` for a data-in command (data not set)
  bool checkCondition = false;  // CK_COND: the registers go back in the sense data
};
// Nothing when the bridge does not carry it out: a protocol other than non-data and PIO
// data-in, 48-bit (EXTEND) commands, a data transfer not counted in 512-byte blocks in the
// count field, or a data-in command without sectors.
std::optional<AtaPassThroughCommand> DecodeAtaPassThrough16(const std::array<std::uint8_t, 16>& cdb);

// The sense a SAT bridge returns with an ATA command's registers: descriptor format, the
// ATA Status Return descriptor (0x09) holding error, count, LBA, device and status, ASC/ASCQ
// 00/1D ("ATA pass-through information available"); key RECOVERED ERROR when the status
// shows no error, ABORTED COMMAND when it does. 22 bytes.
std::vector<std::uint8_t> AtaReturnSense(const AtaRegisters& registers);

// What one command did on the bus.
struct CommandResult {
  CswStatus status = CswStatus::Passed;
  std::vector<std::uint8_t> dataIn;  // bytes for bulk-in (never more than the host expects)
  std::uint32_t residue = 0;         // dCSWDataResidue
};

// The bridge's SCSI side: one logical unit, the simulated drive behind it, and the sense of
// the last command for REQUEST SENSE (the kernel asks for it after every failed command).
class Bridge {
 public:
  explicit Bridge(BlockDevice& drive) : drive_(drive) {}

  // Carries out one command. `dataOut` holds the bytes the host sent (data-out commands
  // only; the transport reads all the host offers first).
  CommandResult Execute(const Cbw& cbw, std::span<const std::uint8_t> dataOut);

  // The Bulk-Only Mass Storage Reset: forgets the pending sense.
  void Reset() { sense_.clear(); }

  const std::vector<std::uint8_t>& PendingSense() const { return sense_; }

 private:
  CommandResult RequestSense(const Cbw& cbw);
  CommandResult AtaPassThrough(const Cbw& cbw);
  CommandResult Scsi(const Cbw& cbw, std::span<const std::uint8_t> dataOut);
  CommandResult CheckCondition(const Cbw& cbw, std::vector<std::uint8_t> sense);

  BlockDevice& drive_;
  std::vector<std::uint8_t> sense_;
};

// An MBR partition table for sector 0: `count` primary partitions (at most four) of type
// 0x83, splitting the disk after the first MiB so that they stay clear of the controller's
// own sectors. Empty partitions when the disk is too small for them.
std::array<std::uint8_t, kSectorSize> PartitionTable(std::uint64_t sectors, unsigned count);

}  // namespace caspira::rig
