/*
 * Takes a logind inhibitor lock on shutdown, sleep and idle in "block" mode and returns it as a
 * Hold that owns its own duplicate of the descriptor logind sends back. Each call opens its own
 * system bus connection, makes one Inhibit call and closes the connection before returning. On any
 * failure `problem` is filled and a null Hold is returned.
 */
#include "platform/linux/logind_inhibitor.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstring>

namespace caspira {
namespace {

class FdHold final : public Inhibitor::Hold {
 public:
  explicit FdHold(int fd) : fd_(fd) {}
  // Closing the descriptor gives up the lock. Copying is deleted so that one Hold closes it
  // exactly once.
  ~FdHold() override { ::close(fd_); }
  FdHold(const FdHold&) = delete;
  FdHold& operator=(const FdHold&) = delete;

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<Inhibitor::Hold> LogindInhibitor::Inhibit(const std::string& why, std::string& problem) {
  sd_bus* bus = nullptr;
  if (const int r = sd_bus_open_system(&bus); r < 0) {
    problem = std::string("no system bus: ") + std::strerror(-r);
    return nullptr;
  }
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  std::unique_ptr<Hold> hold;
  const int r = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                                   "org.freedesktop.login1.Manager", "Inhibit", &error, &reply, "ssss",
                                   "shutdown:sleep:idle", who_.c_str(), why.c_str(), "block");
  if (r < 0) {
    problem = std::string("logind refused an inhibitor: ") +
              (error.message != nullptr ? error.message : std::strerror(-r));
  } else {
    int fd = -1;
    if (const int read = sd_bus_message_read(reply, "h", &fd); read < 0) {
      problem = std::string("logind's answer could not be read: ") + std::strerror(-read);
    } else {
      // The descriptor belongs to the message: a copy keeps the lock once it is freed.
      const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      // F_DUPFD_CLOEXEC with a floor of 3 gives a descriptor numbered 3 or higher that closes
      // across exec, so a launched child does not inherit the lock.
      if (own < 0) {
        problem = std::string("the inhibitor could not be kept: ") + std::strerror(errno);
      } else {
        hold = std::make_unique<FdHold>(own);
      }
    }
  }
  // Cleanup runs on every path, including the failure paths, where `reply` is still null and
  // `error` still empty.
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(bus);
  return hold;
}

}  // namespace caspira
