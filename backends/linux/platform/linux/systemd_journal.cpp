#include "platform/linux/systemd_journal.h"

#include <sys/uio.h>
#include <systemd/sd-journal.h>

#include <vector>

namespace caspira {

void SystemdJournal::Send(const JournalEntry& entry) {
  std::vector<std::string> items;
  items.reserve(entry.fields.size() + 3);
  items.push_back("MESSAGE=" + entry.message);
  items.push_back("PRIORITY=" + std::to_string(entry.priority));
  items.push_back("SYSLOG_IDENTIFIER=" + identifier_);
  for (const auto& [name, value] : entry.fields) items.push_back(name + "=" + value);
  std::vector<iovec> vector;
  vector.reserve(items.size());
  for (std::string& item : items) vector.push_back(iovec{item.data(), item.size()});
  static_cast<void>(sd_journal_sendv(vector.data(), static_cast<int>(vector.size())));
}

}  // namespace caspira
