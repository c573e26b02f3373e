/*
 * Turns the arguments after the program name into a ProgramCommandLine, one option at a time, for
 * either the real or the simulated program. An option that takes a value consumes the next
 * argument. A numeric value is first checked for a named fault, then parsed and checked against
 * its range. The first bad argument stops the parse with a message in `error`. The rule that links
 * two options is checked after the loop, so options may come in any order.
 */
#include "application/command_line.h"

#include <charconv>
#include <cmath>

#include "platform/number_text.h"

namespace caspira {
namespace {

// Accepts only text that from_chars reads to its very end as a finite double: "2.5x" stops early
// and "1e400" is out of range, so both give nothing, as does an empty string.
std::optional<double> ParseNumber(const std::string& text) {
  double value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || !std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace

std::optional<ProgramCommandLine> ParseProgramCommandLine(ProgramKind kind,
                                                          const std::vector<std::string>& args,
                                                          std::string& error) {
  const bool simulated = kind == ProgramKind::Simulated;
  ProgramCommandLine line;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Hands out the argument after the option and moves `i` past it, so the loop never reads a
    // value as an option; with none left it writes "<option> needs <what>" and gives null, as for
    // a trailing "--run-for".
    const auto value = [&](const char* what) -> const std::string* {
      if (i + 1 >= args.size()) {
        error = arg + " needs " + what;
        return nullptr;
      }
      return &args[++i];
    };
    // NaN, an infinity or a negative number is named as such before the range is checked.
    const auto faulty = [&](const std::string& text) {
      error = NumberFault(text, false);
      if (!error.empty()) error = arg + " " + error;
      return !error.empty();
    };
    // Without `simulated` this test fails and --speed falls to the unknown-option branch below.
    if (arg == "--speed" && simulated) {
      const std::string* text = value("a number from 0.1 to 1000");
      if (text == nullptr || faulty(*text)) return std::nullopt;
      const auto number = ParseNumber(*text);
      if (!number || *number < kMinSpeed || *number > kMaxSpeed) {
        error = "--speed needs a number from 0.1 to 1000, not \"" + *text + "\"";
        return std::nullopt;
      }
      line.speed = *number;
    } else if (arg == "--run-for") {
      const std::string* text = value("a number of seconds above 0, at most 86400");
      if (text == nullptr || faulty(*text)) return std::nullopt;
      const auto number = ParseNumber(*text);
      if (!number || *number <= 0 || *number > kMaxRunForSeconds) {
        error = "--run-for needs a number of seconds above 0, at most 86400, not \"" + *text + "\"";
        return std::nullopt;
      }
      line.runForSeconds = *number;
    } else if (arg == "--page") {
      const std::string* text = value("a device number");
      if (text == nullptr) return std::nullopt;
      if (*text != "1" && *text != "2" && *text != "3" && *text != "4") {
        error = "--page needs a device number from 1 to 4, not \"" + *text + "\"";
        return std::nullopt;
      }
      // The text is one of "1" to "4", so its single digit less '0' gives 1 to 4.
      line.page = (*text)[0] - '0';
    } else if (arg == "--start") {
      line.pressStart = true;
    } else if (arg == "--print-log") {
      line.printLog = true;
    } else if (arg == "--version") {
      line.showVersion = true;
    } else if (arg == "--help" || arg == "-h") {
      line.showHelp = true;
    } else if (arg == "--screenshot" || arg == "--dump") {
      const std::string* path = value("a file name");
      if (path == nullptr) return std::nullopt;
      (arg == "--screenshot" ? line.screenshotPath : line.dumpPath) = *path;
    } else if (arg == "--log-dir") {
      const std::string* dir = value("a directory");
      if (dir == nullptr) return std::nullopt;
      if (dir->empty()) {
        error = "--log-dir needs a directory";
        return std::nullopt;
      }
      line.logDirectory = *dir;
    } else if (arg.rfind("--", 0) == 0 || (simulated && !arg.empty() && arg[0] == '-')) {
      error = "unknown option " + arg;
      return std::nullopt;
    } else if (!simulated) {
      // Qt's own options (-platform offscreen, -style fusion) and their values.
      line.toolkitArgs.push_back(arg);
    } else if (line.scenarioPath.empty()) {
      line.scenarioPath = arg;
    } else {
      error = "only one scenario file can be given";
      return std::nullopt;
    }
  }
  // The log is printed as the program quits; a screenshot or a dump can also be asked for
  // with SIGUSR1 while it runs.
  if (line.printLog && !line.runForSeconds) {
    error = "--print-log needs --run-for";
    return std::nullopt;
  }
  return line;
}

}  // namespace caspira
