// freedesktop notifications (org.freedesktop.Notifications on the user's session bus), as
// the desktop's notification daemon shows them.
#pragma once

#include <string>

#include "platform/desktop_notifier.h"

struct sd_bus;

namespace caspira {

class SessionNotifier final : public DesktopNotifier {
 public:
  // `desktopEntry`: the program's desktop file id, which the desktop shows the notice under.
  explicit SessionNotifier(std::string desktopEntry);
  ~SessionNotifier() override;
  SessionNotifier(const SessionNotifier&) = delete;
  SessionNotifier& operator=(const SessionNotifier&) = delete;

  std::string Notify(const DesktopNotice& notice) override;

 private:
  std::string desktopEntry_;
  sd_bus* bus_ = nullptr;  // opened at the first notice, again after it broke
};

// The text as a notification body: servers that take markup would read <, > and & as tags
// and entities, so a device's text could otherwise format, hide or link.
std::string NotificationBodyText(const std::string& text);

}  // namespace caspira
