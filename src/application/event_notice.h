// Which of the monitor's events reach the user's desktop, and in what words: the same for
// caspira-cli monitor --notify and for the window while it is not the active one.
#pragma once

#include <optional>
#include <string>

#include "platform/desktop_notifier.h"

namespace caspira {

struct NoticeSource {
  std::string kind;    // the event's kind: "disk-failed", "device-lost", "test", ...
  std::string device;  // the enclosure's disk, as the program names it ("sdb"), Latin-1
  std::string serial;  // the enclosure's serial, Latin-1
  std::string line;    // the event's log line (or the monitor's message), Latin-1
};

// A failed or removed disk, an enclosure that stopped answering, bad sectors found, a rebuild
// done, and a test; nothing for progress and the rest. Device texts are shown printable.
std::optional<DesktopNotice> NoticeFor(const NoticeSource& event);

}  // namespace caspira
