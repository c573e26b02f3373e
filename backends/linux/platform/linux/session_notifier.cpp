/*
 * Posts desktop notices through the Notify method of org.freedesktop.Notifications on the user's
 * session bus, keeping one connection in `bus_` across calls. The connection opens at the first
 * Notify. It is dropped when a failed call finds it closed, so the next Notify opens it again. The
 * return is empty on success and a description of the failure otherwise.
 */
#include "platform/linux/session_notifier.h"

#include <systemd/sd-bus.h>

#include <cstdint>
#include <cstring>

namespace caspira {

SessionNotifier::SessionNotifier(std::string desktopEntry) : desktopEntry_(std::move(desktopEntry)) {}

SessionNotifier::~SessionNotifier() {
  if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
}

std::string NotificationBodyText(const std::string& text) {
  std::string escaped;
  // Only the three markup characters are replaced. For example, "a<b & c" becomes "a&lt;b &amp;
  // c". Quotes and everything else pass through as they are.
  for (const char c : text) {
    switch (c) {
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '&': escaped += "&amp;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

std::string SessionNotifier::Notify(const DesktopNotice& notice) {
  if (bus_ == nullptr) {
    if (const int r = sd_bus_open_user(&bus_); r < 0) {
      // Keeps `bus_` null after a failed open, so the next call tries to open it again.
      bus_ = nullptr;
      return std::string("no session bus: ") + std::strerror(-r);
    }
  }
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const std::string body = NotificationBodyText(notice.body);
  // Arguments in order: application name, replaces-id 0 (a new notice), the icon (the desktop
  // entry), summary, escaped body, an empty action list, two hints (a byte "urgency" and a string
  // "desktop-entry"), and expiry -1 (the server's default).
  const int r = sd_bus_call_method(bus_, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                   "org.freedesktop.Notifications", "Notify", &error, &reply, "susssasa{sv}i",
                                   "Caspira", 0U, desktopEntry_.c_str(), notice.summary.c_str(), body.c_str(),
                                   0, 2, "urgency", "y", static_cast<std::uint8_t>(notice.urgency),
                                   "desktop-entry", "s", desktopEntry_.c_str(), -1);
  std::string problem;
  if (r < 0) {
    problem = std::string("the desktop's notification service did not take it: ") +
              (error.message != nullptr ? error.message : std::strerror(-r));
    // A bus that went away (the session ended, the daemon restarted) is opened afresh.
    if (!sd_bus_is_open(bus_)) {
      sd_bus_flush_close_unref(bus_);
      bus_ = nullptr;
    }
  }
  // Both are released whether or not the call succeeded; `bus_` stays open for the next notice
  // unless it was found closed.
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  return problem;
}

}  // namespace caspira
