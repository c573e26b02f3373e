// The daily event log files: their names, their bytes, reading them back within bounds, and
// writing them: a day's file is written whole once, when it starts, and every later line is
// appended, so that a cycle's cost does not grow with the file and an earlier line is never
// at risk.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/file_system.h"

namespace caspira {

// How much of a log file is read back: its last 8 MiB, and of those its last 100,000 lines.
// A day's log is a few hundred lines; a day of a flapping disk tens of thousands. A file far
// bigger is looked at from its end, which is the part that matters, and it is still
// appended to: its size is no reason to stop logging. The line count bounds the memory too,
// since a file of bare line ends would otherwise become a string per byte.
inline constexpr std::size_t kMaxLogReadBytes = 8u << 20;
inline constexpr std::size_t kMaxLogReadLines = 100000;

// The lines of a log file. CR LF, a lone CR and a lone LF each end a line; the end of the
// last line needs no terminator, and a terminator at the very end adds no empty line. Only
// the last `maxLines` lines are kept, and memory never holds many more than those.
std::vector<std::string> SplitLogLines(std::string_view bytes, std::size_t maxLines = kMaxLogReadLines);
// The bytes of a log file: every line followed by CR LF, the last one too.
std::string JoinLogLines(std::span<const std::string> lines);
// The last lines of the log file at `path`, read within kMaxLogReadBytes and
// kMaxLogReadLines (a line cut by that window is left out). `whole`: every line of the file
// is there. On failure `lines` is untouched and `error` says why.
bool LoadLogLines(FileSystem& files, const std::string& path, std::vector<std::string>& lines, bool& whole,
                  std::string& error);
// "yymmdd.log" for the day of `moment`.
std::string DailyLogName(DateTime moment);

class LogFileStore {
 public:
  // `directory` empty: names stand alone (a store in memory needs no directory).
  LogFileStore(FileSystem& files, std::string directory);

  const std::string& Directory() const { return directory_; }
  FileSystem& Files() const { return files_; }
  // The directory, then "yymmdd.log" for the day of `moment`.
  std::string DailyPath(DateTime moment) const;

  bool Exists(const std::string& path) const;
  // The file's last lines (LoadLogLines). On failure `lines` is untouched and `error` says why.
  bool Load(const std::string& path, std::vector<std::string>& lines, std::string& error) const;
  // Writes a new file whole. The bytes go to a temporary file beside it, made new under a
  // fresh name (never an existing file or a link), which is renamed over the old file only
  // once it is completely on the disk; a crash or a full disk in between leaves the old file
  // as it was. The directory is created when missing. On failure no temporary file is left
  // and `error` says which step failed and why.
  bool Save(const std::string& path, std::span<const std::string> lines, std::string& error) const;
  // Adds `lines` at the end of the existing file, synced before it returns. A last line torn
  // by a crash (no line end) is ended first, so the new lines never join it; a failure
  // leaves the file as it was.
  bool Append(const std::string& path, std::span<const std::string> lines, std::string& error) const;

 private:
  FileSystem& files_;
  std::string directory_;
};

}  // namespace caspira
