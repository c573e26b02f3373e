// Where caspira-cli monitor sends each event besides the daily log: the systemd journal,
// with structured fields, or (in tests) a sink that keeps what it was given.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace caspira::cli {

struct JournalEntry {
  int priority = 6;     // syslog priority: 3 error, 4 warning, 5 notice, 6 info
  std::string message;  // UTF-8
  // Structured fields (CASPIRA_DEVICE, CASPIRA_EVENT, ...), values in UTF-8.
  std::vector<std::pair<std::string, std::string>> fields;
};

class JournalSink {
 public:
  virtual ~JournalSink() = default;
  virtual void Send(const JournalEntry& entry) = 0;
};

// sd_journal_send: the entry with MESSAGE, PRIORITY and SYSLOG_IDENTIFIER=caspira-cli. A
// machine without a journal takes nothing, silently: the daily log still has every line.
class SystemdJournal final : public JournalSink {
 public:
  void Send(const JournalEntry& entry) override;
};

}  // namespace caspira::cli
