// caspira-cli's small state files that remember something per enclosure from one run to the
// next (the event states of `monitor --oneshot`, the progress `status` has seen): one line an
// enclosure, its serial in hex (a device's text may hold anything, a blank or a line end
// included), a blank, then the values.
#pragma once

#include <map>
#include <string>

#include "platform/file_system.h"
#include "platform/replace_file.h"

namespace caspira::cli {

// Serial to values. What cannot be read (no file, a line that is not one) is left out: the
// caller starts afresh for it.
std::map<std::string, std::string> ReadSerialKeyed(FileSystem& files, const std::string& path);
// Replaces the file whole (ReplaceFile).
ReplaceOutcome WriteSerialKeyed(FileSystem& files, const std::string& path,
                                const std::map<std::string, std::string>& entries);

}  // namespace caspira::cli
