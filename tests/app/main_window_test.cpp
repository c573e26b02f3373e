/*
 * Checks a new main window against its full start state, then its elapsed-time tick, its close
 * handler and its response to device changes. Each test builds a fresh TForm1 from a host whose
 * change notifications are raised by hand, scripted dialogs, a fake clock and a fake random
 * source, so every timestamp and seed is predictable. Tests call the timer and close handlers
 * directly instead of waiting for real timers. The device-change test reaches the window only
 * through the host's eventfd and pumps the event loop until the window has reacted.
 */
#include "app/main_window.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QScreen>
#include <clocale>

#include "platform/null_host.h"
#include "raid/request_flags.h"
#include "support/fakes.h"
#include "support/gui_support.h"
#include "support/scripted_dialogs.h"

namespace caspira {
namespace {

using testing::FakeClock;
using testing::FakeRandom;
using testing::ScriptedDialogs;

// A host whose device-change notifications the test raises by hand.
class NotifyingHost final : public DeviceHost, public DeviceChangeSource {
 public:
  // The eventfd is non-blocking so TakeNotifications returns at once when nothing is pending;
  // close-on-exec keeps it out of child processes.
  NotifyingHost() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~NotifyingHost() override { close(fd_); }
  // Each write adds n to the eventfd counter, so several Notify calls made before a read merge
  // into one count.
  void Notify(std::uint64_t n = 1) { [[maybe_unused]] auto r = write(fd_, &n, sizeof n); }

  // Every lookup returns nothing or an empty result; change notification is all this host
  // provides.
  std::unique_ptr<BlockDevice> OpenPhysicalDrive(unsigned) override { return nullptr; }
  std::unique_ptr<BlockDevice> OpenVolume(const std::string&) override { return nullptr; }
  std::vector<std::string> ListVolumes() override { return {}; }
  VolumeInfo QueryVolume(const std::string&) override { return {}; }
  // The host is its own change source, so the window watches the eventfd below.
  DeviceChangeSource* DeviceChanges() override { return this; }
  int NotificationFd() const override { return fd_; }
  // Without EFD_SEMAPHORE a read returns the whole counter and resets it to zero, so Notify(2)
  // arrives as one batch of 2. With nothing pending the non-blocking read fails and this returns
  // 0.
  unsigned TakeNotifications() override {
    std::uint64_t n = 0;
    return read(fd_, &n, sizeof n) == sizeof n ? static_cast<unsigned>(n) : 0;
  }

 private:
  int fd_;
};

class MainWindowTest : public ::testing::Test {
 protected:
  // LC_TIME is fixed to "C" so the date texts on the labels do not depend on the machine's locale.
  // The fakes are declared before form, so they exist when the window is built and outlive it when
  // the fixture is destroyed.
  MainWindowTest() {
    std::setlocale(LC_TIME, "C");
    form = std::make_unique<TForm1>(ProgramServices{host, dialogs, clock, random});
  }

