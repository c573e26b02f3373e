// caspira-cli monitor: the window's polling loop without a window, over every enclosure
// found (the window's tabs show four). Each cycle reads the enclosures' records with the
// window's retry and drop rules, and the event recorder writes the same lines into the same
// daily log; each event also goes to the journal and,
// with --program, to a program of the user's. Disks coming and going are followed.
#pragma once

#include <signal.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "application/event_notice.h"
#include "application/monitor_cycle.h"
#include "cli/context.h"
#include "cli/health.h"
#include "cli/session.h"
#include "platform/journal.h"
#include "raid/event_recorder.h"
#include "raid/log_file_store.h"

namespace caspira::cli {

struct WaitResult {
  bool stop = false;          // SIGTERM or SIGINT arrived
  bool deviceChange = false;  // disks came or went
};

// How the monitor waits between its steps: on the signals and the device changes in a
// real run, by moving a clock in tests.
class MonitorWaiter {
 public:
  virtual ~MonitorWaiter() = default;
  // Waits at most `seconds` of the program's clock.
  virtual WaitResult Wait(double seconds) = 0;
  // A stop has arrived that the next Wait will report; looking does not take it.
  virtual bool StopPending() { return false; }
};

// Blocks SIGTERM and SIGINT for its life and reads them from a signalfd; watches the
// host's device changes. Nothing runs in a signal handler.
class SignalWaiter final : public MonitorWaiter {
 public:
  // `speed`: the program's clock runs this much faster than the wall clock.
  SignalWaiter(DeviceChangeSource* changes, double speed);
  ~SignalWaiter() override;
  SignalWaiter(const SignalWaiter&) = delete;
  SignalWaiter& operator=(const SignalWaiter&) = delete;

  WaitResult Wait(double seconds) override;
  bool StopPending() override;
  bool Ready() const { return signalFd_ >= 0; }
  // The host's device changes, once the host is open (the signals are blocked before).
  void WatchDeviceChanges(DeviceChangeSource* changes) { changes_ = changes; }

 private:
  DeviceChangeSource* changes_;
  double speed_;
  int signalFd_ = -1;
  sigset_t saved_{};
};

// Every kind of event the monitor delivers: the recorder's, `device-lost`, and `test`.
const std::vector<std::string>& EventKinds();
// The kinds that run the program and reach a terminal unless --events says otherwise: all
// but the progress of rebuilds and scans (a rebuild alone would run it a hundred times).
std::set<std::string> DefaultProgramEvents();

struct MonitorOptions {
  double intervalSeconds = 4.0;                                  // the window's polling period
  std::string program;                                           // --program
  std::set<std::string> programEvents = DefaultProgramEvents();  // --events
  std::string textfile;  // --textfile: the Prometheus text, rewritten after every cycle
  std::string logDirectory;
  std::optional<double> runForSeconds;  // end after this long (program clock)
  std::chrono::milliseconds programTimeout{10000};
  // Each event is also told on the error output, which is a terminal (someone watches).
  bool tellTerminal = false;
  // --mail: the events of a cycle (the kinds of programEvents) go to these addresses in one
  // message, through `sendmail`.
  std::vector<std::string> mail;
  std::string sendmail = "/usr/sbin/sendmail";
  // --notify: a failed or removed disk, an enclosure lost, bad sectors and a rebuild done
  // raise a notice on the user's desktop.
  bool notify = false;
};

// An address --mail takes: a user or user@host, nothing sendmail could read as an option or a
// header.
bool UsableMailAddress(const std::string& address);

// Disks that came or went are counted again after this settling time (the window's
// countdown: five ticks of half a second).
inline constexpr double kDeviceChangeSettleSeconds = 2.5;
// The disks are counted again this often, and a dropped enclosure is looked for again.
inline constexpr double kRecountSeconds = 60.0;

class Monitor {
 public:
  Monitor(Context& context, Session& session, JournalSink& journal, FileSystem& files,
          MonitorOptions options);

  // Runs until `waiter` says stop (or --run-for passes). Returns the exit code.
  int Run(MonitorWaiter& waiter);
  // One poll cycle (tests drive it directly too).
  void Cycle();
  // One cycle that records what changed since the state the last one saved in the log
  // directory (the first run records a start, as the window's), then saves it: for cron.
  int RunOnce();
  // One test event per enclosure found, through every channel the options name (the
  // journal always), to check that alerts arrive. Returns the exit code.
  int SendTestEvents();

  const LogFileStore& Store() const { return store_; }

 private:
  void Redetect();
  void OnEvent(const RaidEvent& event);
  void OnLost(std::size_t slot);
  // `noticeKind`: what the desktop is told it was, when not `kind` (a rebuild that ended
  // between two reads is an activity-ended event, and a rebuild done on the desktop).
  void Deliver(const std::string& kind, std::size_t slot, int priority, const std::string& message,
               std::vector<std::pair<std::string, std::string>> fields, const std::string& disk,
               const std::string& noticeKind = {});
  void WriteTextfile();
  // The cycle's events for --mail, in one message.
  void SendMail();

  Context& context_;
  Session& session_;
  JournalSink& journal_;
  MonitorOptions options_;
  LogFileStore store_;
  EventRecorder recorder_;
  MonitorCycle monitor_;
  FileSystem& files_;
  MonitorWaiter* waiter_ = nullptr;  // while Run runs
  bool programSkipNoted_ = false;
  std::array<bool, kMaxDeviceSlots> enabled_{};
  std::array<bool, kMaxDeviceSlots> answered_{};
  // For the Prometheus text: each enclosure's last read, its last good one and its failures.
  std::array<bool, kMaxDeviceSlots> lastReadGood_{};
  std::array<PollCounters, kMaxDeviceSlots> counters_{};
  bool journalFailureTold_ = false;
  std::vector<std::string> mailLines_;  // this cycle's events, for --mail
  CycleNotices notices_;
  bool notifyFailureTold_ = false;
  std::set<std::string> mailKinds_;
  std::string textfileProblem_;  // the last failure to write the text file, told once
};

}  // namespace caspira::cli
