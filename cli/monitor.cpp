#include "cli/monitor.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string_view>

#include "application/identity.h"
#include "cli/event_program.h"
#include "cli/serial_keyed_file.h"
#include "platform/replace_file.h"
#include "platform/text.h"
#include "sim/sim_world.h"

namespace caspira::cli {
namespace {

constexpr int kPriorityError = 3;
constexpr int kPriorityWarning = 4;
constexpr int kPriorityNotice = 5;
constexpr int kPriorityInfo = 6;

// Every name an event program may get from its event (Deliver, OnEvent): documented as the
// event's, so never inherited from the monitor's own environment.
constexpr const char* kEventVariables[] = {"CASPIRA_EVENT", "CASPIRA_DEVICE", "CASPIRA_SERIAL",
                                           "CASPIRA_SLOT",  "CASPIRA_DISK",   "CASPIRA_PERCENT",
                                           "CASPIRA_LBA",   "CASPIRA_MESSAGE"};

int PriorityOf(RaidEventKind kind) {
  switch (kind) {
    case RaidEventKind::DiskFailed: return kPriorityError;
    case RaidEventKind::DiskRemoved:
    case RaidEventKind::BadSector: return kPriorityWarning;
    case RaidEventKind::RebuildProgress:
    case RaidEventKind::ScanProgress: return kPriorityInfo;
    default: return kPriorityNotice;
  }
}

}  // namespace

const std::vector<std::string>& EventKinds() {
  static const std::vector<std::string> kinds = [] {
    std::vector<std::string> all;
    for (const RaidEventKind kind :
         {RaidEventKind::DiskFailed, RaidEventKind::DiskRemoved, RaidEventKind::BadSector,
          RaidEventKind::DiskInserted, RaidEventKind::DiskInitialized, RaidEventKind::RebuildDone,
          RaidEventKind::ScanDone, RaidEventKind::ScanAborted, RaidEventKind::ActivityEnded,
          RaidEventKind::RebuildProgress, RaidEventKind::ScanProgress})
      all.emplace_back(RaidEventKindName(kind));
    all.emplace_back("device-lost");
    all.emplace_back("test");
    return all;
  }();
  return kinds;
}

std::set<std::string> DefaultProgramEvents() {
  std::set<std::string> kinds(EventKinds().begin(), EventKinds().end());
  kinds.erase("rebuild-progress");
  kinds.erase("scan-progress");
  return kinds;
}

SignalWaiter::SignalWaiter(DeviceChangeSource* changes, double speed)
    : changes_(changes), speed_(speed > 0 ? speed : 1.0) {
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  if (sigprocmask(SIG_BLOCK, &mask, &saved_) != 0) return;
  signalFd_ = signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
}

SignalWaiter::~SignalWaiter() {
  if (signalFd_ >= 0) close(signalFd_);
  sigprocmask(SIG_SETMASK, &saved_, nullptr);
}

WaitResult SignalWaiter::Wait(double seconds) {
  WaitResult result;
  pollfd fds[2] = {{signalFd_, POLLIN, 0},
                   {changes_ != nullptr ? changes_->NotificationFd() : -1, POLLIN, 0}};
  const double real = std::max(0.0, seconds) / speed_ * 1000.0;
  const int timeout = static_cast<int>(std::min(std::ceil(real), 3600000.0));
  if (poll(fds, 2, timeout) <= 0) return result;
  if ((fds[0].revents & POLLIN) != 0) {
    signalfd_siginfo info{};
    while (read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) result.stop = true;
  }
  if ((fds[1].revents & POLLIN) != 0 && changes_ != nullptr)
    result.deviceChange = changes_->TakeNotifications() > 0;
  return result;
}

bool SignalWaiter::StopPending() {
  pollfd fd{signalFd_, POLLIN, 0};
  return signalFd_ >= 0 && poll(&fd, 1, 0) > 0 && (fd.revents & POLLIN) != 0;
}

Monitor::Monitor(Context& context, Session& session, JournalSink& journal, FileSystem& files,
                 MonitorOptions options)
    : context_(context),
      session_(session),
      journal_(journal),
      options_(std::move(options)),
      store_(files, options_.logDirectory),
      recorder_(BuildWindowTitle(), context.clock(), store_,
                [&context](const std::string& problem) {
                  context.env.err << "caspira-cli: " << Latin1ToUtf8(problem) << '\n';
                }),
      monitor_(session.commands(), session.registry(), recorder_),
      files_(files) {
  enabled_.fill(true);
  recorder_.SetEventSink([this](const RaidEvent& event) { OnEvent(event); });
}

void Monitor::Cycle() {
  if (sim::SimWorld* world = context_.World()) world->Advance();
  if (session_.DeviceCount() == 0) return;
  // A device that does not answer is reported by the monitor once it is dropped, not once
  // per failed read.
  PollHooks hooks;
  hooks.enabled = [this](std::size_t slot) { return enabled_[slot]; };
  hooks.answered = [this](std::size_t slot) {
    answered_[slot] = true;
    lastReadGood_[slot] = true;
    counters_[slot].lastGoodRead =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
  hooks.failed = [this](std::size_t slot, const Error&) {
    lastReadGood_[slot] = false;
    ++counters_[slot].failedReads;
  };
  hooks.dropped = [this](std::size_t slot) {
    enabled_[slot] = false;
    // Said once per device that had answered, not again for each new detection of a
    // device that never does.
    if (answered_[slot]) OnLost(slot);
    answered_[slot] = false;
  };
  notices_.NewCycle();
  const PollResult result = monitor_.Poll(hooks);
  monitor_.Record(result);
  // The window then shows its first page; showing a whole record ends the start-up state.
  if (result.answeredMask != 0) static_cast<void>(monitor_.Present(0));
  WriteTextfile();
  SendMail();
}

bool UsableMailAddress(const std::string& address) {
  if (address.empty() || address.front() == '-' || address.size() > 254) return false;
  return std::all_of(address.begin(), address.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
           std::string_view("@._+-").find(c) != std::string::npos;
  });
}

void Monitor::SendMail() {
  if (mailLines_.empty()) return;
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) std::strcpy(host, "localhost");
  std::string kinds;
  for (const std::string& kind : mailKinds_) kinds += (kinds.empty() ? "" : ", ") + kind;
  std::string message = "To: ";
  for (std::size_t i = 0; i < options_.mail.size(); ++i) message += (i > 0 ? ", " : "") + options_.mail[i];
  message +=
      "\nSubject: caspira-cli on " + PrintableText(host) + ": " + kinds +
      "\nAuto-Submitted: auto-generated\nMIME-Version: 1.0\nContent-Type: text/plain; charset=UTF-8\n\n";
  // One message per cycle however many events it had: a flapping cable must not flood a
  // mailbox, nor the mail queue.
  constexpr std::size_t kMaxLines = 100;
  for (std::size_t i = 0; i < mailLines_.size() && i < kMaxLines; ++i) message += mailLines_[i] + "\n";
  if (mailLines_.size() > kMaxLines)
    message +=
        "... and " + std::to_string(mailLines_.size() - kMaxLines) + " more events (see the journal)\n";
  mailLines_.clear();
  mailKinds_.clear();
  std::vector<std::string> args{"-oi", "--"};
  args.insert(args.end(), options_.mail.begin(), options_.mail.end());
  // Handed over also when a stop is pending: sendmail only queues it, and the cycle's events
  // may be why someone stops the monitor.
  const std::string problem =
      RunEventProgram(options_.sendmail, args, {}, options_.programTimeout, {}, RealTime(), message);
  if (!problem.empty()) context_.env.err << "caspira-cli: mail not sent: " << Latin1ToUtf8(problem) << '\n';
}