  NotifyingHost host;
  ScriptedDialogs dialogs;
  FakeClock clock{EncodeDateTime({2026, 12, 11, 9, 30, 0, 0})};
  FakeRandom random;
  std::unique_ptr<TForm1> form;
};

TEST_F(MainWindowTest, CreationLeavesTheWindowInItsStartState) {
  TForm1& f = *form;
  EXPECT_EQ(f.size(), QSize(623, 505));
  EXPECT_EQ(f.geometry().center(), QGuiApplication::primaryScreen()->availableGeometry().center())
      << "the window opens centred on the screen";
  EXPECT_EQ(f.font().family(), "Arial");
  EXPECT_EQ(f.font().pixelSize(), 13);
  EXPECT_EQ(f.palette().color(QPalette::Window), QColor(Qt::white));
  EXPECT_EQ(f.windowTitle(), "Caspira v0.22 RAID Manager");
  EXPECT_EQ(f.state().WindowTitle, "Caspira v0.22 RAID Manager");
  EXPECT_FALSE(f.windowIcon().availableSizes().isEmpty());
  EXPECT_FALSE(f.Image1->pixmap().isNull());

  EXPECT_EQ(f.StaticText1->text(), "Drive detecting");
  EXPECT_EQ(f.StaticText2->text(), "GUI start Time : 12/11/26 09:30:00");
  EXPECT_EQ(f.StaticText3->text(), "Time Elapsed 0-00:00:00");
  EXPECT_EQ(f.StaticText4->text(), "Drive removed at: 12/11/26 09:30:00");

  // These controls start disabled. The hidden set below overlaps this one: Button8, CheckBox2 and
  // the four radio buttons are both disabled and hidden.
  for (QWidget* w :
       std::initializer_list<QWidget*>{f.Button11, f.Button8, f.BitBtn1, f.Button10, f.Button2, f.CheckBox2,
                                       f.RadioButton1M, f.RadioButton2M, f.RadioButton4M, f.RadioButton8M}) {
    EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
  }
  for (QWidget* w : std::initializer_list<QWidget*>{
           f.Button8,   f.CheckBox2, f.RadioButton1M, f.RadioButton2M, f.RadioButton4M, f.RadioButton8M,
           f.Button1,   f.Memo1,     f.Button3,       f.Button4,       f.Button9,       f.UpDown1,
           f.CheckBox1, f.CheckBox3, f.CheckBox4,     f.CheckBox5,     f.Label15,       f.Label21,
           f.Label22,   f.CheckBox7, f.Panel1,        f.StaticText4}) {
    EXPECT_TRUE(w->isHidden()) << w->objectName().toStdString();
  }
  for (QWidget* w : std::initializer_list<QWidget*>{f.StaticText1, f.StaticText2, f.StaticText3, f.CheckBox6,
                                                    f.GroupBox3, f.GroupBox4}) {
    EXPECT_FALSE(w->isHidden()) << w->objectName().toStdString();
  }
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(f.PageControl1->pageTabVisible(i));
  EXPECT_EQ(f.PageControl1->activePageIndex(), -1);
  for (QCheckBox* box : f.DeviceCheckBoxes()) EXPECT_TRUE(box->isChecked());
  for (QLabel* l : {f.Label18, f.Label19, f.Label24, f.Label25, f.Label26, f.Label1})
    EXPECT_TRUE(l->text().isEmpty());
  EXPECT_TRUE(f.RadioButton4M->isChecked());
  EXPECT_TRUE(f.CheckBox2->isChecked());

  // Timer1 and Timer2 start idle, while Timer3 (the elapsed clock), Timer4 and Timer5 run from
  // creation.
  const struct {
    QTimer* timer;
    int interval;
    bool active;
  } timers[] = {{f.Timer1, 1000, false},
                {f.Timer2, 4000, false},
                {f.Timer3, 1000, true},
                {f.Timer4, 500, true},
                {f.Timer5, 1000, true}};
  for (const auto& t : timers) {
    EXPECT_EQ(t.timer->interval(), t.interval) << t.timer->objectName().toStdString();
    EXPECT_EQ(t.timer->isActive(), t.active) << t.timer->objectName().toStdString();
  }
  ASSERT_EQ(f.StatusBar1->panelCount(), 5);
  const int widths[] = {100, 80, 80, 100, 250};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(f.StatusBar1->panelWidth(i), widths[i]);

  const AppState& s = f.state();
  EXPECT_FALSE(f.job().Target().has_value());
  EXPECT_EQ(s.CurrentSlot, 0);
  EXPECT_EQ(f.registry().DeviceCount, 0);
  EXPECT_EQ(s.DeviceChangeCountdown, 0);
  // The flash size is already 0x80000 (512 KiB), but no image bytes are loaded.
  EXPECT_EQ(f.job().Firmware().flashSize, 0x80000u);
  EXPECT_TRUE(f.job().Firmware().image.empty());
  EXPECT_EQ(s.RequestFlags, 0);
  EXPECT_TRUE(f.monitor().StartupPending());
  EXPECT_DOUBLE_EQ(s.StartTime, clock.Now());
  for (std::size_t slot = 0; slot < kShownDevices; ++slot) {
    // Each shown slot starts with lastPercent at 0xFF, not 0, and with no scan running.
    EXPECT_EQ(f.monitor().Watch(slot).events.lastPercent, 0xFF);
    EXPECT_FALSE(f.monitor().Watch(slot).events.scanActive);
  }
  EXPECT_EQ(random.seeds.size(), 1u);  // seeded once, from the clock
}

TEST_F(MainWindowTest, TheElapsedClockCountsDaysHoursMinutesAndSeconds) {
  const struct {
    double seconds;
    const char* text;
  } ticks[] = {{25 * 3600.0, "Time Elapsed 1-01:00:00"},
               {2 * 86400.0 + 3 * 3600 + 4, "Time Elapsed 2-03:00:04"}};
  for (const auto& tick : ticks) {
    // The clock counts in days, so seconds are divided by 86400. For example, 25 h is 1 day and 1
    // hour, giving "1-01:00:00", and 183604 s is 2 days, 3 hours and 4 seconds.
    clock.Set(form->state().StartTime + tick.seconds / 86400.0);
    form->Timer3Timer();
    EXPECT_EQ(form->StaticText3->text(), tick.text);
    // The same tick rewrites the removal text with the current moment and stores that moment as
    // CurrentTime.
    EXPECT_EQ(form->StaticText4->text().toStdString(), "Drive removed at: " + FormatDateTimeC(clock.Now()));
    EXPECT_DOUBLE_EQ(form->state().CurrentTime, clock.Now());
  }
}

TEST_F(MainWindowTest, ClosingFreesTheImageAndClearsOnlyTheMonitoringBit) {
  AppState& s = form->state();
  form->job().Firmware().Install(std::vector<std::uint8_t>(0x80000, 0x5A));
  s.RequestFlags = RequestFlag::Monitoring | RequestFlag::Poll | RequestFlag::WriteSettings;
  form->FormClose();
  EXPECT_TRUE(form->job().Firmware().image.empty());
  // A capacity of 0 shows that the storage was released, not just emptied.
  EXPECT_EQ(form->job().Firmware().image.capacity(), 0u) << "freed";
  // Only Monitoring is cleared; Poll and WriteSettings survive the close.
  EXPECT_EQ(s.RequestFlags, RequestFlag::Poll | RequestFlag::WriteSettings);
  EXPECT_FALSE(form->Timer3->isActive());

  // Without an image, closing leaves the (absent) image alone.
  form->FormClose();
  EXPECT_TRUE(form->job().Firmware().image.empty());
}

TEST_F(MainWindowTest, EveryDeviceChangeRestartsTheCountdownAt16) {
  AppState& s = form->state();
  host.Notify();
  // PumpUntil spins the event loop so that the window's watcher on the eventfd can read the
  // notification.
  ASSERT_TRUE(testing::PumpUntil([&] { return s.DeviceChangeCountdown == 16; }));
  // The countdown is set above 16 to show that a change resets it rather than only raising it. The
  // batched count of 2 still yields 16, not 32 or 18.
  s.DeviceChangeCountdown = 18;  // a countdown under way
  host.Notify(2);
  ASSERT_TRUE(testing::PumpUntil([&] { return s.DeviceChangeCountdown == 16; }));
}

}  // namespace
}  // namespace caspira
