// caspira-cli monitor --notify against a private session bus (a dbus-daemon of the test's own)
// with a small notification service that records what it is asked to show: the real session
// notifier, the bus and the freedesktop call, as a desktop's notification daemon gets them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "support/process.h"
#include "support/wait.h"
#include "tests/cli/cli_fixture.h"

namespace caspira {
namespace {

using testing::CliRun;
using testing::CliWorld;
using ::testing::HasSubstr;
using ::testing::Not;

// What one Notify call asked to show. urgency stays -1 and desktopEntry stays empty when the hints
// leave those keys out, so a test can tell a missing hint from a zero one.
struct Shown {
  std::string app;
  std::string icon;
  std::string summary;
  std::string body;
  int urgency = -1;
  std::string desktopEntry;
};

// Serves org.freedesktop.Notifications on a bus of the given address from a thread of its own and
// records every Notify it answers. The test thread reads the records through Notices, under
// mutex_.
class NotificationService {
 public:
  // Returns once Run has either claimed the name or given up. On failure Ready() is false, and
  // SetUp asserts on that.
  explicit NotificationService(const std::string& address) : thread_([this, address] { Run(address); }) {
    EXPECT_TRUE(testing::WaitFor([this] { return ready_.load() || failed_.load(); }));
  }
  // Run checks stop_ at least every 50 ms, so join waits at most about that long plus any call
  // being handled.
  ~NotificationService() {
    stop_ = true;
    thread_.join();
  }
  NotificationService(const NotificationService&) = delete;
  NotificationService& operator=(const NotificationService&) = delete;

  bool Ready() const { return ready_; }
  // Returns a copy taken under the lock, so a caller can index it while the service thread keeps
  // appending.
  std::vector<Shown> Notices() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return shown_;
  }

 private:
  // Decodes one Notify call in the order of its signature "susssasa{sv}i": the five leading
  // fields, then the actions (skipped), then the hints dictionary. Only the "urgency" and
  // "desktop-entry" hints are kept. The trailing timeout is never read. If the leading fields
  // cannot be read, the call is refused with -EINVAL and nothing is recorded.
  static int OnNotify(sd_bus_message* m, void* self, sd_bus_error* /*error*/) {
    Shown shown;
    const char* app = nullptr;
    const char* icon = nullptr;
    const char* summary = nullptr;
    const char* body = nullptr;
    std::uint32_t replaces = 0;
    // The replaces id is read only to step past it: every call is recorded as a new notice.
    if (sd_bus_message_read(m, "susss", &app, &replaces, &icon, &summary, &body) < 0) return -EINVAL;
    shown.app = app;
    shown.icon = icon;
    shown.summary = summary;
    shown.body = body;
    sd_bus_message_skip(m, "as");
    sd_bus_message_enter_container(m, 'a', "{sv}");
    // Each entry is a key followed by a variant. A variant of any other key must be skipped, or
    // the next entry would be read from the wrong place.
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
      const char* key = nullptr;
      sd_bus_message_read(m, "s", &key);
      if (std::strcmp(key, "urgency") == 0) {
        std::uint8_t urgency = 0;
        sd_bus_message_read(m, "v", "y", &urgency);
        shown.urgency = urgency;
      } else if (std::strcmp(key, "desktop-entry") == 0) {
        const char* entry = nullptr;
        sd_bus_message_read(m, "v", "s", &entry);
        shown.desktopEntry = entry;
      } else {
        sd_bus_message_skip(m, "v");
      }
      sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
    // self is the this pointer that Run registered with the vtable.
    auto* service = static_cast<NotificationService*>(self);
    std::uint32_t id = 0;
    {
      const std::lock_guard<std::mutex> lock(service->mutex_);
      service->shown_.push_back(shown);
      // The id is the count after the push: 1 for the first notice, 3 for the third, never 0.
      id = static_cast<std::uint32_t>(service->shown_.size());
    }
    return sd_bus_reply_method_return(m, "u", id);
  }

