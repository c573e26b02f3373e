/*
 * Turns udev and kernel device events into a count of disk changes that a caller can poll for.
 * StartDeviceChanges picks a udev monitor when the root has a udev control socket, and the
 * kernel's uevent netlink socket otherwise. Each source exposes a non-blocking descriptor to wait
 * on. TakeNotifications drains everything pending on it and counts the events that IsDeviceChange
 * accepts. Raw uevent datagrams are first parsed by UeventIsDeviceChange.
 */
#include "platform/linux/device_changes.h"

#include <fcntl.h>
#include <libudev.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <system_error>

namespace caspira::linux_backend {
namespace {

// The multicast group bound in the uevent socket's address, through which the kernel sends its
// uevents.
constexpr unsigned kKernelUeventGroup = 1;

// Leaves the descriptor as it is when its flags cannot be read. Non-blocking reads let the drain
// loops return once nothing is pending instead of waiting.
void MakeNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

bool IsDeviceChange(std::string_view subsystem, std::string_view action) {
  if (subsystem == "block") return action == "add" || action == "remove";
  // A generic node processed again: its access may have changed (a rule granting it was just
  // applied), so a disk that could not be opened may open now.
  return subsystem == "scsi_generic" && action == "change";
}

// For example "add@/devices/x", "ACTION=add", "SUBSYSTEM=block" passes the header check, gives
// action "add" and subsystem "block", and counts as a change. A message with no ACTION field
// leaves action empty and does not count.
bool UeventIsDeviceChange(std::span<const std::uint8_t> message) {
  const std::string_view text(reinterpret_cast<const char*>(message.data()), message.size());
  std::size_t at = 0;
  bool first = true;
  std::string_view action, subsystem;
  while (at < text.size()) {
    std::size_t end = text.find('\0', at);
    // A last field without its terminating NUL still counts.
    if (end == std::string_view::npos) end = text.size();
    const std::string_view field = text.substr(at, end - at);
    if (first) {
      // The kernel's header "action@devpath"; anything else is not a kernel uevent.
      if (field.find('@') == std::string_view::npos) return false;
      first = false;
    } else if (field.rfind("ACTION=", 0) == 0) {
      action = field.substr(7);
    } else if (field.rfind("SUBSYSTEM=", 0) == 0) {
      subsystem = field.substr(10);
    }
    // After a trailing NUL this reaches the size, which ends the loop.
    at = end + 1;
  }
  return IsDeviceChange(subsystem, action);
}

// Each failure releases what was made so far and returns null, so a null result leaves nothing
// open.
std::unique_ptr<UdevChangeSource> UdevChangeSource::Start() {
  struct udev* context = udev_new();
  if (context == nullptr) return nullptr;
  struct udev_monitor* monitor = udev_monitor_new_from_netlink(context, "udev");
  // Only block and scsi_generic events pass the monitor's filter, so no other subsystem reaches
  // TakeNotifications.
  if (monitor == nullptr || udev_monitor_filter_add_match_subsystem_devtype(monitor, "block", nullptr) < 0 ||
      udev_monitor_filter_add_match_subsystem_devtype(monitor, "scsi_generic", nullptr) < 0 ||
      udev_monitor_enable_receiving(monitor) < 0 || udev_monitor_get_fd(monitor) < 0) {
    if (monitor != nullptr) udev_monitor_unref(monitor);
    udev_unref(context);
    return nullptr;
  }
  const int fd = udev_monitor_get_fd(monitor);
  MakeNonBlocking(fd);
  return std::unique_ptr<UdevChangeSource>(new UdevChangeSource(context, monitor, fd));
}

UdevChangeSource::~UdevChangeSource() {
  udev_monitor_unref(monitor_);  // closes the descriptor
  udev_unref(udev_);
}

unsigned UdevChangeSource::TakeNotifications() {
  unsigned count = 0;
  // Loops until the monitor has nothing pending. Each device is released whether it counted or
  // not.
  while (struct udev_device* device = udev_monitor_receive_device(monitor_)) {
    const char* action = udev_device_get_action(device);
    const char* subsystem = udev_device_get_subsystem(device);
    if (action != nullptr && subsystem != nullptr && IsDeviceChange(subsystem, action)) ++count;
    udev_device_unref(device);
  }
  return count;
}

std::unique_ptr<UeventChangeSource> UeventChangeSource::Start() {
  const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
  if (fd < 0) return nullptr;
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = kKernelUeventGroup;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return nullptr;
  }
  return std::make_unique<UeventChangeSource>(fd);
}

// Sets non-blocking again for a descriptor handed in directly rather than made by Start.
UeventChangeSource::UeventChangeSource(int fd) : fd_(fd) {
  MakeNonBlocking(fd_);
}

UeventChangeSource::~UeventChangeSource() {
  close(fd_);
}

unsigned UeventChangeSource::TakeNotifications() {
  unsigned count = 0;
  std::array<std::uint8_t, 8192> buffer;
  for (;;) {
    sockaddr_nl sender{};
    iovec part{buffer.data(), buffer.size()};
    msghdr message{};
    message.msg_name = &sender;
    message.msg_namelen = sizeof sender;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    const ssize_t n = recvmsg(fd_, &message, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOBUFS) {  // the socket overran: events were lost, so something changed
        ++count;
        continue;
      }
      break;  // drained (EAGAIN), or the socket failed; either way nothing more now
    }
    if (n == 0) break;
    // Only the kernel (port 0) speaks for the hardware on this socket.
    if (message.msg_namelen >= sizeof sender && sender.nl_family == AF_NETLINK && sender.nl_pid != 0)
      continue;
    // A truncated datagram may have lost its ACTION or SUBSYSTEM field, so it is skipped rather
    // than judged.
    if ((message.msg_flags & MSG_TRUNC) != 0) continue;
    if (UeventIsDeviceChange({buffer.data(), static_cast<std::size_t>(n)})) ++count;
  }
  return count;
}

// Udev is tried first only when its control socket exists under root. If that check fails (ec
// absorbs the error) or the monitor cannot start, the kernel's uevent socket is used.
std::unique_ptr<DeviceChangeSource> StartDeviceChanges(const std::filesystem::path& root) {
  std::error_code ec;
  if (std::filesystem::exists(root / "run/udev/control", ec))
    if (auto source = UdevChangeSource::Start()) return source;
  if (auto source = UeventChangeSource::Start()) return source;
  return nullptr;
}

}  // namespace caspira::linux_backend
