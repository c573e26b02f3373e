#include "platform/linux/systemd_journal.h"

#include <sys/uio.h>
#include <systemd/sd-journal.h>

#include <cstring>
#include <vector>

namespace caspira {

std::string SystemdJournal::Send(const JournalEntry& entry) {
  std::vector<std::string> items;
  items.reserve(entry.fields.size() + 3);
  items.push_back("MESSAGE=" + entry.message);
  items.push_back("PRIORITY=" + std::to_string(entry.priority));
  items.push_back("SYSLOG_IDENTIFIER=" + identifier_);
  for (const auto& [name, value] : entry.fields) items.push_back(name + "=" + value);
  std::vector<iovec> vector;
  vector.reserve(items.size());
  for (std::string& item : items) vector.push_back(iovec{item.data(), item.size()});
  const int result = sd_journal_sendv(vector.data(), static_cast<int>(vector.size()));
  return result < 0 ? std::strerror(-result) : std::string();
}

}  // namespace caspira
