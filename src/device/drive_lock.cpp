#include "device/drive_lock.h"

namespace caspira {

std::unique_ptr<DriveLock> LockDriveWithin(const Transport& transport, unsigned number, DriveLockMode mode,
                                           std::chrono::milliseconds wait) {
  Waiter& waiter = transport.waiter != nullptr ? *transport.waiter : RealTime();
  const auto deadline = waiter.Now() + wait;
  for (;;) {
    if (auto lock = transport.host.LockPhysicalDrive(number, mode)) return lock;
    if (waiter.Now() >= deadline) return nullptr;
    // No message pump here: the window's handlers must not run in the middle of a command.
    waiter.Sleep(std::chrono::milliseconds(20));
  }
}

}  // namespace caspira
