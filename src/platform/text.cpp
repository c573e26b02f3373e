#include "platform/text.h"

#include <cstdio>

namespace caspira {

std::string Latin1ToUtf8(std::string_view latin1) {
  std::string utf8;
  utf8.reserve(latin1.size());
  for (const char c : latin1) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      utf8 += c;
    } else {
      utf8 += static_cast<char>(0xC0 | (byte >> 6));
      utf8 += static_cast<char>(0x80 | (byte & 0x3F));
    }
  }
  return utf8;
}

std::string PrintableText(std::string_view latin1, bool keepLineBreaks) {
  std::string shown;
  for (const char c : latin1) {
    const auto byte = static_cast<unsigned char>(c);
    if (keepLineBreaks && c == '\n') {
      shown += c;
    } else if (byte < 0x20 || byte == 0x7F || (byte >= 0x80 && byte < 0xA0)) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      shown += escaped;
    } else {
      shown += Latin1ToUtf8(std::string_view(&c, 1));
    }
  }
  return shown;
}

}  // namespace caspira
