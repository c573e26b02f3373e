// What the program keeps of firmware writes in its state directory:
//
// - a copy of an enclosure's flash, read before it is written (the last few per enclosure),
//   from which the enclosure can be given back what it had: writing a copy back is an
//   ordinary upgrade;
// - the history of every write attempt, whichever front end made it, kept as one JSON object
//   per line and also sent to the journal.
//
// Texts that come from a device (serial, model, revision) are kept as UTF-8 and never used
// in a file name as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "device/result.h"
#include "platform/clock.h"
#include "platform/file_system.h"
#include "platform/journal.h"

namespace caspira {

struct FlashHistoryEntry {
  std::string time;            // local time, "2026-12-13 11:40:02"
  std::string device;          // as the user named it: "sdb", "Device2"
  std::string serial;          // the controller's, UTF-8
  std::string model;           // UTF-8
  std::string firmwareBefore;  // the revision the enclosure reported before the write
  std::string imageSha256;
  std::uint64_t imageSize = 0;
  std::string method;  // "full", "changed-sectors" or "direct"
  bool recover = false;
  std::uint32_t erasedSectors = 0;
  std::uint32_t programmedSectors = 0;
  bool bootAreaWritten = false;
  std::string outcome;  // "done", or the failure's kind ("flash-failed", ...)
  std::string status;   // the last words the user was shown
  double seconds = 0;
  std::string backup;  // the copy kept before writing, if one was

  friend bool operator==(const FlashHistoryEntry&, const FlashHistoryEntry&) = default;
};

// One entry as the history file holds it, and as caspira-cli history --json shows it.
nlohmann::ordered_json FlashHistoryJson(const FlashHistoryEntry& entry);

class FlashRecords {
 public:
  static constexpr std::size_t kBackupsPerEnclosure = 3;
  static constexpr std::size_t kHistoryEntries = 1000;

  FlashRecords(FileSystem& files, std::string directory, Clock& clock, JournalSink* journal = nullptr);

  // Keeps `flash` as the newest copy of the enclosure with `serial` (revision `revision`),
  // dropping its oldest beyond kBackupsPerEnclosure. The copy's path, or why it could not be
  // kept (then nothing was left half written).
  Result<std::string> KeepBackup(const std::string& serial, const std::string& revision,
                                 std::span<const std::uint8_t> flash);
  // The copies of the enclosure with `serial`, oldest first (full paths).
  std::vector<std::string> Backups(const std::string& serial) const;

  // Adds an attempt to the history (the oldest dropped beyond kHistoryEntries) and sends it to
  // the journal. Fails when the file could not be written; the journal has it anyway.
  Status Record(const FlashHistoryEntry& entry);
  // Every attempt kept, oldest first. `unreadable` counts lines that could not be read.
  std::vector<FlashHistoryEntry> History(std::size_t& unreadable) const;

  // "2026-12-13 11:40:02": now, as history entries and backup names take it.
  std::string Now() const;

  const std::string& Directory() const { return directory_; }
  std::string HistoryPath() const { return directory_ + "/firmware-history.jsonl"; }
  std::string BackupDirectory() const { return directory_ + "/flash-backups"; }

 private:
  // Writes `bytes` over `path` through a new temporary file beside it.
  bool Replace(const std::string& path, std::string_view bytes, std::string& error) const;

  FileSystem& files_;
  std::string directory_;
  Clock& clock_;
  JournalSink* journal_;
};

// A device's text made safe for a file name: letters, digits, '.', '-' kept, the rest '_',
// at most 40 characters, never empty.
std::string FileNamePart(const std::string& text);

}  // namespace caspira
