/*
 * Sends one entry to the systemd journal as a list of KEY=value items and returns an empty string
 * when it went out, or a reason it may not have arrived: the error libsystemd reported, or a
 * missing journal socket.
 */
#include "platform/linux/systemd_journal.h"

#include <sys/uio.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace caspira {
namespace {

// Where journald listens; libsystemd sends there.
constexpr const char* kJournalSocket = "/run/systemd/journal/socket";

}  // namespace

std::string SystemdJournal::Send(const JournalEntry& entry) {
  std::vector<std::string> items;
  items.reserve(entry.fields.size() + 3);
  items.push_back("MESSAGE=" + entry.message);
  items.push_back("PRIORITY=" + std::to_string(entry.priority));
  items.push_back("SYSLOG_IDENTIFIER=" + identifier_);
  for (const auto& [name, value] : entry.fields) items.push_back(name + "=" + value);
  std::vector<iovec> vector;
  vector.reserve(items.size());
  // Each iovec points into the buffer of a string in items, so items must stay alive and unchanged
  // until sd_journal_sendv returns; all items are pushed before any pointer is taken.
  for (std::string& item : items) vector.push_back(iovec{item.data(), item.size()});
  const int result = sd_journal_sendv(vector.data(), static_cast<int>(vector.size()));
  // sd_journal_sendv reports failure as a negative errno value.
  if (result < 0) return std::strerror(-result);
  // Checked only after a send that reported success, since libsystemd drops the entry and still
  // succeeds when no journald listens.
  if (access(kJournalSocket, F_OK) != 0)
    return std::string("no journal is running: ") + kJournalSocket + " is missing";
  return {};
}

}  // namespace caspira
