/*
 * Prepares device Latin-1 text and stored UTF-8 text for output. Latin1ToUtf8 does the encoding,
 * and PrintableText calls it one byte at a time. Every escaper writes a byte as a backslash, x and
 * two upper-case hex digits through snprintf into an 8-byte buffer, which holds those four
 * characters and the terminating NUL.
 */
#include "platform/text.h"

#include <cstdint>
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
      // A byte of 0x80 or above needs exactly two UTF-8 bytes, because 0xFF is the largest value.
      // For example, 0xE9 gives 0xC0|3 = 0xC3, then 0x80|0x29 = 0xA9.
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

std::string LogSafeText(std::string_view latin1) {
  std::string safe;
  safe.reserve(latin1.size());
  for (const char c : latin1) {
    const auto byte = static_cast<unsigned char>(c);
    // Unlike PrintableText, bytes from 0xA0 up are kept as raw Latin-1, not converted to UTF-8.
    if (byte < 0x20 || byte == 0x7F || (byte >= 0x80 && byte < 0xA0) || c == '\\') {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      safe += escaped;
    } else {
      safe += c;
    }
  }
  return safe;
}

std::string PrintableUtf8(std::string_view utf8) {
  std::string shown;
  const auto escape = [&shown](unsigned char byte) {
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
    shown += escaped;
  };
  for (std::size_t i = 0; i < utf8.size();) {
    const auto byte = static_cast<unsigned char>(utf8[i]);
    if (byte < 0x80) {
      if (byte < 0x20 || byte == 0x7F) {
        escape(byte);
      } else {
        shown += static_cast<char>(byte);
      }
      ++i;
      continue;
    }
    // The length of a well-formed sequence (no overlong forms, no surrogates), or 0.
    std::size_t length = 0;
    std::uint32_t code = 0;
    // Lead bytes 0xC0 and 0xC1 would only start overlong forms, and anything above 0xF4 would pass
    // U+10FFFF. Both fall through with length 0 and are escaped.
    if (byte >= 0xC2 && byte <= 0xDF) {
      length = 2;
      code = byte & 0x1Fu;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
      length = 3;
      code = byte & 0x0Fu;
    } else if (byte >= 0xF0 && byte <= 0xF4) {
      length = 4;
      code = byte & 0x07u;
    }
    // A sequence cut off by the end of the text counts as invalid.
    bool valid = length > 0 && i + length <= utf8.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(utf8[i + k]);
      valid = (next & 0xC0) == 0x80;
      code = (code << 6) | (next & 0x3Fu);
    }
    if (valid) {
      // least is indexed by length. E0 80 80 decodes to 0, which is below 0x800, so it is refused
      // as overlong.
      const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
      valid = code >= least[length] && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
    }
    // Only the lead byte is escaped, and scanning resumes at the next byte. Stray continuation
    // bytes then have length 0, so each is escaped on its own.
    if (!valid) {
      escape(byte);
      ++i;
    } else if (code >= 0x80 && code < 0xA0) {
      for (std::size_t k = 0; k < length; ++k) escape(static_cast<unsigned char>(utf8[i + k]));
      i += length;
    } else {
      shown.append(utf8.substr(i, length));
      i += length;
    }
  }
  return shown;
}

}  // namespace caspira
