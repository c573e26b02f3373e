/*
 * Supplies the real Waiter: a function-local static SystemWaiter, built on first use, that reads
 * the steady clock and sleeps the calling thread.
 */
#include "platform/waiter.h"

#include <thread>

namespace caspira {
namespace {

class SystemWaiter final : public Waiter {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  void Sleep(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

Waiter& RealTime() {
  static SystemWaiter waiter;
  return waiter;
}

}  // namespace caspira
