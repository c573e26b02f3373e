// A value set for the length of a scope.
//
// The window guards re-entry and its own control updates with plain flags and counters. An
// exception escaping a handler is shown and the program goes on, so a flag cleared by hand
// at the end of the handler would stay raised after one: the handler would refuse every
// later call, or the controls would stay silenced, for the rest of the run. The value goes
// back to what it was however the scope is left.
#pragma once

#include <utility>

namespace caspira {

template <typename T>
class ScopedValue {
 public:
  ScopedValue(T& value, T during) : value_(value), previous_(std::exchange(value, std::move(during))) {}
  ~ScopedValue() { value_ = std::move(previous_); }
  ScopedValue(const ScopedValue&) = delete;
  ScopedValue& operator=(const ScopedValue&) = delete;

 private:
  T& value_;
  T previous_;
};

class ScopedFlag : public ScopedValue<bool> {
 public:
  explicit ScopedFlag(bool& flag) : ScopedValue<bool>(flag, true) {}
};

}  // namespace caspira
