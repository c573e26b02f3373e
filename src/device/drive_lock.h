// Taking a drive's lock against Caspira's other programs (see DriveLock), with a short wait.
#pragma once

#include <chrono>
#include <memory>

#include "device/transport.h"
#include "platform/device_host.h"

namespace caspira {

// Status reads and identification wait this long for another program's settings or scan
// command (milliseconds) before they count the drive as in use.
inline constexpr std::chrono::milliseconds kSharedLockWait{500};
// Settings and scan commands and firmware work wait this long for other programs' status
// reads to end. A firmware upgrade holds a drive far longer than either.
inline constexpr std::chrono::milliseconds kExclusiveLockWait{2000};

// Takes drive `number`'s lock, trying again for up to `wait` (on the transport's waiter) while
// another holder stands in the way; null when it still does.
std::unique_ptr<DriveLock> LockDriveWithin(const Transport& transport, unsigned number, DriveLockMode mode,
                                           std::chrono::milliseconds wait);

}  // namespace caspira
