// A file system that reads through another and refuses every change with one reason. The
// window keeps its event log through it while another program (caspira-cli monitor) holds
// the log directory: it still reads the day's file and the older ones, and its own lines
// stay in memory, said once in the status bar, instead of being written over the other's.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/file_system.h"

namespace caspira {

class ReadOnlyFileSystem final : public FileSystem {
 public:
  ReadOnlyFileSystem(FileSystem& files, std::string reason) : files_(files), reason_(std::move(reason)) {}

  bool Exists(const std::string& path) override { return files_.Exists(path); }
  bool ReadFile(const std::string& path, std::size_t maxBytes, std::string& bytes,
                std::string& error) override {
    return files_.ReadFile(path, maxBytes, bytes, error);
  }
  bool ReadTail(const std::string& path, std::size_t maxBytes, std::string& bytes, bool& whole,
                std::string& error) override {
    return files_.ReadTail(path, maxBytes, bytes, whole, error);
  }
  // The directory is there already (the other program's); only making one is refused.
  bool CreateDirectories(const std::string& path, std::string& error) override {
    return files_.Exists(path) || Refuse(error);
  }
  bool CreateNewFile(const std::string&, std::string& error) override { return Refuse(error); }
  bool WriteFile(const std::string&, std::string_view, std::string& error) override { return Refuse(error); }
  bool AppendFile(const std::string&, std::string_view, std::string& error) override { return Refuse(error); }
  bool Rename(const std::string&, const std::string&, std::string& error) override { return Refuse(error); }
  void Remove(const std::string&) override {}
  bool ListFiles(const std::string& directory, std::vector<std::string>& names, std::string& error) override {
    return files_.ListFiles(directory, names, error);
  }

 private:
  bool Refuse(std::string& error) const {
    error = reason_;
    return false;
  }

  FileSystem& files_;
  std::string reason_;
};

}  // namespace caspira