void Monitor::WriteTextfile() {
  if (options_.textfile.empty()) return;
  std::vector<MetricsInput> metrics;
  for (std::size_t slot = 0; slot < session_.DeviceCount() && slot < monitor_.Watched(); ++slot) {
    MetricsInput in;
    in.reading.info = session_.Info(slot);
    // What the enclosure last said, unless its last read failed: the text then says it is
    // down, not what it said before.
    if (lastReadGood_[slot] && monitor_.Watch(slot).recordRead) in.reading.view = monitor_.View(slot);
    in.counters = counters_[slot];
    in.rate = monitor_.Watch(slot).progress.Rate();
    metrics.push_back(std::move(in));
  }
  std::ostringstream text;
  WritePrometheus(text, metrics);
  // Whole or not at all: node_exporter may read the file at any moment.
  const ReplaceOutcome outcome = ReplaceFile(files_, options_.textfile, text.str());
  const std::string problem =
      outcome ? std::string() : "cannot write " + options_.textfile + ": " + outcome.error;
  if (!problem.empty() && problem != textfileProblem_) context_.env.err << "caspira-cli: " << problem << '\n';
  if (problem.empty() && !textfileProblem_.empty())
    context_.env.err << "caspira-cli: " << options_.textfile << " is written again\n";
  textfileProblem_ = problem;
}

