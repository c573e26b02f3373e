// Whole files, read and written through one small interface. The event log goes through
// it, so a program without a log directory can keep the log in memory (MemoryFileSystem)
// and a test can make any single step fail: the write, the rename, the read.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace caspira {

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // True when anything exists at `path`.
  virtual bool Exists(const std::string& path) = 0;
  // The whole content of the regular file at `path`, refused when it is longer than
  // `maxBytes`. On failure `error` says why.
  virtual bool ReadFile(const std::string& path, std::size_t maxBytes, std::string& bytes,
                        std::string& error) = 0;
  // The last `maxBytes` bytes of the regular file at `path` (all of it when shorter), and
  // whether that is the whole file: a file of any size can be looked at without holding it
  // all. On failure `error` says why.
  virtual bool ReadTail(const std::string& path, std::size_t maxBytes, std::string& bytes, bool& whole,
                        std::string& error) {
    std::string all;
    if (!ReadFile(path, std::numeric_limits<std::size_t>::max(), all, error)) return false;
    whole = all.size() <= maxBytes;
    bytes = whole ? std::move(all) : all.substr(all.size() - maxBytes);
    return true;
  }
  // Creates the directory and any missing parent; an existing directory is success.
  virtual bool CreateDirectories(const std::string& path, std::string& error) = 0;
  // Creates `path` as a new, empty file, refused when anything is there already (a link
  // included, never followed): a temporary name can then never take over a file of the
  // user's. A file system that cannot promise that says so.
  virtual bool CreateNewFile(const std::string& path, std::string& error) {
    static_cast<void>(path);
    error = "Operation not supported";
    return false;
  }
  // Makes `bytes` the whole content of `path` (created or truncated) and returns true only
  // once they are on the storage device, so that a later rename cannot publish a file whose
  // data is still in flight.
  virtual bool WriteFile(const std::string& path, std::string_view bytes, std::string& error) = 0;
  // Adds `bytes` at the end of the regular file at `path`, which must exist (it is never
  // created, nor written through a link), and returns true only once they are on the storage
  // device. A write that fails part-way (a full disk) is cut off again, so the file keeps
  // its old bytes and none of the new: what was there before is never at risk. A file
  // system without an append of its own reads the file and writes it whole.
  virtual bool AppendFile(const std::string& path, std::string_view bytes, std::string& error) {
    std::string content;
    if (!ReadFile(path, std::numeric_limits<std::size_t>::max(), content, error)) return false;
    return WriteFile(path, content.append(bytes), error);
  }
  // Renames `from` over `to` in one step: a reader sees the old file or the new one, never
  // a mixture, whatever happens to the program in between.
  virtual bool Rename(const std::string& from, const std::string& to, std::string& error) = 0;
  // Removes the file if it is there.
  virtual void Remove(const std::string& path) = 0;
  // The names (not paths) of the regular files directly in `directory`, sorted. A file
  // system that cannot list says so.
  virtual bool ListFiles(const std::string& directory, std::vector<std::string>& names, std::string& error) {
    static_cast<void>(directory);
    names.clear();
    error = "Operation not supported";
    return false;
  }
};

}  // namespace caspira
