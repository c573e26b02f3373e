// Saving a whole file over the one a user chose, so that the old file survives any failure:
// the bytes go to a new file beside it first, and only a complete copy that is on the
// storage device is renamed over it. A full disk, a failed sync or a refused rename leaves
// the old file as it was and no temporary file behind.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/file_system.h"

namespace caspira {

struct ReplaceOutcome {
  // The step that failed: the temporary file could not be made, written (and synced), or
  // renamed over the file.
  enum class Failed : std::uint8_t { Nothing, Create, Write, Rename };
  Failed failed = Failed::Nothing;
  std::string error;  // why, in the system's words

  explicit operator bool() const { return failed == Failed::Nothing; }
};

// How many temporary names are tried beside a file before giving up: enough for leftovers of
// earlier runs that crashed mid-save, or another program saving at the same moment.
inline constexpr int kReplaceFileNames = 100;

// Makes `bytes` the whole content of `path` through a temporary file `<path>.N.tmp` that is
// created new (never an existing file or a link), written, synced and renamed over `path`.
inline ReplaceOutcome ReplaceFile(FileSystem& files, const std::string& path, std::string_view bytes) {
  // Beside the file, so that the rename stays inside one file system and is one step.
  std::string temporary;
  std::string error = "File exists";
  for (int n = 1; n <= kReplaceFileNames && temporary.empty(); ++n) {
    const std::string candidate = path + "." + std::to_string(n) + ".tmp";
    if (files.Exists(candidate)) continue;
    if (files.CreateNewFile(candidate, error)) {
      temporary = candidate;
    } else if (!files.Exists(candidate)) {
      // Not a name taken meanwhile: the directory refuses new files.
      return {ReplaceOutcome::Failed::Create, error};
    }
  }
  if (temporary.empty()) return {ReplaceOutcome::Failed::Create, error};

  if (!files.WriteFile(temporary, bytes, error)) {
    files.Remove(temporary);
    return {ReplaceOutcome::Failed::Write, error};
  }
  if (!files.Rename(temporary, path, error)) {
    files.Remove(temporary);
    return {ReplaceOutcome::Failed::Rename, error};
  }
  return {};
}

}  // namespace caspira