void Monitor::Redetect() {
  session_.Detect();
  enabled_.fill(true);
  monitor_.ResetFailures();
  // The slots may now hold other enclosures.
  lastReadGood_.fill(false);
  counters_.fill({});
  for (std::size_t slot = 0; slot < monitor_.Watched(); ++slot) monitor_.Watch(slot).progress = {};
}

void Monitor::Deliver(const std::string& kind, std::size_t slot, int priority, const std::string& message,
                      std::vector<std::pair<std::string, std::string>> fields, const std::string& disk,
                      const std::string& noticeKind) {
  const EnclosureInfo info = session_.Info(slot);
  JournalEntry entry;
  entry.priority = priority;
  entry.message = Latin1ToUtf8(message);
  entry.fields = {{"CASPIRA_EVENT", kind},
                  {"CASPIRA_DEVICE", Latin1ToUtf8(info.name)},
                  {"CASPIRA_SERIAL", Latin1ToUtf8(info.serial)},
                  {"CASPIRA_SLOT", "D" + std::to_string(slot + 1)}};
  if (!disk.empty()) entry.fields.emplace_back("CASPIRA_DISK", disk);
  for (auto& field : fields) entry.fields.push_back(std::move(field));
  if (const std::string refused = journal_.Send(entry); !refused.empty() && !journalFailureTold_) {
    // Said once: the log file and the program still get every event.
    context_.env.err << "caspira-cli: the systemd journal does not take the events (" << refused
                     << "); they still go to the daily log\n";
    journalFailureTold_ = true;
  }
  if (kind != "test" && options_.programEvents.count(kind) == 0) return;
  if (options_.tellTerminal)
    context_.env.err << "caspira-cli: " << PrintableUtf8(entry.message) << " (" << PrintableText(info.name)
                     << ")\n";
  const std::string& notified = noticeKind.empty() ? kind : noticeKind;
  if (options_.notify) {
    const std::string activity =
        slot < monitor_.Watched()
            ? ActivityLine(monitor_.View(slot).activity, monitor_.Watch(slot).progress.Rate())
            : std::string();
    if (const auto notice = notices_.Take(slot, {notified, info.name, info.serial, message, activity})) {
      const std::string problem = context_.notifier().Notify(*notice);
      if (!problem.empty() && !notifyFailureTold_)
        context_.env.err << "caspira-cli: desktop notifications cannot be shown (" << problem << ")\n";
      notifyFailureTold_ = notifyFailureTold_ || !problem.empty();
    }
  }
  if (!options_.mail.empty()) {
    mailLines_.push_back(PrintableUtf8(entry.message) + "\n    " + kind + ", " + PrintableText(info.name) +
                         ", serial " + PrintableText(info.serial));
    mailKinds_.insert(kind);
  }
  if (options_.program.empty()) return;
  // Once SIGTERM is in, the program is not run for the cycle's remaining events (they are in
  // the log and the journal): a cycle with many events and a slow program would otherwise
  // outlast the service manager's stop timeout and be killed instead of ending cleanly.
  if (waiter_ != nullptr && waiter_->StopPending()) {
    if (!programSkipNoted_)
      context_.env.err << "caspira-cli: stopping; " << PrintableText(options_.program)
                       << " is not run for the remaining events\n";
    programSkipNoted_ = true;
    return;
  }
  std::vector<std::string> args{kind, info.name};
  if (!disk.empty()) args.push_back(disk);
  // The event's values replace inherited ones of the same name, and the names of the event
  // interface the event leaves out are not inherited either: a CASPIRA_DISK or CASPIRA_LBA
  // set where the monitor was started would otherwise pass for this event's. Other CASPIRA_
  // names are the user's own (a script's settings in the service's environment) and stay.
  ProgramEnvironment environment;
  environment.removed.assign(std::begin(kEventVariables), std::end(kEventVariables));
  for (const auto& [name, value] : entry.fields) environment.set.push_back(name + "=" + value);
  environment.set.push_back("CASPIRA_MESSAGE=" + entry.message);
  const std::string problem =
      RunEventProgram(options_.program, args, environment, options_.programTimeout,
                      [this] { return waiter_ != nullptr && waiter_->StopPending(); });
  if (!problem.empty()) context_.env.err << "caspira-cli: " << Latin1ToUtf8(problem) << '\n';
}

