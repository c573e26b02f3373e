// Files kept in memory: the event log of a program run without a log directory, and the
// file system of tests that need no real one.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/file_system.h"

namespace caspira {

// Paths are whole-string keys, so there are no directories. CreateDirectories always succeeds and
// every file is stored flat in the map.
class MemoryFileSystem final : public FileSystem {
 public:
  bool Exists(const std::string& path) override { return files.contains(path); }
  bool ReadFile(const std::string& path, std::size_t maxBytes, std::string& bytes,
                std::string& error) override {
    const auto it = files.find(path);
    if (it == files.end()) {
      error = "No such file or directory";
      return false;
    }
    // A file of exactly maxBytes is still read; only a larger one is refused.
    if (it->second.size() > maxBytes) {
      error = "File too large";
      return false;
    }
    bytes = it->second;
    return true;
  }
  bool CreateDirectories(const std::string&, std::string&) override { return true; }
  bool CreateNewFile(const std::string& path, std::string& error) override {
    if (files.contains(path)) {
      error = "File exists";
      return false;
    }
    // Indexing the map creates an empty file.
    files[path];
    return true;
  }
  bool WriteFile(const std::string& path, std::string_view bytes, std::string&) override {
    files[path] = std::string(bytes);
    return true;
  }
  bool AppendFile(const std::string& path, std::string_view bytes, std::string& error) override {
    const auto it = files.find(path);
    if (it == files.end()) {
      error = "No such file or directory";
      return false;
    }
    it->second.append(bytes);
    return true;
  }
  // An existing file at `to` is replaced. When from equals to, the content is moved out, erased
  // and put back, so nothing is lost.
  bool Rename(const std::string& from, const std::string& to, std::string& error) override {
    const auto it = files.find(from);
    if (it == files.end()) {
      error = "No such file or directory";
      return false;
    }
    std::string content = std::move(it->second);
    files.erase(it);
    files[to] = std::move(content);
    return true;
  }
  // Removing an absent path does nothing.
  void Remove(const std::string& path) override { files.erase(path); }
  bool ListFiles(const std::string& directory, std::vector<std::string>& names, std::string&) override {
    names.clear();
    const std::string prefix = directory + "/";
    for (const auto& [path, content] : files)
      if (path.starts_with(prefix) && path.find('/', prefix.size()) == std::string::npos)
        names.push_back(path.substr(prefix.size()));
    return true;
  }

  // Path to content; tests look at it and preset it.
  std::map<std::string, std::string> files;
};

}  // namespace caspira
