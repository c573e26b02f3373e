// The host's own file system, for the event log and the program's state files.
#pragma once

#include <string>
#include <vector>

#include "platform/file_system.h"

namespace caspira {

class LocalFileSystem final : public FileSystem {
 public:
  bool Exists(const std::string& path) override;
  bool ReadFile(const std::string& path, std::size_t maxBytes, std::string& bytes,
                std::string& error) override;
  bool ReadTail(const std::string& path, std::size_t maxBytes, std::string& bytes, bool& whole,
                std::string& error) override;
  bool CreateDirectories(const std::string& path, std::string& error) override;
  bool CreateNewFile(const std::string& path, std::string& error) override;
  bool WriteFile(const std::string& path, std::string_view bytes, std::string& error) override;
  bool AppendFile(const std::string& path, std::string_view bytes, std::string& error) override;
  bool Rename(const std::string& from, const std::string& to, std::string& error) override;
  void Remove(const std::string& path) override;
  bool ListFiles(const std::string& directory, std::vector<std::string>& names, std::string& error) override;
};

}  // namespace caspira
