// The systemd journal as a JournalSink.
#pragma once

#include <string>

#include "platform/journal.h"

namespace caspira {

// sd_journal_send: the entry with MESSAGE, PRIORITY and SYSLOG_IDENTIFIER. Send says when the
// entry did not arrive: refused, or no journal running at all (libsystemd drops the entry
// then and reports success). The programs' own files still have every line.
class SystemdJournal final : public JournalSink {
 public:
  explicit SystemdJournal(std::string identifier) : identifier_(std::move(identifier)) {}
  std::string Send(const JournalEntry& entry) override;

 private:
  std::string identifier_;
};

}  // namespace caspira
