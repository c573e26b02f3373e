// Which of the monitor's events reach the user's desktop, and in what words: the same for
// caspira-cli monitor --notify and for the window while it is not the active one.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "platform/desktop_notifier.h"
#include "raid/event_recorder.h"
#include "raid/progress_estimate.h"
#include "raid/status_view.h"

namespace caspira {

struct NoticeSource {
  std::string kind;    // the event's kind: "disk-failed", "device-lost", "test", ...
  std::string device;  // the enclosure's disk, as the program names it ("sdb"), Latin-1
  std::string serial;  // the enclosure's serial, Latin-1
  std::string line;    // the event's log line (or the monitor's message), Latin-1
  // The enclosure's running rebuild or scan, with its time left once known (ActivityLine):
  // a line of the body. Empty when none runs.
  std::string activity = {};
};

// "about 2 h 5 min left", "about 12 min left", "less than a minute left".
std::string TimeLeftText(double seconds);
// "Rebuild P0 --> P1 40%" (the disk rebuilt last), "P0 Scan 12%".
std::string ActivityText(const ActivityView& activity);
// ActivityText, then ", about 2 h 5 min left" once the rate is known; empty when nothing runs.
std::string ActivityLine(const std::optional<ActivityView>& activity,
                         const std::optional<ProgressRate>& rate);

// A failed or removed disk, an enclosure that stopped answering, bad sectors found, a rebuild
// done, and a test; nothing for progress and the rest. Device texts are shown printable.
std::optional<DesktopNotice> NoticeFor(const NoticeSource& event);

// The kind a recorder's event is told as on the desktop: a rebuild that ended between two
// reads (its line "P0 OK, P1 OK,") is a rebuild done.
std::string NoticeKind(const RaidEvent& event);

// The notices of one poll cycle: one per enclosure and kind, so a scan that finds forty bad
// sectors raises one.
class CycleNotices {
 public:
  void NewCycle() { told_.clear(); }
  // The notice for the event of `slot`, unless it is not told or was told this cycle.
  std::optional<DesktopNotice> Take(std::size_t slot, const NoticeSource& event);

 private:
  std::set<std::pair<std::size_t, std::string>> told_;
};

}  // namespace caspira
