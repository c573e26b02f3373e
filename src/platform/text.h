// The device's texts (8-bit, Latin-1) on their way out of the program: to files, JSON, the
// journal and terminals.
#pragma once

#include <string>
#include <string_view>

namespace caspira {

// Each byte as the Unicode code point of the same value, in UTF-8: always valid UTF-8, and
// the device's bytes can be recovered from it exactly.
std::string Latin1ToUtf8(std::string_view latin1);

// For a terminal: Latin1ToUtf8, with control characters (C0, DEL and C1) written as \xNN so
// that a device cannot move the cursor or change the terminal's state. `keepLineBreaks`
// leaves "\n" alone, for the program's own messages that span lines.
std::string PrintableText(std::string_view latin1, bool keepLineBreaks = false);

// For a terminal, text that is already UTF-8 (read back from the program's own files, where
// device texts were stored): control characters (C0, DEL, C1) and bytes that are not UTF-8
// written as \xNN.
std::string PrintableUtf8(std::string_view utf8);

}  // namespace caspira
