/*
 * Maps monitor events to desktop notices and formats the activity and time-left lines of their
 * bodies; CycleNotices lets each enclosure raise one notice per kind until NewCycle clears what it
 * remembers.
 */
#include "application/event_notice.h"

#include <cmath>

#include "platform/text.h"

namespace caspira {

std::optional<DesktopNotice> NoticeFor(const NoticeSource& event) {
  const std::string device = PrintableText(event.device);
  DesktopNotice notice;
  if (event.kind == "disk-failed") {
    notice = {"A disk of " + device + " failed", {}, NoticeUrgency::Critical};
  } else if (event.kind == "disk-removed") {
    notice = {"A disk was removed from " + device, {}, NoticeUrgency::Critical};
  } else if (event.kind == "device-lost") {
    notice = {device + " stopped answering", {}, NoticeUrgency::Critical};
  } else if (event.kind == "bad-sector") {
    notice = {"Bad sectors found on " + device, {}, NoticeUrgency::Normal};
  } else if (event.kind == "rebuild-done") {
    notice = {"The rebuild of " + device + " is done", {}, NoticeUrgency::Normal};
  } else if (event.kind == "test") {
    notice = {"Caspira test notification for " + device, {}, NoticeUrgency::Low};
  } else {
    // Any other kind, such as progress, raises no notice.
    return std::nullopt;
  }
  // The line is the program's own (a bad sector's carries its LBA on a line of its own).
  notice.body = PrintableText(event.line, true) + "\n";
  if (!event.activity.empty()) notice.body += event.activity + "\n";
  notice.body += "RAID enclosure " + device + ", serial " + PrintableText(event.serial);
  return notice;
}

std::string TimeLeftText(double seconds) {
  // Rounds to whole minutes first: 7500 s gives 125 min, "about 2 h 5 min left"; 29 s rounds to 0,
  // "less than a minute left".
  const auto minutes = static_cast<long long>(std::llround(seconds / 60));
  if (minutes < 1) return "less than a minute left";
  if (minutes < 60) return "about " + std::to_string(minutes) + " min left";
  return "about " + std::to_string(minutes / 60) + " h " + std::to_string(minutes % 60) + " min left";
}

std::string ActivityText(const ActivityView& activity) {
  const std::string percent = std::to_string(activity.percent) + "%";
  // For a rebuild the arrow points at `disk`, so P0 gives "P1 --> P0"; a scan names `disk` before
  // "Scan".
  if (activity.scan) return std::string(activity.disk == DiskPort::P0 ? "P0" : "P1") + " Scan " + percent;
  return std::string("Rebuild ") + (activity.disk == DiskPort::P0 ? "P1 --> P0 " : "P0 --> P1 ") + percent;
}

std::string ActivityLine(const std::optional<ActivityView>& activity,
                         const std::optional<ProgressRate>& rate) {
  if (!activity) return {};
  std::string line = ActivityText(*activity);
  if (rate) line += ", " + TimeLeftText(rate->secondsLeft);
  return line;
}

std::string NoticeKind(const RaidEvent& event) {
  return event.rebuildEnded ? "rebuild-done" : std::string(RaidEventKindName(event.kind));
}

std::optional<DesktopNotice> CycleNotices::Take(std::size_t slot, const NoticeSource& event) {
  // The pair (slot, kind) is stored even when NoticeFor gives nothing, and a second event with the
  // same pair in one cycle is dropped before any text is built.
  if (!told_.emplace(slot, event.kind).second) return std::nullopt;
  return NoticeFor(event);
}

}  // namespace caspira
