// Monotonic time and pauses, as the program waits for another program's lock or a child
// process. Injectable, so that tests run such waits in virtual time.
#pragma once

#include <chrono>

namespace caspira {

class Waiter {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Waiter() = default;
  virtual TimePoint Now() = 0;
  virtual void Sleep(std::chrono::milliseconds duration) = 0;
};

// The process's own time: the steady clock and a real sleep.
Waiter& RealTime();

}  // namespace caspira