void Monitor::OnEvent(const RaidEvent& event) {
  std::vector<std::pair<std::string, std::string>> fields;
  if (event.percent) fields.emplace_back("CASPIRA_PERCENT", std::to_string(*event.percent));
  if (event.lba) fields.emplace_back("CASPIRA_LBA", std::to_string(*event.lba));
  const std::string disk = event.disk ? (*event.disk == DiskPort::P0 ? "P0" : "P1") : "";
  Deliver(std::string(RaidEventKindName(event.kind)), event.slot, PriorityOf(event.kind), event.line,
          std::move(fields), disk, NoticeKind(event));
}

namespace {

// The event states a --oneshot run leaves for the next, by serial: the states' numbers.
constexpr const char* kStateFileName = ".monitor-state";

std::map<std::string, DeviceEventState> ReadStates(FileSystem& files, const std::string& path) {
  std::map<std::string, DeviceEventState> states;
  for (const auto& [serial, values] : ReadSerialKeyed(files, path)) {
    std::istringstream fields(values);
    unsigned flags = 0, scan = 0, badSectors = 0, percent = 0, side = 0;
    if (!(fields >> flags >> scan >> badSectors >> percent >> side)) continue;
    if (flags > 0xFF || scan > 1 || badSectors > 0xFF || percent > 0xFF || side > 1) continue;
    DeviceEventState& state = states[serial];
    state.prevPortFlags = static_cast<std::uint8_t>(flags);
    state.scanActive = scan != 0;
    state.badSectorsSeen = static_cast<std::uint8_t>(badSectors);
    state.lastPercent = static_cast<std::uint8_t>(percent);
    state.progressSide = static_cast<std::uint8_t>(side);
  }
  return states;
}

}  // namespace

