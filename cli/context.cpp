#include "cli/context.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <ostream>

#include "application/flash_records.h"
#include "cli/session.h"
#include "platform/linux/linux_host.h"
#include "platform/linux/local_file_system.h"
#include "platform/linux/logind_inhibitor.h"
#include "platform/linux/session_notifier.h"
#include "platform/linux/systemd_journal.h"
#include "platform/process.h"
#include "platform/text.h"
#include "sim/scenario.h"
#include "sim/sim_world.h"

namespace caspira::cli {
namespace {

// The simulated world does not name its disks: drive N gets the name the N-th SCSI disk
// has on Linux, where drive N is the N-th of them in kernel order.
DriveName SimulatedName(unsigned drive) {
  return DriveName{std::string("sd") + static_cast<char>('a' + drive), {}};
}

// The host's own numbering: a disk keeps its number while others come and go, so the N-th
// disk in kernel-name order may be another one.
DriveName LinuxName(LinuxHost& host, unsigned drive) {
  const std::optional<linux_backend::ScsiDisk> disk = host.NumberedDisk(drive);
  if (!disk) return {"drive" + std::to_string(drive), {}};
  return DriveName{disk->name, disk->sg.value_or("")};
}

}  // namespace

int ExitCodeOf(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NoDevice: return kExitNoDevice;
    case ErrorKind::InvalidDrive:
    case ErrorKind::NotAnswering:
    case ErrorKind::NoUpgradeTarget:
    case ErrorKind::NoUpgradeMode:
    case ErrorKind::RecordUnreadable: return kExitNotAnswering;
    case ErrorKind::InUse:
    case ErrorKind::Busy:
    case ErrorKind::NoImage:
    case ErrorKind::ShortImage:
    case ErrorKind::VersionMismatch:
    case ErrorKind::DeviceBusy:
    case ErrorKind::IncompleteFlash:
    case ErrorKind::BackupFailed:
    case ErrorKind::Declined: return kExitRefused;
    case ErrorKind::NotSent:
    case ErrorKind::Refused:
    case ErrorKind::Transport:
    case ErrorKind::Os:
    case ErrorKind::NoMemory:
    case ErrorKind::FlashFailed:
    case ErrorKind::VerifyFailed: return kExitFailed;
  }
  return kExitFailed;
}

const char* OutcomeName(ErrorKind kind) {
  switch (kind) {
    // Scripts have always seen these under the names of their neighbours.
    case ErrorKind::NoUpgradeTarget: return "no-upgrade-mode";
    case ErrorKind::VerifyFailed: return "flash-failed";
    default: return ErrorKindName(kind);
  }
}

std::string CauseText(const Error& error) {
  if (!error.cause) return "";
  const RequestOutcome& cause = *error.cause;
  const auto hex = [](unsigned value, int width) {
    char text[8];
    std::snprintf(text, sizeof text, "%0*Xh", width, value);
    return std::string(text);
  };
  std::string text;
  switch (cause.category) {
    case RequestCategory::Good:
    case RequestCategory::DeviceStatus:
      if (cause.sense) {
        text = "the device answered with sense key " + hex(cause.sense->key, 1) + ", ASC " +
               hex(cause.sense->asc, 2) + ", ASCQ " + hex(cause.sense->ascq, 2);
        if (cause.sense->deferred) text += " (for an earlier command)";
      } else {
        text = "the device answered with status " + hex(cause.status, 2);
      }
      break;
    case RequestCategory::TransportError: text = "the host could not complete the request"; break;
    case RequestCategory::OsError:
      text = "the system refused the request: errno " + std::to_string(cause.osError) + " (" +
             std::strerror(cause.osError) + ")";
      break;
    case RequestCategory::NoMemory: text = "no memory for the request; nothing was sent"; break;
    case RequestCategory::NotSent: text = "the request was not sent"; break;
  }
  if (cause.residual != 0 && cause.category == RequestCategory::Good)
    text += "; " + std::to_string(cause.residual) + " bytes were not transferred";
  return text;
}

Context::Context(Environment& environment) : env(environment) {}

Context::~Context() = default;

Clock& Context::clock() {
  if (env.clock != nullptr) return *env.clock;
  if (!systemClock_) systemClock_ = std::make_unique<SystemClock>();
  if (speed == 1.0) return *systemClock_;
  if (!scaledClock_) scaledClock_ = std::make_unique<ScaledClock>(*systemClock_, speed);
  return *scaledClock_;
}

double Context::Now() {
  return clock().Now() * 86400.0;
}

sim::SimWorld* Context::World() {
  return env.world != nullptr ? env.world : ownWorld_.get();
}

