// The check every numeric option of caspira-cli goes through. CLI11's own range check lets
// NaN through and reads "-1" for an unsigned option as the largest value there is: an
// interval of NaN polled without pause, a first LBA of -1 was "past --last". Here the
// value's text is judged before it is converted; CLI11 puts the option's name before the
// words.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <type_traits>

#include "platform/number_text.h"

namespace caspira::cli {

// A value of 0 or more, finite, with no upper bound of its own (an LBA).
CLI::Validator NotNegative();

// A finite value from `min` to `max`. The help shows the bounds as CLI::Range does.
template <typename T>
CLI::Validator NumberIn(T min, T max) {
  const std::string description = CLI::Range(min, max).get_description();
  bool negativeAllowed = false;
  if constexpr (std::is_signed_v<T>) negativeAllowed = min < T{0};
  const std::string bounds =
      NumberText(static_cast<double>(min)) + " to " + NumberText(static_cast<double>(max));
  return CLI::Validator(
      [negativeAllowed, min, max, bounds](std::string& text) -> std::string {
        if (std::string fault = NumberFault(text, negativeAllowed); !fault.empty()) return fault;
        T value{};
        if (!CLI::detail::lexical_cast(text, value) || value < min || value > max)
          return "must be from " + bounds + ", not \"" + text + "\"";
        return {};
      },
      description);
}

}  // namespace caspira::cli
