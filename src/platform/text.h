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

// For the event log, a Latin-1 file read back line by line: control characters (C0, DEL
// and C1) and the backslash itself written as \xNN. A device's text then cannot end a line
// and forge the next, cannot reach a terminal that shows the log as an escape sequence, and
// cannot pass for an escaped byte (a serial holding the four characters \x1B is written
// \x5Cx1B).
std::string LogSafeText(std::string_view latin1);

// For a terminal, text that is already UTF-8 (read back from the program's own files, where
// device texts were stored): control characters (C0, DEL, C1) and bytes that are not UTF-8
// written as \xNN.
std::string PrintableUtf8(std::string_view utf8);

}  // namespace caspira
