/*
 * Keeps two records of firmware writes: copies of the flash for each serial in a backup directory,
 * pruned to the newest kBackupsPerEnclosure, and a history file with one JSON object per line.
 * Record first sends the entry to the journal when one is set. It then appends the entry's line
 * until the file reaches twice kHistoryEntries lines, and at that point rewrites it with the
 * newest kHistoryEntries. History reads back only those newest entries. File names are built
 * through FileNamePart and Compact, so the backup names of one serial sort by time.
 */
#include "application/flash_records.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/replace_file.h"

namespace caspira {
namespace {

using nlohmann::ordered_json;

// The history file is read whole; a larger one is not ours to trust.
constexpr std::size_t kMaxHistoryBytes = 4 * 1024 * 1024;

}  // namespace

ordered_json FlashHistoryJson(const FlashHistoryEntry& e) {
  // ordered_json keeps the keys in this order, so every written line lists its fields the same
  // way.
  return ordered_json{{"time", e.time},
                      {"device", e.device},
                      {"serial", e.serial},
                      {"model", e.model},
                      {"firmware_before", e.firmwareBefore},
                      {"image_sha256", e.imageSha256},
                      {"image_size", e.imageSize},
                      {"method", e.method},
                      {"recover", e.recover},
                      {"erased_sectors", e.erasedSectors},
                      {"programmed_sectors", e.programmedSectors},
                      {"boot_area_written", e.bootAreaWritten},
                      {"outcome", e.outcome},
                      {"status", e.status},
                      {"seconds", e.seconds},
                      {"backup", e.backup}};
}

namespace {

std::optional<FlashHistoryEntry> FromJson(const std::string& line) {
  // Parsing without exceptions gives a discarded value for bad text, and that value is not an
  // object.
  const ordered_json j = ordered_json::parse(line, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  try {
    FlashHistoryEntry e;
    // time, method and outcome are required: at() throws when one is missing, and value() throws
    // when a field has the wrong type; both are caught below as an unreadable line.
    e.time = j.at("time").get<std::string>();
    e.device = j.value("device", "");
    e.serial = j.value("serial", "");
    e.model = j.value("model", "");
    e.firmwareBefore = j.value("firmware_before", "");
    e.imageSha256 = j.value("image_sha256", "");
    e.imageSize = j.value("image_size", std::uint64_t{0});
    e.method = j.at("method").get<std::string>();
    e.recover = j.value("recover", false);
    e.erasedSectors = j.value("erased_sectors", std::uint32_t{0});
    e.programmedSectors = j.value("programmed_sectors", std::uint32_t{0});
    e.bootAreaWritten = j.value("boot_area_written", false);
    e.outcome = j.at("outcome").get<std::string>();
    e.status = j.value("status", "");
    e.seconds = j.value("seconds", 0.0);
    e.backup = j.value("backup", "");
    return e;
  } catch (const ordered_json::exception&) {
    return std::nullopt;
  }
}

std::string Compact(const std::string& time) {
  // "2026-12-13 11:40:02" -> "20261213-114002": sorts as the time does.
  std::string out;
  for (const char c : time) {
    if (c >= '0' && c <= '9') out += c;
    if (c == ' ') out += '-';
  }
  return out;
}

}  // namespace

std::string FileNamePart(const std::string& text) {
  std::string out;
  for (const char c : text) {
    // At most 40 characters are taken, counted before trimming and before the 'x' that a leading
    // dot adds.
    if (out.size() == 40) break;
    const bool keep =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    out += keep ? c : '_';
  }
  // Trailing blanks of a fixed-width field say nothing.
  while (!out.empty() && out.back() == '_') out.pop_back();
  // ".", ".." and names that start with a dot are never made.
  if (out.empty() || out.front() == '.') out.insert(out.begin(), 'x');
  // "AB 12/3  " becomes "AB_12_3__" and then "AB_12_3"; an empty or all-blank text gives "x", and
  // ".." gives "x..".
  return out;
}

FlashRecords::FlashRecords(FileSystem& files, std::string directory, Clock& clock, JournalSink* journal)
    : files_(files), directory_(std::move(directory)), clock_(clock), journal_(journal) {}

std::string FlashRecords::Now() const {
  // Formats the clock's time as "YYYY-MM-DD HH:MM:SS", the form that Compact expects.
  const CivilTime t = DecodeDateTime(clock_.Now());
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  return text;
}

bool FlashRecords::Replace(const std::string& path, std::string_view bytes, std::string& error) const {
  const ReplaceOutcome replaced = ReplaceFile(files_, path, bytes);
  // error takes the outcome's text whether or not the replace succeeded.
  error = replaced.error;
  return static_cast<bool>(replaced);
}

std::vector<std::string> FlashRecords::Backups(const std::string& serial) const {
  std::vector<std::string> names;
  std::string error;
  std::vector<std::string> found;
  // If the directory cannot be listed, the list comes back empty and the listing error is dropped.
  if (!files_.ListFiles(BackupDirectory(), names, error)) return found;
  // The "_" after the serial keeps the serial "AB" from matching the copies of "ABC".
  const std::string prefix = FileNamePart(serial) + "_";
  for (const std::string& name : names)
    if (name.starts_with(prefix) && name.ends_with(".bin")) found.push_back(BackupDirectory() + "/" + name);
  // The name holds the time after the serial: sorted by name is oldest first.
  std::sort(found.begin(), found.end());
  return found;
}

Result<std::string> FlashRecords::KeepBackup(const std::string& serial, const std::string& revision,
                                             std::span<const std::uint8_t> flash) {
  std::string error;
  // The directory is made first; a failure here is BackupFailed, which the upgrade's keepBackup
  // hands back as its status.
  if (!files_.CreateDirectories(BackupDirectory(), error))
    return Error{ErrorKind::BackupFailed,
                 "the flash copy could not be kept in " + BackupDirectory() + ": " + error,
                 {},
                 std::nullopt};
  std::string path = BackupDirectory() + "/" + FileNamePart(serial) + "_" + Compact(Now()) + "_" +
                     FileNamePart(revision) + ".bin";
  // Two copies within one second (a retry at once) must not replace each other.
  for (int n = 2; files_.Exists(path); ++n)
    path = BackupDirectory() + "/" + FileNamePart(serial) + "_" + Compact(Now()) + "-" + std::to_string(n) +
           "_" + FileNamePart(revision) + ".bin";
  // The flash bytes are viewed as characters, without a copy, for the file write.
  const std::string_view bytes(reinterpret_cast<const char*>(flash.data()), flash.size());
  if (!Replace(path, bytes, error))
    return Error{ErrorKind::BackupFailed,
                 "the flash copy could not be written to " + path + ": " + error,
                 {},
                 std::nullopt};
  // Once the new copy is written, the oldest copies of this serial are removed until
  // kBackupsPerEnclosure remain.
  std::vector<std::string> kept = Backups(serial);
  while (kept.size() > kBackupsPerEnclosure) {
    files_.Remove(kept.front());
    kept.erase(kept.begin());
  }
  return path;
}

std::vector<FlashHistoryEntry> FlashRecords::History(std::size_t& unreadable) const {
  // Zeroed first, so a missing or unreadable file reports no unreadable lines and only an empty
  // list.
  unreadable = 0;
  std::vector<FlashHistoryEntry> entries;
  std::string content;
  std::string error;
  if (!files_.ReadFile(HistoryPath(), kMaxHistoryBytes, content, error)) return entries;
  std::istringstream in(content);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(std::move(line));
  // The newest kHistoryEntries: the file may hold up to twice as many (Record).
  if (lines.size() > kHistoryEntries)
    lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(kHistoryEntries));
  for (const std::string& line : lines) {
    // Lines that fail FromJson are counted and skipped, so one bad line does not hide the rest.
    if (std::optional<FlashHistoryEntry> entry = FromJson(line)) {
      entries.push_back(std::move(*entry));
    } else {
      ++unreadable;
    }
  }
  return entries;
}

Status FlashRecords::Record(const FlashHistoryEntry& entry) {
  if (journal_ != nullptr) {
    JournalEntry j;
    j.priority = entry.outcome == "done" ? 5 : 3;
    j.message = "Firmware write to " + entry.device + " (serial " + entry.serial + ", " + entry.method +
                "): " + entry.outcome + ", " + std::to_string(entry.erasedSectors) + " sectors erased, " +
                std::to_string(entry.programmedSectors) + " programmed";
    j.fields = {{"CASPIRA_EVENT", "firmware-write"},
                {"CASPIRA_DEVICE", entry.device},
                {"CASPIRA_SERIAL", entry.serial},
                {"CASPIRA_FIRMWARE_BEFORE", entry.firmwareBefore},
                {"CASPIRA_IMAGE_SHA256", entry.imageSha256},
                {"CASPIRA_METHOD", entry.method},
                {"CASPIRA_OUTCOME", entry.outcome},
                {"CASPIRA_ERASED_SECTORS", std::to_string(entry.erasedSectors)},
                {"CASPIRA_PROGRAMMED_SECTORS", std::to_string(entry.programmedSectors)}};
    // The journal gets the entry before the file is touched, so it is sent even when the history
    // write then fails.
    journal_->Send(j);
  }

  std::string error;
  if (!files_.CreateDirectories(directory_, error))
    return Error{ErrorKind::Os, "the firmware history could not be written: " + error, {}, std::nullopt};
  // The lines kept are kept as they are, also those this version cannot read; a file that
  // exists but cannot be read is not written over.
  std::string old;
  // A missing file is not an error: old stays empty, and the write below starts the file with this
  // one line.
  if (files_.Exists(HistoryPath()) && !files_.ReadFile(HistoryPath(), kMaxHistoryBytes, old, error))
    return Error{ErrorKind::Os,
                 "the firmware history " + HistoryPath() + " could not be read: " + error,
                 {},
                 std::nullopt};
  std::vector<std::string> lines;
  std::istringstream in(old);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(std::move(line));
  // One line with no indentation; invalid UTF-8 in a field is replaced rather than thrown on.
  const std::string added =
      FlashHistoryJson(entry).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  // An entry is appended: two upgrades of two enclosures that end at the same moment (two
  // caspira-cli runs) each add their line, where writing the file whole from what each had
  // read would keep only one. The file is written whole, trimmed to the newest entries, only
  // once it holds twice as many as are kept; History reads the newest alone.
  if (!old.empty() && lines.size() < 2 * kHistoryEntries) {
    // A newline goes first when the file's last line lacks one, so the new entry never joins that
    // line.
    const std::string bytes = (old.back() == '\n' ? "" : "\n") + added + "\n";
    if (files_.AppendFile(HistoryPath(), bytes, error)) return {};
    return Error{ErrorKind::Os,
                 "the firmware history could not be written to " + HistoryPath() + ": " + error,
                 {},
                 std::nullopt};
  }
  lines.push_back(added);
  // With N entries kept, appends grow the file to 2N lines; the next Record reads those 2N, adds
  // one and writes back only the newest N.
  if (lines.size() > kHistoryEntries)
    lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(kHistoryEntries));
  std::string content;
  for (const std::string& line : lines) content += line + "\n";
  // The trimmed file is written whole through ReplaceFile, unlike the append above.
  if (!Replace(HistoryPath(), content, error))
    return Error{ErrorKind::Os,
                 "the firmware history could not be written to " + HistoryPath() + ": " + error,
                 {},
                 std::nullopt};
  return {};
}

}  // namespace caspira