  // Connects as a plain client, exports the object, then claims the well-known name. If any step
  // fails, failed_ is set and the loop never runs, so the constructor's wait ends either way.
  void Run(const std::string& address) {
    static const sd_bus_vtable kVtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", OnNotify, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };
    sd_bus* bus = nullptr;
    sd_bus_slot* slot = nullptr;
    // The object is added before the name is requested, so a caller that finds the name also finds
    // the method.
    if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, address.c_str()) < 0 ||
        sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0 ||
        sd_bus_add_object_vtable(bus, &slot, "/org/freedesktop/Notifications",
                                 "org.freedesktop.Notifications", kVtable, this) < 0 ||
        sd_bus_request_name(bus, "org.freedesktop.Notifications", 0) < 0) {
      failed_ = true;
    } else {
      ready_ = true;
      while (!stop_) {
        // A positive return means a message was handled and more may be queued, so it loops again
        // at once. Otherwise it waits up to 50000 µs (50 ms) before checking stop_ again.
        if (sd_bus_process(bus, nullptr) > 0) continue;
        sd_bus_wait(bus, 50000);
      }
    }
    // Runs on both paths; on the failure path slot or bus may still be null.
    sd_bus_slot_unref(slot);
    if (bus != nullptr) sd_bus_flush_close_unref(bus);
  }

  std::atomic<bool> ready_{false};
  std::atomic<bool> failed_{false};
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Shown> shown_;
  std::thread thread_;  // last: it starts once the rest is there
};

// A dbus-daemon of the test's own, its address in DBUS_SESSION_BUS_ADDRESS while it lives.
class PrivateSessionBus {
 public:
  // Without dbus-daemon the address stays empty and the variable is left alone, which SetUp turns
  // into a skip. With --print-address the daemon's first output line is its address, so ReadLine
  // returns only once the bus can be reached.
  PrivateSessionBus() {
    if (access("/usr/bin/dbus-daemon", X_OK) != 0) return;
    daemon_ = std::make_unique<testing::PipedChild>(
        "/usr/bin/dbus-daemon", std::vector<std::string>{"--session", "--nofork", "--print-address",
                                                         "--address=unix:path=" + dir_ / "bus"});
    if (const auto line = daemon_->ReadLine()) address_ = *line;
    if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_ = old;
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }
  ~PrivateSessionBus() {
    if (saved_) {
      setenv("DBUS_SESSION_BUS_ADDRESS", saved_->c_str(), 1);
    } else {
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
  }
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  const std::string& address() const { return address_; }

 private:
  testing::TempDir dir_;
  std::unique_ptr<testing::PipedChild> daemon_;
  std::string address_;
  std::optional<std::string> saved_;
};

// The serial carries markup characters, so a test can check that they arrive escaped in the notice
// body.
const std::string kSata =
    "enclosure 1 sata revision 091102.3 model \"TALVEN TR-2S\" serial \"SN<b>1</b>&\"\n";

// A private session bus with a recording notification service on it; skipped without
// dbus-daemon.
class CliNotifyOnABus : public ::testing::Test {
 protected:
  // Run on the test's own thread before the test body; GTEST_SKIP ends the test without failing
  // it.
  void SetUp() override {
    if (session.address().empty()) GTEST_SKIP() << "no dbus-daemon";
    service = std::make_unique<NotificationService>(session.address());
    ASSERT_TRUE(service->Ready());
  }

