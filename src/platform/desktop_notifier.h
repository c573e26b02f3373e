// Notifications on the user's desktop (a disk failed, a rebuild is done), as a desktop's own
// disk tools raise them: freedesktop notifications over the session bus on Linux, a recording
// sink in tests.
#pragma once

#include <cstdint>
#include <string>

namespace caspira {

enum class NoticeUrgency : std::uint8_t { Low = 0, Normal = 1, Critical = 2 };

struct DesktopNotice {
  std::string summary;  // UTF-8 plain text, one line
  std::string body;     // UTF-8 plain text
  NoticeUrgency urgency = NoticeUrgency::Normal;
};

class DesktopNotifier {
 public:
  virtual ~DesktopNotifier() = default;
  // Shows the notice; what went wrong (no session bus, no notification service), or empty.
  virtual std::string Notify(const DesktopNotice& notice) = 0;
};

}  // namespace caspira