Session& Context::OpenSession() {
  if (session_) return *session_;
  DeviceHost* host = nullptr;
  std::function<DriveName(unsigned)> names = SimulatedName;
  if (env.linuxHost != nullptr) {
    names = [hostRef = env.linuxHost](unsigned drive) { return LinuxName(*hostRef, drive); };
    host = env.linuxHost;
  } else if (env.world != nullptr) {
    host = env.world;
  } else if (!scenarioPath.empty()) {
    std::string error;
    const auto scenario = sim::LoadScenarioFile(scenarioPath, error);
    if (!scenario) throw CliFailure{kExitUsage, Latin1ToUtf8(error)};
    ownWorld_ = std::make_unique<sim::SimWorld>(clock(), sim::SimWorld::kProgramLogEntries);
    ownWorld_->Load(*scenario);
    for (const std::string& note : ownWorld_->EventLog())
      if (note.find("(not applied") != std::string::npos || note.find("(refused") != std::string::npos)
        env.err << "caspira-cli: " << Latin1ToUtf8(note) << '\n';
    // Building the world is not a change anyone should hear about.
    if (auto* changes = ownWorld_->DeviceChanges()) changes->TakeNotifications();
    host = ownWorld_.get();
  } else {
    auto linuxHost = std::make_unique<LinuxHost>();
    names = [hostRef = linuxHost.get()](unsigned drive) { return LinuxName(*hostRef, drive); };
    host = linuxHost.get();
    linuxHost_ = std::move(linuxHost);
  }
  session_ = std::make_unique<Session>(env, *host, names);
  session_->Detect();
  return *session_;
}

JournalSink& Context::journal() {
  if (env.journal != nullptr) return *env.journal;
  if (!systemJournal_) systemJournal_ = std::make_unique<SystemdJournal>("caspira-cli");
  return *systemJournal_;
}

std::string Context::StateDirectory() const {
  const bool simulated = !scenarioPath.empty() || env.world != nullptr;
  // A simulated world's writes are kept apart from the real enclosures' history.
  const std::string directory = !stateDirectory.empty()       ? stateDirectory
                                : !env.stateDirectory.empty() ? env.stateDirectory
                                : simulated                   ? UserStateDirectory("caspira-sim")
                                                              : UserStateDirectory("caspira");
  if (directory.empty())
    throw CliFailure{kExitUsage,
                     "no home directory and no XDG_STATE_HOME: give the state directory with --state-dir"};
  // An upgrade runs as root and keeps the flash as it was here: never where another user
  // could read it or swap the files for links. (A missing directory is made for its user.)
  if (std::error_code ignored; std::filesystem::exists(directory, ignored))
    if (const std::string problem = PrivateDirectoryProblem(directory); !problem.empty())
      throw CliFailure{kExitUsage, "the state directory is not this user's own: " + problem +
                                       "; give one with --state-dir"};
  return directory;
}

FileSystem& Context::Files() {
  if (!files_) files_ = std::make_unique<LocalFileSystem>();
  return *files_;
}

FlashRecords& Context::Records() {
  if (records_) return *records_;
  const bool simulated = !scenarioPath.empty() || env.world != nullptr;
  const std::string directory = StateDirectory();
  Files();
  // Paths in the history name the copies wherever the history is read from.
  std::error_code ignored;
  const std::filesystem::path absolute = std::filesystem::absolute(directory, ignored);
  // A simulated world's writes stay out of the system's journal (a test's own journal hears
  // of them).
  JournalSink* sink = env.journal != nullptr || !simulated ? &journal() : nullptr;
  records_ = std::make_unique<FlashRecords>(*files_, absolute.empty() ? directory : absolute.string(),
                                            clock(), sink);
  return *records_;
}

Inhibitor* Context::inhibitor() {
  if (env.inhibitor != nullptr) return env.inhibitor;
  // Writing a simulated flash is no reason to keep the real machine up.
  if (!scenarioPath.empty() || env.world != nullptr) return nullptr;
  if (!logind_) logind_ = std::make_unique<LogindInhibitor>("caspira-cli");
  return logind_.get();
}

DesktopNotifier& Context::notifier() {
  if (env.notifier != nullptr) return *env.notifier;
  if (!sessionNotifier_) sessionNotifier_ = std::make_unique<SessionNotifier>("io.caspira.Caspira");
  return *sessionNotifier_;
}

int Context::Report(const CliFailure& failure) const {
  if (!failure.message.empty()) env.err << "caspira-cli: " << failure.message << '\n';
  return failure.code;
}

}  // namespace caspira::cli
