/*
 * Keeps one line per enclosure in small state files: the serial in lowercase hex, a blank, then
 * the values text. Hex keeps a serial holding blanks or line ends on one line, so the first blank
 * always ends the key. Reading drops whatever it cannot parse; writing rebuilds the whole text
 * from the map and hands it to ReplaceFile.
 */
#include "cli/serial_keyed_file.h"

#include <optional>
#include <sstream>

namespace caspira::cli {
namespace {

// A few lines an enclosure; anything larger is not one of these files.
constexpr std::size_t kMaxBytes = 1 << 20;

// Two lowercase digits per byte, high half first: "A1" gives "4131".
std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const char c : bytes) {
    hex += kDigits[static_cast<unsigned char>(c) >> 4];
    hex += kDigits[static_cast<unsigned char>(c) & 15];
  }
  return hex;
}

// Accepts only lowercase digits, as Hex writes them; an odd length or any other character gives
// nullopt.
std::optional<std::string> Unhex(const std::string& hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  const auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = value(hex[i]);
    const int low = value(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes += static_cast<char>(high * 16 + low);
  }
  return bytes;
}

}  // namespace

std::map<std::string, std::string> ReadSerialKeyed(FileSystem& files, const std::string& path) {
  std::map<std::string, std::string> entries;
  std::string text;
  std::string error;
  // An unreadable file gives an empty map and its error is dropped.
  if (!files.ReadFile(path, kMaxBytes, text, error)) return entries;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t blank = line.find(' ');
    if (blank == std::string::npos) continue;
    // Only the first blank splits, so values may hold blanks; a repeated serial keeps its last
    // line.
    if (const auto serial = Unhex(line.substr(0, blank))) entries[*serial] = line.substr(blank + 1);
  }
  return entries;
}

ReplaceOutcome WriteSerialKeyed(FileSystem& files, const std::string& path,
                                const std::map<std::string, std::string>& entries) {
  std::string text;
  // The map's order writes lines sorted by serial bytes.
  for (const auto& [serial, values] : entries) text += Hex(serial) + " " + values + "\n";
  return ReplaceFile(files, path, text);
}

}  // namespace caspira::cli
