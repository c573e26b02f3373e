#include "platform/number_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace caspira {

std::string NumberFault(const std::string& text, bool negativeAllowed) {
  // Read as the widest conversion reads it: leading blanks skipped, decimal or 0x, the
  // whole text a number.
  const char* begin = text.c_str();
  char* end = nullptr;
  const long double value = std::strtold(begin, &end);
  if (end == begin || *end != '\0') return {};
  // A number too large even for a long double reads as an infinity, and is refused as one.
  if (!std::isfinite(value)) return "must be a finite number, not \"" + text + "\"";
  // The sign itself is refused ("-0" too): an unsigned conversion takes "-1" as its
  // largest value.
  if (!negativeAllowed && std::signbit(value)) return "must not be negative, not \"" + text + "\"";
  return {};
}

std::string NumberText(double value) {
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  return ec == std::errc() ? std::string(buffer, end) : std::to_string(value);
}

}  // namespace caspira
