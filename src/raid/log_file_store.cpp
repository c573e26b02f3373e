/*
 * Turns log bytes into lines and back, and reads and writes daily log files through a FileSystem.
 * LastLines splits on CR LF, a lone CR or a lone LF and keeps only the newest lines; both
 * SplitLogLines and LoadLogLines rest on it. LoadLogLines reads a bounded tail of the file and
 * cuts off the partial first line first. LogFileStore builds the daily paths, writes a new file
 * whole through ReplaceFile, and appends later lines after ending a torn last line.
 */
#include "raid/log_file_store.h"

#include <cstddef>
#include <utility>

#include "platform/replace_file.h"

namespace caspira {

namespace {

// SplitLogLines, and whether lines before the kept ones were dropped.
std::vector<std::string> LastLines(std::string_view bytes, std::size_t maxLines, bool& dropped) {
  std::vector<std::string> lines;
  dropped = false;
  // A maxLines of zero keeps nothing, but still marks every line as dropped.
  const auto add = [&](std::string_view line) {
    if (maxLines == 0) {
      dropped = true;
      return;
    }
    // Dropping the oldest in halves keeps the cost linear and the memory within twice the
    // lines kept.
    if (lines.size() == 2 * maxLines) {
      // With maxLines 3, the seventh line finds six held: the oldest three go and it becomes the
      // fourth.
      lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(maxLines));
      dropped = true;
    }
    lines.emplace_back(line);
  };
  std::size_t start = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c != '\r' && c != '\n') continue;
    add(bytes.substr(start, i - start));
    // A CR followed by LF is one terminator, so "a\r\nb" gives "a" and "b", with no empty line
    // between them.
    if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
    start = i + 1;
  }
  // The last line needs no terminator to count.
  if (start < bytes.size()) add(bytes.substr(start));
  // Trims what the halving left over: in the example above, four lines become the last three.
  if (lines.size() > maxLines) {
    lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(maxLines));
    dropped = true;
  }
  return lines;
}

}  // namespace

std::vector<std::string> SplitLogLines(std::string_view bytes, std::size_t maxLines) {
  bool dropped = false;
  return LastLines(bytes, maxLines, dropped);
}

std::string JoinLogLines(std::span<const std::string> lines) {
  std::size_t size = 0;
  for (const std::string& line : lines) size += line.size() + 2;
  std::string bytes;
  bytes.reserve(size);
  for (const std::string& line : lines) {
    bytes += line;
    bytes += "\r\n";
  }
  return bytes;
}

bool LoadLogLines(FileSystem& files, const std::string& path, std::vector<std::string>& lines, bool& whole,
                  std::string& error) {
  std::string bytes;
  if (!files.ReadTail(path, kMaxLogReadBytes, bytes, whole, error)) return false;
  std::string_view text = bytes;
  if (!whole) {
    // The window starts inside a line: what is kept begins after the first line end.
    std::size_t end = text.find_first_of("\r\n");
    // No line end inside the window means all of it belongs to one cut line, so nothing is kept.
    if (end == std::string_view::npos) {
      text = {};
    } else {
      if (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ++end;
      text.remove_prefix(end + 1);
    }
  }
  bool dropped = false;
  lines = LastLines(text, kMaxLogReadLines, dropped);
  // The caller hears "whole" only if the read covered the entire file and the line cap dropped
  // nothing.
  whole = whole && !dropped;
  return true;
}

std::string DailyLogName(DateTime moment) {
  return FormatYymmdd(moment) + ".log";
}

LogFileStore::LogFileStore(FileSystem& files, std::string directory)
    : files_(files), directory_(std::move(directory)) {}

std::string LogFileStore::DailyPath(DateTime moment) const {
  if (directory_.empty()) return DailyLogName(moment);
  // "logs" and "logs/" both give "logs/" followed by the daily name.
  return directory_ + (directory_.back() == '/' ? "" : "/") + DailyLogName(moment);
}

bool LogFileStore::Exists(const std::string& path) const {
  return files_.Exists(path);
}

bool LogFileStore::Load(const std::string& path, std::vector<std::string>& lines, std::string& error) const {
  bool whole = true;
  return LoadLogLines(files_, path, lines, whole, error);
}

bool LogFileStore::Save(const std::string& path, std::span<const std::string> lines,
                        std::string& error) const {
  std::string reason;
  if (!directory_.empty() && !files_.CreateDirectories(directory_, reason)) {
    error = "cannot create the directory: " + reason;
    return false;
  }
  const ReplaceOutcome saved = ReplaceFile(files_, path, JoinLogLines(lines));
  // Each failed step sets its own prefix; the reason from ReplaceFile is added after it.
  switch (saved.failed) {
    case ReplaceOutcome::Failed::Nothing: return true;
    case ReplaceOutcome::Failed::Create: error = "cannot create a temporary file beside it: "; break;
    case ReplaceOutcome::Failed::Write: error = "cannot write a temporary file beside it: "; break;
    case ReplaceOutcome::Failed::Rename: error = "cannot replace the file: "; break;
  }
  error += saved.error;
  return false;
}

bool LogFileStore::Append(const std::string& path, std::span<const std::string> lines,
                          std::string& error) const {
  std::string tail;
  bool whole = true;
  // The last two bytes show how the file ends; if they cannot be read, nothing is appended.
  if (!files_.ReadTail(path, 2, tail, whole, error)) return false;
  // A crash in the middle of an append can leave a line without its end (or with only the
  // CR of it); the reader takes that fragment for a line, and so does the next append.
  std::string bytes;
  // A tail of "x\r" gets only "\n", which completes the CR LF; "xy" gets "\r\n"; an empty tail or
  // one ending in LF gets nothing.
  if (!tail.empty() && tail.back() != '\n') bytes = tail.back() == '\r' ? "\n" : "\r\n";
  bytes += JoinLogLines(lines);
  return files_.AppendFile(path, bytes, error);
}

}  // namespace caspira
