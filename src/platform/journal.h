// Where the programs send what the system's log should keep besides their own files (events
// of the monitor, each firmware write): the systemd journal, with structured fields, or (in
// tests) a sink that keeps what it was given.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace caspira {

struct JournalEntry {
  int priority = 6;     // syslog priority: 3 error, 4 warning, 5 notice, 6 info
  std::string message;  // UTF-8
  // Structured fields (CASPIRA_DEVICE, CASPIRA_EVENT, ...), values in UTF-8.
  std::vector<std::pair<std::string, std::string>> fields;
};

class JournalSink {
 public:
  virtual ~JournalSink() = default;
  // The system's words when the entry could not be handed over (no journal socket, a
  // refused write); empty when it was.
  virtual std::string Send(const JournalEntry& entry) = 0;
};

}  // namespace caspira
