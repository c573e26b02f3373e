// A clock and a random source that tests set by hand.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/desktop_notifier.h"
#include "platform/inhibitor.h"
#include "platform/journal.h"
#include "platform/random.h"
#include "platform/waiter.h"

namespace caspira::testing {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(DateTime start = EncodeDateTime({2026, 12, 11, 9, 30, 0, 0})) : now_(start) {}
  DateTime Now() override { return now_.load(); }
  void Set(DateTime value) { now_ = value; }
  void AdvanceSeconds(double seconds) { now_ = now_.load() + seconds / 86400.0; }

 private:
  std::atomic<DateTime> now_;
};

// Returns the queued numbers in turn, then counts up from the last one.
// Holds off nothing; says what it was asked and whether a hold is out.
class FakeInhibitor final : public Inhibitor {
 public:
  class FakeHold final : public Hold {
   public:
    explicit FakeHold(int& held) : held_(held) { ++held_; }
    ~FakeHold() override { --held_; }
    FakeHold(const FakeHold&) = delete;
    FakeHold& operator=(const FakeHold&) = delete;

   private:
    int& held_;
  };
  std::unique_ptr<Hold> Inhibit(const std::string& why, std::string& problem) override {
    reasons.push_back(why);
    if (!refusal.empty()) {
      problem = refusal;
      return nullptr;
    }
    return std::make_unique<FakeHold>(held);
  }

  std::vector<std::string> reasons;
  int held = 0;         // holds out now
  std::string refusal;  // non-empty: no hold, this reason
};

// Keeps the desktop notices it was asked to show; refuses them all with `refusal` when set.
class RecordingNotifier final : public DesktopNotifier {
 public:
  std::string Notify(const DesktopNotice& notice) override {
    shown.push_back(notice);
    return refusal;
  }

  std::vector<DesktopNotice> shown;
  std::string refusal;
};

// Keeps what was sent to the journal.
class RecordingJournal final : public JournalSink {
 public:
  std::string Send(const JournalEntry& entry) override {
    entries.push_back(entry);
    return refusal;
  }

  static std::string Field(const JournalEntry& entry, const std::string& name) {
    for (const auto& [key, value] : entry.fields)
      if (key == name) return value;
    return {};
  }

  std::vector<JournalEntry> entries;
  std::string refusal;  // non-empty: each entry is kept, and reported as refused with this
};

class FakeRandom final : public Random {
 public:
  void Seed(std::uint32_t seed) override { seeds.push_back(seed); }
  std::uint32_t Next() override {
    if (!queued.empty()) {
      last_ = queued.front();
      queued.pop_front();
    } else {
      ++last_;
    }
    return last_;
  }

  std::deque<std::uint32_t> queued;
  std::deque<std::uint32_t> seeds;

 private:
  std::uint32_t last_ = 0;
};

// Waits in virtual time: a pause moves the time on at once. `onSleep` runs after each pause
// (a test releases another program's lock there, say). While `gate` says no, a pause lets a
// millisecond of real time pass instead and the virtual time stands still: a real process
// being waited for gets the time it needs to reach the point the test waits for.
class FakeWaiter final : public Waiter {
 public:
  TimePoint Now() override { return now_; }
  void Sleep(std::chrono::milliseconds duration) override {
    if (gate && !gate()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return;
    }
    now_ += duration;
    slept += duration;
    if (onSleep) onSleep();
  }

  std::chrono::milliseconds slept{0};
  std::function<void()> onSleep;
  std::function<bool()> gate;

 private:
  TimePoint now_{};
};

}  // namespace caspira::testing