  PrivateSessionBus session;
  std::unique_ptr<NotificationService> service;
  testing::TempDir dir;
};

TEST_F(CliNotifyOnABus, TheEventsThatMatterReachTheDesktopOnceEach) {
  // Progress of a rebuild (no notice), its end, three bad sectors in one cycle (one notice), a
  // disk pulled.
  CliWorld world(kSata + "rebuild 1 P1 seconds 8\nat 20 bad-sectors 1 P0 77 78 79\nat 30 remove 1 P1\n");
  const CliRun run = world.Run({"monitor", "--log-dir", dir.path(), "--run-for", "40", "--notify"});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_THAT(run.err, Not(HasSubstr("notifications cannot be shown")));
  const std::vector<Shown> shown = service->Notices();
  std::vector<std::string> summaries;
  for (const Shown& s : shown) summaries.push_back(s.summary);
  EXPECT_THAT(summaries, ::testing::ElementsAre("The rebuild of sdb is done", "Bad sectors found on sdb",
                                                "A disk was removed from sdb"));
  ASSERT_EQ(shown.size(), 3u);
  // Urgency follows the freedesktop scale: 0 low, 1 normal, 2 critical.
  EXPECT_EQ(shown[0].urgency, 1);
  EXPECT_EQ(shown[2].urgency, 2) << "a removed disk is critical";
  EXPECT_EQ(shown[2].app, "Caspira");
  EXPECT_EQ(shown[2].desktopEntry, "io.caspira.Caspira");
  EXPECT_EQ(shown[2].icon, "io.caspira.Caspira");
  // The bad sector's LBA stands on a line of its own, as in the log.
  EXPECT_THAT(shown[1].body, HasSubstr("Bad Sector was found."));
  EXPECT_THAT(shown[1].body, HasSubstr("\n  LBA: 77"));
  // The device's text cannot format the notice: markup is escaped.
  EXPECT_THAT(shown[2].body, HasSubstr("D1 P1 was removed,"));
  // Each of <, > and & comes out escaped, the closing tag included.
  EXPECT_THAT(shown[2].body, HasSubstr("serial SN&lt;b&gt;1&lt;/b&gt;&amp;"));

  // --test reaches the desktop too.
  const CliRun tested = world.Run({"monitor", "--log-dir", dir.path(), "--test", "--notify"});
  ASSERT_EQ(tested.code, 0) << tested.err;
  // The world and the service are reused, so the three earlier notices are still recorded: the
  // --test notice is the fourth.
  ASSERT_EQ(service->Notices().size(), 4u);
  EXPECT_EQ(service->Notices().back().summary, "Caspira test notification for sdb");
}

// A notice raised while a rebuild runs says how far it is and, once its pace is known, how
// long it still takes.
TEST_F(CliNotifyOnABus, ANoticeDuringARebuildSaysItsTimeLeft) {
  // A percent every 4 s.
  CliWorld world(kSata + "rebuild 1 P1 seconds 400\nat 60 bad-sectors 1 P0 77\n");
  const CliRun run = world.Run({"monitor", "--log-dir", dir.path(), "--run-for", "70", "--notify"});
  ASSERT_EQ(run.code, 0) << run.err;
  const std::vector<Shown> shown = service->Notices();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].summary, "Bad sectors found on sdb");
  // At 400 s a percent is 4 s, so at 60 s the rebuild stands at about 15% with about 340 s (some
  // 5.7 min) left. The regex allows either side of each rounding, and the arrow is escaped as
  // markup.
  EXPECT_THAT(shown[0].body,
              ::testing::ContainsRegex("\nRebuild P0 --&gt; P1 1[45]%, about [56] min left\n"));
}

TEST(CliNotify, NoDesktopIsSaidOnceAndMonitoringGoesOn) {
  testing::TempDir dir;
  const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  // Points the session bus at a socket that does not exist, so every connection attempt fails.
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir / "no-bus").c_str(), 1);
  CliWorld world(kSata + "at 10 remove 1 P1\nat 20 remove 1 P0\n");
  const CliRun run = world.Run({"monitor", "--log-dir", dir.path(), "--run-for", "30", "--notify"});
  // The variable is restored before any assertion, so a failing check cannot leave the broken
  // address to later tests.
  if (saved) {
    setenv("DBUS_SESSION_BUS_ADDRESS", saved->c_str(), 1);
  } else {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  EXPECT_EQ(run.code, 0);
  std::size_t told = 0;
  // Each search starts one character past the last match, so every occurrence is counted once.
  for (std::size_t at = run.err.find("notifications cannot be shown"); at != std::string::npos;
       at = run.err.find("notifications cannot be shown", at + 1))
    ++told;
  EXPECT_EQ(told, 1u) << run.err;
  // The second removal still reached the log, so monitoring went on after notifying failed.
  EXPECT_THAT(world.LogLines(dir.path()), ::testing::Contains(HasSubstr("D1 P0 was removed,")));
}

}  // namespace
}  // namespace caspira
