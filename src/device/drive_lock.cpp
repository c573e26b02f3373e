#include "device/drive_lock.h"

#include <thread>

namespace caspira {

std::unique_ptr<DriveLock> LockDriveWithin(DeviceHost& host, unsigned number, DriveLockMode mode,
                                           std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (auto lock = host.LockPhysicalDrive(number, mode)) return lock;
    if (std::chrono::steady_clock::now() >= deadline) return nullptr;
    // No message pump here: what the window did meanwhile (a detection adopted) could change
    // the slot table under the command that follows.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace caspira
