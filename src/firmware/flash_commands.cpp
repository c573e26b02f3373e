/*
 * Thin wrappers that turn firmware work's spans and records into vendor command calls, passing
 * each span's size as a 32-bit length. The record read raises the shared upgrade flag only around
 * the command, then decodes the raw sector into a status record only when the read succeeded.
 */
#include "firmware/flash_commands.h"

#include "shell/scoped_flag.h"

namespace caspira {

std::unique_ptr<DriveLock> FlashCommands::HoldTarget() {
  // Locks the slot named by state_.UpgradeSlot, not the shown device, waiting at most
  // kExclusiveLockWait.
  return commands_.HoldDevice(state_.UpgradeSlot, DriveLockMode::Exclusive, kExclusiveLockWait);
}

bool FlashCommands::EnterUpgradeMode() {
  return commands_.SetControllerMode(ControllerMode::UpgradeModeEnter);
}

bool FlashCommands::LeaveUpgradeMode() {
  return commands_.SetControllerMode(ControllerMode::UpgradeModeLeave);
}

bool FlashCommands::ReadTargetRecord(RaidStatusRecord& record) {
  Sector bytes{};
  bool ok = false;
  {
    // The record read addresses the upgrade target only while this is set.
    const ScopedFlag upgrading(state_.UpgradeInProgress);
    ok = commands_.ReadSpiRecord(bytes);
  }
  // On a failed read the caller's record is left untouched.
  if (ok) record = DecodeRaidStatusRecord(bytes);
  return ok;
}

bool FlashCommands::Erase(std::uint32_t address, std::uint32_t length) {
  return commands_.EraseSpi(address, length);
}

bool FlashCommands::Program(std::uint32_t address, std::span<const std::uint8_t> source) {
  return commands_.WriteSpi(address, static_cast<std::uint32_t>(source.size()), source);
}

bool FlashCommands::Read(std::uint32_t address, std::span<std::uint8_t> destination) {
  return commands_.ReadSpi(address, static_cast<std::uint32_t>(destination.size()), destination);
}

}  // namespace caspira