int Monitor::RunOnce() {
  const std::string path = options_.logDirectory + "/" + kStateFileName;
  std::map<std::string, DeviceEventState> states = ReadStates(files_, path);
  const std::size_t count = std::min(session_.DeviceCount(), monitor_.Watched());
  // Only a run that knows every enclosure goes on from where the last one stopped; otherwise
  // it records a start, as a program starting does, rather than report a newly found
  // enclosure's every disk as just initialized.
  bool known = count > 0;
  for (std::size_t slot = 0; slot < count; ++slot)
    known = known && states.count(session_.Info(slot).serial) > 0;
  if (known) {
    for (std::size_t slot = 0; slot < count; ++slot)
      monitor_.Watch(slot).events = states[session_.Info(slot).serial];
    monitor_.ResumeRecording();
  }
  Cycle();
  for (std::size_t slot = 0; slot < count; ++slot)
    if (monitor_.Watch(slot).recordRead) states[session_.Info(slot).serial] = monitor_.Watch(slot).events;
  std::map<std::string, std::string> entries;
  for (const auto& [serial, state] : states)
    entries[serial] = std::to_string(state.prevPortFlags) + " " + std::to_string(state.scanActive ? 1 : 0) +
                      " " + std::to_string(state.badSectorsSeen) + " " + std::to_string(state.lastPercent) +
                      " " + std::to_string(state.progressSide);
  if (const ReplaceOutcome saved = WriteSerialKeyed(files_, path, entries); !saved) {
    context_.env.err << "caspira-cli: cannot save " << path << ": " << saved.error
                     << "; the next --oneshot run starts afresh\n";
    return kExitFailed;
  }
  return kExitOk;
}

int Monitor::SendTestEvents() {
  if (session_.DeviceCount() == 0)
    throw CliFailure{kExitNoDevice, "no enclosure found to send a test event for"};
  for (std::size_t slot = 0; slot < session_.DeviceCount(); ++slot) {
    const EnclosureInfo info = session_.Info(slot);
    Deliver("test", slot, kPriorityNotice,
            "Test event for " + info.name + " (D" + std::to_string(slot + 1) + ")", {}, "");
  }
  SendMail();
  return kExitOk;
}

void Monitor::OnLost(std::size_t slot) {
  const EnclosureInfo info = session_.Info(slot);
  Deliver("device-lost", slot, kPriorityError,
          info.name + " (D" + std::to_string(slot + 1) + ") stopped answering", {}, "");
}

int Monitor::Run(MonitorWaiter& waiter) {
  waiter_ = &waiter;
  struct Forget {
    MonitorWaiter*& waiter;
    ~Forget() { waiter = nullptr; }
  } forget{waiter_};
  if (session_.DeviceCount() == 0)
    context_.env.err << "caspira-cli: no enclosure found yet; waiting for one\n";
  constexpr double kNever = std::numeric_limits<double>::infinity();
  const double start = context_.Now();
  const double end = options_.runForSeconds ? start + *options_.runForSeconds : kNever;
  double nextPoll = start;
  double nextRecount = start + kRecountSeconds;
  // When the disks are counted again after a change; never while none is pending.
  double settleAt = kNever;
  for (;;) {
    double now = context_.Now();
    if (now >= end) break;
    if (now >= settleAt) {
      settleAt = kNever;
      if (session_.CountsChanged()) {
        Redetect();
        nextPoll = now;
      }
    }
    if (now >= nextRecount) {
      nextRecount = now + kRecountSeconds;
      const bool dropped = std::any_of(enabled_.begin(), enabled_.end(), [](bool e) { return !e; });
      // A disk another program kept from the last detection may be an enclosure to add.
      const bool unprobed = !session_.InUseDisks().empty();
      if (session_.CountsChanged() || session_.DeviceCount() == 0 || dropped || unprobed) {
        Redetect();
        nextPoll = now;
      }
    }
    if (now >= nextPoll) {
      Cycle();
      nextPoll = std::max(nextPoll + options_.intervalSeconds, now);
      now = context_.Now();
    }
    const double until = std::min({nextPoll, nextRecount, settleAt, end});
    const WaitResult result = waiter.Wait(until - now);
    if (result.stop) break;
    if (result.deviceChange) settleAt = context_.Now() + kDeviceChangeSettleSeconds;
  }
  return kExitOk;
}

}  // namespace caspira::cli
