/*
 * Simulates a set of physical drives and named volumes behind the platform's block-device
 * interface, so host code can open drives, send SCSI and ATA requests and watch for device changes
 * against scripted hardware. One mutex guards the world's state, and most entry points first call
 * AdvanceLocked, which applies the scenario steps the clock has reached and moves each device's
 * time forward before anything is read or changed. Handles from OpenPhysicalDrive and OpenVolume
 * remember a drive number and generation. Each request runs through Execute, which checks that
 * generation, takes any injected fault or delay, runs the device, logs the request and charges the
 * latency model. Injected delays and latency pauses are slept with the lock released. Building
 * calls change drives and volumes under the same lock and raise an eventfd counter when the set of
 * devices changes.
 */
#include "sim/sim_world.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "sim/enclosure.h"
#include "sim/plain_disk.h"
#include "sim/sim_bytes.h"

namespace caspira::sim {
namespace {

// Drive number given to handles on volumes with no backing disk; it lies past the drive table, so
// ExecuteScsi and ExecuteAta turn such requests away at their range check.
constexpr unsigned kNoDrive = UINT_MAX;
// ATA requests carry no timeout of their own; the host gives up after this long.
constexpr std::chrono::seconds kAtaTimeout{10};
// A SCSI request with no timeout gets the host's default.
constexpr std::chrono::seconds kDefaultScsiTimeout{60};

// Decides whether a fault's match applies to a logged request. Open matches only opens, and Any
// matches every kind except opens. A vendor match accepts the opcode at byte 1, or at byte 2
// behind a second frame byte: {kVendorFrame, kVendorFrame, op} matches op. An ATA match ignores
// the features register when the match names none.
bool Matches(const RequestMatch& match, const RawRequest& entry) {
  using K = RequestMatch::Kind;
  switch (match.kind) {
    case K::Open: return entry.kind == RawRequest::Kind::Open;
    case K::ScsiOpcode:
      // The emptiness check keeps cdb[0] from being read on a request logged with no CDB bytes.
      return entry.kind == RawRequest::Kind::Scsi && !entry.cdb.empty() && entry.cdb[0] == match.opcode;
    case K::ScsiLba:
      // entry.lba is filled in only for READ(10) and WRITE(10) CDBs of at least ten bytes, so only
      // those commands can match by LBA.
      return entry.kind == RawRequest::Kind::Scsi && !entry.cdb.empty() && entry.cdb[0] == match.opcode &&
             entry.lba == match.lba;
    case K::VendorOpcode:
      return entry.kind == RawRequest::Kind::Scsi && entry.cdb.size() >= 3 &&
             entry.cdb[0] == scsi::kVendorFrame &&
             (entry.cdb[1] == match.opcode ||
              (entry.cdb[1] == scsi::kVendorFrame && entry.cdb[2] == match.opcode));
    case K::AtaCommand:
      return entry.kind == RawRequest::Kind::Ata && entry.ataIn[AtaRegisters::Command] == match.opcode &&
             (!match.features || entry.ataIn[AtaRegisters::Features] == *match.features);
    case K::Any: return entry.kind != RawRequest::Kind::Open;
  }
  // Reached only if kind holds a value outside the enumeration.
  return false;
}

// Adds a fixed per-request cost to per-operation costs scaled by the work the device reported. For
// example, costs of 100, 1000 and 50 microseconds with 2 erases and 3 programs give 100 + 2000 +
// 150 = 2250. A disabled model costs nothing.
std::chrono::microseconds LatencyOf(const LatencyModel& model, const Work& work) {
  if (!model.enabled) return std::chrono::microseconds(0);
  return model.perRequest + model.perSectorErase * work.erases + model.perPageProgram * work.programs +
         model.perFlashRead * work.flashReads;
}

template <typename Duration>
void SleepFor(Duration d) {
  // Zero or negative durations return at once.
  if (d.count() > 0) std::this_thread::sleep_for(d);
}

// The latency model's pauses are kept to the microsecond: sleep most of the pause, then
// wait out the rest, so a benchmark measures the program and not the kernel's timer slack.
void PreciseSleepFor(std::chrono::microseconds d) {
  // Example: 5000 microseconds sleeps until 2000 before the deadline, then yields until it passes.
  // A pause of 2000 or less only yields.
  if (d.count() <= 0) return;
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + d;
  constexpr auto kSpin = std::chrono::microseconds(2000);
  if (d > kSpin) std::this_thread::sleep_until(deadline - kSpin);
  while (Clock::now() < deadline) std::this_thread::yield();
}

}  // namespace

// Counts device changes on an eventfd that a caller can poll. Raise adds one to the counter;
// TakeNotifications reads it back, which also resets it to zero, and returns how many changes
// piled up, capped at UINT_MAX. Because the fd is non-blocking, a read with nothing pending fails
// and yields 0.
class SimWorld::ChangeSource final : public DeviceChangeSource {
 public:
  // If eventfd fails, fd_ is -1; every call then does nothing and DeviceChanges reports no source.
  ChangeSource() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~ChangeSource() override {
    if (fd_ >= 0) close(fd_);
  }
  int NotificationFd() const override { return fd_; }
  unsigned TakeNotifications() override {
    std::uint64_t count = 0;
    if (fd_ < 0 || read(fd_, &count, sizeof count) != sizeof count) return 0;
    return static_cast<unsigned>(std::min<std::uint64_t>(count, UINT_MAX));
  }
  void Raise() {
    const std::uint64_t one = 1;
    if (fd_ >= 0 && write(fd_, &one, sizeof one) != sizeof one) {
      // The counter is full: notifications are pending anyway.
    }
  }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

// A handle that forwards each request to the world together with the drive number, generation and
// volume name it was opened with. It holds a plain reference, so the world must outlive it.
class SimWorld::Device final : public BlockDevice {
 public:
  Device(SimWorld& world, unsigned drive, std::uint64_t generation, std::string volume)
      : world_(world), drive_(drive), generation_(generation), volume_(std::move(volume)) {}
  bool ExecuteScsi(ScsiRequest& request) override {
    return world_.ExecuteScsi(drive_, generation_, volume_, request);
  }
  bool ExecuteAta(AtaRequest& request) override {
    return world_.ExecuteAta(drive_, generation_, volume_, request);
  }

 private:
  SimWorld& world_;
  unsigned drive_;
  std::uint64_t generation_;
  std::string volume_;
};

// Shared and exclusive holders per drive, as flock keeps them for a node. Its own lock: a
// lock may be released while the world is busy, or after it is gone.
class SimWorld::LockTable : public std::enable_shared_from_this<LockTable> {
 public:
  // A drive number past the table gets a bare DriveLock that holds nothing. A request is refused
  // with null while an exclusive holder exists, or when an exclusive request meets shared holders.
  // Shared requests stack: two shared holders followed by an exclusive request give null.
  std::unique_ptr<DriveLock> Take(unsigned drive, DriveLockMode mode) {
    if (drive >= kMaxPhysicalDrives) return std::make_unique<DriveLock>();
    std::lock_guard lock(mutex_);
    Holders& h = holders_[drive];
    if (h.exclusive || (mode == DriveLockMode::Exclusive && h.shared > 0)) return nullptr;
    if (mode == DriveLockMode::Exclusive) {
      h.exclusive = true;
    } else {
      ++h.shared;
    }
    // Held keeps the table alive through a shared_ptr, so releasing still works after the world is
    // destroyed.
    return std::make_unique<Held>(shared_from_this(), drive, mode);
  }

 private:
  struct Holders {
    unsigned shared = 0;
    bool exclusive = false;
  };
  class Held final : public DriveLock {
   public:
    Held(std::shared_ptr<LockTable> table, unsigned drive, DriveLockMode mode)
        : table_(std::move(table)), drive_(drive), mode_(mode) {}
    // Undoes exactly what its mode added: clears the exclusive flag, or drops one shared count.
    ~Held() override {
      std::lock_guard lock(table_->mutex_);
      Holders& h = table_->holders_[drive_];
      if (mode_ == DriveLockMode::Exclusive) {
        h.exclusive = false;
      } else {
        --h.shared;
      }
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    std::shared_ptr<LockTable> table_;
    unsigned drive_;
    DriveLockMode mode_;
  };

  std::mutex mutex_;
  // Indexed by drive number; starts with no holders.
  std::array<Holders, kMaxPhysicalDrives> holders_{};
};

// origin_ captures the clock at construction; world seconds are counted from that point.
SimWorld::SimWorld(Clock& clock, std::size_t logEntries)
    : clock_(clock),
      logEntries_(logEntries),
      origin_(clock.Now()),
      changes_(std::make_unique<ChangeSource>()),
      locks_(std::make_shared<LockTable>()) {}

SimWorld::~SimWorld() = default;

// ---- time ----

double SimWorld::NowSecondsLocked() {
  // A date-time value holds about a microsecond; the world counts in tenths of a
  // millisecond so that a clock stepped by whole seconds gives whole seconds.
  const double seconds = std::round((clock_.Now() - origin_) * 86400.0 * 1e4) / 1e4;
  // The clock difference is in days, so 0.5/86400 days becomes 0.5 s. Taking the maximum keeps
  // world time from running backwards: with applied_ at 12.0 and the clock reading 11.5, the
  // result is 12.0.
  return std::max(applied_, seconds);
}

// advancing_ makes any nested call return at once, so the timeline is not walked twice. The Reset
// destructor clears the flag even if a step throws past it.
void SimWorld::AdvanceLocked() {
  if (advancing_) return;
  advancing_ = true;
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{advancing_};
  const double target = NowSecondsLocked();
  // Each due step first sets time to its own due instant and advances every device to that
  // instant, so the step sees device state as of that moment. With steps at 3 s and 5 s and a
  // target of 6, devices go to 3, the first step runs, then to 5, the second runs, then to 6.
  while (!timeline_.empty() && timeline_.front().at <= target) {
    Timed due = std::move(timeline_.front());
    // The front is always the earliest step, because Load keeps the timeline sorted.
    timeline_.erase(timeline_.begin());
    applied_ = std::max(applied_, due.at);
    for (Drive& d : drives_)
      if (d.device) d.device->AdvanceTo(applied_);
    Apply(due.step);
  }
  // The target is never below any step applied above, since only steps at or before it are taken.
  applied_ = target;
  for (Drive& d : drives_)
    if (d.device) d.device->AdvanceTo(applied_);
}

void SimWorld::Advance() {
  std::lock_guard lock(mutex_);
  AdvanceLocked();
}

double SimWorld::Seconds() {
  std::lock_guard lock(mutex_);
  AdvanceLocked();
  return applied_;
}

// Logs each step with its world time to the millisecond and its scenario line. A step that returns
// a non-empty string is logged as refused with that reason. A step that throws is logged as not
// applied, and the exception does not reach the caller.
void SimWorld::Apply(const ScenarioStep& step) {
  char when[64];
  std::snprintf(when, sizeof when, "%.3f s, line %d: ", applied_, step.line);
  try {
    const std::string refusal = step.apply(*this);
    eventLog_.push_back(when + step.text + (refusal.empty() ? "" : " (refused: " + refusal + ")"));
  } catch (const std::exception& e) {
    eventLog_.push_back(when + step.text + " (not applied: " + e.what() + ")");
  }
}

// Timed steps are placed relative to the current world time, not the origin: loaded at 30 s, a
// step with atSeconds 5 falls due at 35 s. Untimed steps run immediately, in file order. The final
// AdvanceLocked applies any timed step already due, such as one at 0 s.
void SimWorld::Load(const Scenario& scenario) {
  std::lock_guard lock(mutex_);
  AdvanceLocked();
  {
    // Nothing runs ahead while the untimed steps go in, in file order.
    advancing_ = true;
    struct Reset {
      bool& flag;
      ~Reset() { flag = false; }
    } reset{advancing_};
    for (const ScenarioStep& step : scenario.steps) {
      if (step.atSeconds) {
        // loaded_ keeps counting across Load calls, so steps due at the same time run in the order
        // they were loaded, even when they come from different scenarios.
        timeline_.push_back({applied_ + *step.atSeconds, loaded_++, step});
      } else {
        Apply(step);
      }
    }
    // Orders by due time and breaks ties by load order.
    std::stable_sort(timeline_.begin(), timeline_.end(), [](const Timed& a, const Timed& b) {
      return a.at < b.at || (a.at == b.at && a.order < b.order);
    });
  }
  AdvanceLocked();
}

std::vector<std::string> SimWorld::EventLog() {
  std::lock_guard lock(mutex_);
  AdvanceLocked();
  // Returns a copy, taken after due steps have been applied.
  return eventLog_;
}

// ---- the platform layer ----

bool SimWorld::Usable(const Drive& drive, std::uint64_t generation) const {
  // A handle stays usable only while it is plugged in and the drive still has the generation the
  // handle was opened under; Install and Unplug both bump the generation.
  return drive.device != nullptr && drive.generation == generation && !drive.unplugged;
}

bool SimWorld::VolumePresent(const VolumeConfig& volume) const {
  // A volume with no backing disk is always present; one naming a disk past the table never is.
  if (!volume.disk) return true;
  if (*volume.disk >= kMaxPhysicalDrives) return false;
  const Drive& d = drives_[*volume.disk];
  return d.kind != Drive::Kind::Absent && !d.unplugged;
}

// Every attempt is logged as an Open entry, whether it succeeds or fails. A matching Open fault
// makes the open fail and is consumed like any other fault.
std::unique_ptr<BlockDevice> SimWorld::OpenPhysicalDrive(unsigned number) {
  std::lock_guard lock(mutex_);
  AdvanceLocked();
  if (number >= kMaxPhysicalDrives) return nullptr;
  Drive& d = drives_[number];
  RawRequest entry;
  entry.kind = RawRequest::Kind::Open;
  entry.atSeconds = applied_;
  if (d.kind == Drive::Kind::Absent) {
    entry.note = "no drive";
  } else if (d.unplugged) {
    entry.note = "unplugged";
  } else if (d.kind == Drive::Kind::Unopenable) {
    entry.note = "cannot be opened";
  } else if (TakeFault(d, entry)) {
    entry.note = "fault: open failed";
  } else {
    entry.completed = true;
  }
  const bool opened = entry.completed;
  Record(d, std::move(entry));
  if (!opened) return nullptr;
  // The handle carries the drive's current generation and an empty volume name.
  return std::make_unique<Device>(*this, number, d.generation, std::string());
}

std::unique_ptr<BlockDevice> SimWorld::OpenVolume(const std::string& name) {
  std::lock_guard lock(mutex_);
  AdvanceLocked();
  const auto it = volumes_.find(name);
  if (it == volumes_.end() || !VolumePresent(it->second) || !it->second.openable) return nullptr;
  // Requests on this handle fail at the range check, since kNoDrive lies past the drive table.
  if (!it->second.disk) return std::make_unique<Device>(*this, kNoDrive, 0, name);
  const unsigned disk = *it->second.disk;
  // Bound to the disk's generation at open time, so a later install or unplug on that disk ends
  // the handle.
  return std::make_unique<Device>(*this, disk, drives_[disk].generation, name);
}

std::vector<std::string> SimWorld::ListVolumes() {
  std::lock_guard lock(mutex_);
  AdvanceLocked();
  std::vector<std::string> names;
  for (const auto& [name, volume] : volumes_)
    if (VolumePresent(volume)) names.push_back(name);
  return names;
}

VolumeInfo SimWorld::QueryVolume(const std::string& name) {
  std::lock_guard lock(mutex_);
  AdvanceLocked();
  const auto it = volumes_.find(name);
  if (it == volumes_.end() || !VolumePresent(it->second))
    return VolumeInfo{kDriveNoRoot, false, std::nullopt};
  return VolumeInfo{it->second.driveType, it->second.openable, it->second.disk};
}

DeviceChangeSource* SimWorld::DeviceChanges() {
  // Null when the eventfd could not be created.
  return changes_->valid() ? changes_.get() : nullptr;
}

// Returns null when the table finds a conflicting holder.
std::unique_ptr<DriveLock> SimWorld::LockPhysicalDrive(unsigned number, DriveLockMode mode) {
  if (!IsPresent(number)) return std::make_unique<DriveLock>();  // nothing there to keep apart
  return locks_->Take(number, mode);
}

void SimWorld::Notify() {
  changes_->Raise();
}

// ---- requests ----

std::optional<SimWorld::Fault> SimWorld::TakeFault(Drive& drive, const RawRequest& entry) {
  // Faults are tried in the order they were added, and only the first match fires. A counted fault
  // is removed when its count reaches zero: FailNext with count 2 fails two matching requests and
  // then disappears. A fault with no count stays.
  for (auto it = drive.faults.begin(); it != drive.faults.end(); ++it) {
    if (!Matches(it->match, entry)) continue;
    const Fault fault = *it;
    // Erasing invalidates the iterator, which is safe here only because the function returns right
    // after.
    if (it->remaining && --*it->remaining == 0) drive.faults.erase(it);
    return fault;
  }
  return std::nullopt;
}

// A drive holds at most one delay. It is counted down like a fault; with no count, every request
// that reaches the device is delayed.
std::optional<std::chrono::milliseconds> SimWorld::TakeDelay(Drive& drive) {
  if (!drive.delay) return std::nullopt;
  const auto delay = drive.delay->delay;
  if (drive.delay->remaining && --*drive.delay->remaining == 0) drive.delay.reset();
  return delay;
}

// Keeps only the newest logEntries_ requests per drive: with a limit of 3, the fourth entry drops
// the oldest. A limit of 0 keeps nothing.
void SimWorld::Record(Drive& drive, RawRequest entry) {
  if (logEntries_ == 0) return;
  if (drive.raw.size() >= logEntries_) drive.raw.pop_front();
  drive.raw.push_back(std::move(entry));
}

// Runs one request in three phases. Under the lock, it stamps the time and decides whether the
// request reaches the device; a stale handle, a host refusal or a failing fault end it there, and
// a refusing fault answers it through refuse. With the lock released, it sleeps any injected
// delay. Under the lock again, it runs the device, logs the request and charges latency, which it
// sleeps after unlocking.
template <typename Run, typename Refuse>
bool SimWorld::Execute(unsigned drive, std::uint64_t generation, RawRequest entry, const char* refusal,
                       std::chrono::milliseconds timeout, Run&& run, Refuse&& refuse) {
  std::optional<std::chrono::milliseconds> delay;
  {
    std::lock_guard lock(mutex_);
    AdvanceLocked();
    entry.atSeconds = applied_;
    // Callers have already checked the drive number against the table.
    Drive& d = drives_[drive];
    if (!Usable(d, generation)) {
      entry.note = "the device is gone";
    } else if (refusal != nullptr) {
      entry.note = refusal;
    } else if (const auto fault = TakeFault(d, entry)) {
      if (fault->refuse) {
        // The device got the request and said no: the host completed it.
        refuse(entry);
        entry.completed = true;
        entry.note = "fault: refused by the device";
        Record(d, std::move(entry));
        return true;
      }
      entry.note = "fault: request failed";
    } else {
      // A delay is taken only by requests that will reach the device.
      delay = TakeDelay(d);
      entry.completed = true;
    }
    if (!entry.completed) {
      Record(d, std::move(entry));
      return false;
    }
  }
  if (delay) {
    // Example: a 15 s delay on an ATA request, whose timeout is 10 s, sleeps 10 s and then fails
    // without the device ever running.
    if (*delay >= timeout) {
      SleepFor(timeout);
      std::lock_guard lock(mutex_);
      entry.completed = false;
      entry.note = "fault: delayed past its timeout";
      Record(drives_[drive], std::move(entry));
      return false;
    }
    SleepFor(*delay);
  }
  std::chrono::microseconds pause{0};
  bool completed = false;
  {
    std::lock_guard lock(mutex_);
    // Checked again because the drive may have been unplugged or replaced during the delay.
    AdvanceLocked();
    Drive& d = drives_[drive];
    if (!Usable(d, generation)) {
      entry.completed = false;
      entry.note = "the device is gone";
      Record(d, std::move(entry));
      return false;
    }
    Work work;
    completed = run(*d.device, work, entry);
    entry.completed = completed;
    // run returns false when the device rejects the transfer; the request is still logged, as not
    // completed.
    if (!completed) entry.note = "the data phase does not match the command";
    // Notes combine: for example, "the data phase does not match the command; fault: delayed".
    if (delay) entry.note += (entry.note.empty() ? "" : "; ") + std::string("fault: delayed");
    Record(d, std::move(entry));
    // The latency pause follows the work this request caused. latencySpent keeps a running total
    // for SimulatedLatency.
    pause = LatencyOf(d.latency, work);
    d.latencySpent += pause;
  }
  // Paused outside the lock, so other requests and calls can proceed meanwhile.
  PreciseSleepFor(pause);
  return completed;
}

bool SimWorld::ExecuteScsi(unsigned drive, std::uint64_t generation, const std::string& volume,
                           ScsiRequest& request) {
  if (drive >= kMaxPhysicalDrives) return false;  // a volume on no disk of ours
  RawRequest entry;
  entry.kind = RawRequest::Kind::Scsi;
  entry.volume = volume;
  // The copy is capped at the CDB array's size; a cdbLength beyond it is refused below.
  const std::size_t length = std::min<std::size_t>(request.cdbLength, request.cdb.size());
  entry.cdb.assign(request.cdb.begin(), request.cdb.begin() + static_cast<std::ptrdiff_t>(length));
  entry.direction = request.direction;
  entry.transferLength = request.transferLength;
  if ((request.cdb[0] == scsi::kRead10 || request.cdb[0] == scsi::kWrite10) && length >= 10)
    entry.lba = static_cast<std::uint32_t>(GetBe(&request.cdb[2], 4));
  if (request.direction == DataDirection::Out && request.data != nullptr)
    entry.dataOut.assign(request.data, request.data + request.transferLength);

  // The host refuses CDBs shorter than 6 bytes or longer than the array holds; the device never
  // sees them.
  const char* refusal = request.cdbLength < 6 || request.cdbLength > request.cdb.size()
                            ? "the host refuses a CDB of this length"
                            : nullptr;
  const auto timeout =
      request.timeoutSeconds == 0 ? kDefaultScsiTimeout : std::chrono::seconds(request.timeoutSeconds);
  return Execute(
      drive, generation, std::move(entry), refusal, timeout,
      [&request](SimDevice& device, Work& work, RawRequest& logged) {
        // Status is preset to GOOD with no sense, so a device that reports nothing else answers
        // GOOD.
        request.status = scsi::kGood;
        request.senseLength = 0;
        const bool completed = device.Scsi(request, work);
        logged.status = request.status;
        // The sense key is the low four bits of sense byte 2, recorded only when at least three
        // sense bytes came back.
        logged.senseKey = request.senseLength > 2 ? request.sense[2] & 0x0F : 0;
        return completed;
      },
      [&request](RawRequest& logged) {
        // CHECK CONDITION, fixed-format sense: ILLEGAL REQUEST, invalid field in CDB.
        request.status = scsi::kCheckCondition;
        request.sense.fill(0);
        // 0x70 is fixed-format current sense. The sense key goes in byte 2, byte 7 gives 10
        // further bytes (18 in all), and the additional sense code is in byte 12.
        request.sense[0] = 0x70;
        request.sense[2] = 0x05;
        request.sense[7] = 10;
        request.sense[12] = 0x24;
        request.senseLength = 18;
        // Nothing was transferred, so the residual is the whole transfer length.
        request.residual = request.transferLength;
        logged.status = request.status;
        logged.senseKey = 0x05;
      });
}

bool SimWorld::ExecuteAta(unsigned drive, std::uint64_t generation, const std::string& volume,
                          AtaRequest& request) {
  // ATA requests get no host refusal, and always use the fixed 10-second timeout.
  if (drive >= kMaxPhysicalDrives) return false;
  RawRequest entry;
  entry.kind = RawRequest::Kind::Ata;
  entry.volume = volume;
  entry.ataIn = request.registers;
  entry.sectors = request.sectors;
  return Execute(
      drive, generation, std::move(entry), nullptr, kAtaTimeout,
      [&request](SimDevice& device, Work& work, RawRequest& logged) {
        const bool completed = device.Ata(request, work);
        logged.ataOut = request.registers;
        return completed;
      },
      [&request](RawRequest& logged) {
        // Aborted: ERR and DRDY in the status register, ABRT in the error register.
        request.registers[AtaRegisters::Features] = 0x04;
        request.registers[AtaRegisters::Command] = 0x51;
        request.completion = AtaCompletion::FromStatus;
        logged.ataOut = request.registers;
      });
}

// ---- building ----

SimWorld::Drive& SimWorld::DriveAt(unsigned drive) {
  // Bad drive numbers surface as invalid_argument; a scenario step that hits one is logged as not
  // applied.
  if (drive >= kMaxPhysicalDrives) throw std::invalid_argument("no drive " + std::to_string(drive));
  return drives_[drive];
}

Enclosure& SimWorld::EnclosureAt(unsigned drive) {
  Drive& d = DriveAt(drive);
  if (d.enclosure == nullptr) throw std::invalid_argument("no enclosure on drive " + std::to_string(drive));
  return *d.enclosure;
}

// Replaces the device and resets the drive to a fresh, plugged-in state. The generation bump ends
// every open handle, and faults and delays are dropped. The casts rely on callers passing a
// PlainDisk for Disk and an Enclosure for Enclosure.
void SimWorld::Install(unsigned drive, Drive::Kind kind, std::unique_ptr<SimDevice> device) {
  Drive& d = DriveAt(drive);
  d.kind = kind;
  d.device = std::move(device);
  d.disk = kind == Drive::Kind::Disk ? static_cast<PlainDisk*>(d.device.get()) : nullptr;
  d.enclosure = kind == Drive::Kind::Enclosure ? static_cast<Enclosure*>(d.device.get()) : nullptr;
  ++d.generation;
  d.unplugged = false;
  d.faults.clear();
  d.delay.reset();
  Notify();
}

void SimWorld::AddDisk(unsigned drive, PlainDiskConfig config) {
  std::lock_guard lock(mutex_);
  AdvanceLocked();
  Install(drive, Drive::Kind::Disk, std::make_unique<PlainDisk>(std::move(config)));
}

void SimWorld::AddEnclosure(unsigned drive, EnclosureConfig config) {
  const std::uint32_t size = config.flashSize;
  // Power-of-two test: 65536 passes, while 0xC000 fails because 0xC000 & 0xBFFF is 0x8000.
  if (size < kFlashSectorSize || size > 0x1000000 || (size & (size - 1)) != 0)
    throw std::invalid_argument("a flash size is a power of two from 4 KB to 16 MB");
  std::lock_guard lock(mutex_);
  AdvanceLocked();
  // The enclosure starts at the world's current time, not at zero.
  auto enclosure = std::make_unique<Enclosure>(std::move(config), applied_, logEntries_);
  // A flash time source set earlier also applies to enclosures added later.
  if (flashNow_) enclosure->FlashChip().SetTimeSource(flashNow_);
  Install(drive, Drive::Kind::Enclosure, std::move(enclosure));
}

void SimWorld::AddUnopenableDrive(unsigned drive) {
  std::lock_guard lock(mutex_);
  AdvanceLocked();
  // A drive with no device: opening it is logged as "cannot be opened".
  Install(drive, Drive::Kind::Unopenable, nullptr);
}

void SimWorld::RemoveDrive(unsigned drive) {
  std::lock_guard lock(mutex_);
  AdvanceLocked();
  Install(drive, Drive::Kind::Absent, nullptr);
}

void SimWorld::AddVolume(VolumeConfig volume) {
  if (volume.name.empty()) throw std::invalid_argument("a volume needs a name");
  std::lock_guard lock(mutex_);
  AdvanceLocked();
  // A volume with the same name is replaced.
  volumes_[volume.name] = std::move(volume);
  Notify();
}

void SimWorld::RemoveVolume(const std::string& name) {
  std::lock_guard lock(mutex_);
  AdvanceLocked();
  // Notifies only when something was actually removed.
  if (volumes_.erase(name) > 0) Notify();
}

void SimWorld::Unplug(unsigned drive) {
  std::lock_guard lock(mutex_);
  AdvanceLocked();
  Drive& d = DriveAt(drive);
  // An absent or already unplugged drive is left alone, with no generation bump and no
  // notification.
  if (d.kind == Drive::Kind::Absent || d.unplugged) return;
  d.unplugged = true;
  ++d.generation;  // every open handle is dead
  Notify();
}

void SimWorld::Plug(unsigned drive) {
  std::lock_guard lock(mutex_);
  AdvanceLocked();
  Drive& d = DriveAt(drive);
  // Plugging back in does not restore old handles; the unplug already changed the generation.
  if (!d.unplugged) return;
  d.unplugged = false;
  Notify();
}

bool SimWorld::IsEnclosure(unsigned drive) {
  std::lock_guard lock(mutex_);
  AdvanceLocked();
  return drive < kMaxPhysicalDrives && drives_[drive].enclosure != nullptr;
}

bool SimWorld::IsPresent(unsigned drive) {
  std::lock_guard lock(mutex_);
  AdvanceLocked();
  // Unopenable drives have no device, so they count as not present here, and LockPhysicalDrive
  // gives them a lock that holds nothing.
  return drive < kMaxPhysicalDrives && drives_[drive].device != nullptr && !drives_[drive].unplugged;
}

// ---- faults ----

void SimWorld::FailNext(unsigned drive, RequestMatch match, unsigned count) {
  // A count of 0 adds no fault.
  if (count == 0) return;
  std::lock_guard lock(mutex_);
  DriveAt(drive).faults.push_back({match, count});
}

void SimWorld::FailEvery(unsigned drive, RequestMatch match) {
  std::lock_guard lock(mutex_);
  DriveAt(drive).faults.push_back({match, std::nullopt});
}

void SimWorld::RefuseNext(unsigned drive, RequestMatch match, unsigned count) {
  if (count == 0) return;
  std::lock_guard lock(mutex_);
  // The third field marks a fault that the device answers with a refusal rather than a failure.
  DriveAt(drive).faults.push_back({match, count, true});
}

void SimWorld::RefuseEvery(unsigned drive, RequestMatch match) {
  std::lock_guard lock(mutex_);
  DriveAt(drive).faults.push_back({match, std::nullopt, true});
}

// Replaces any earlier delay. A count of 0 removes the delay; no count delays every request.
void SimWorld::Delay(unsigned drive, std::chrono::milliseconds delay, std::optional<unsigned> count) {
  std::lock_guard lock(mutex_);
  Drive& d = DriveAt(drive);
  if (count && *count == 0) {
    d.delay.reset();
  } else {
    d.delay = DelayFault{delay, count};
  }
}

void SimWorld::CorruptRecord(unsigned drive, RecordCorruption mode, std::optional<unsigned> count) {
  std::lock_guard lock(mutex_);
  AdvanceLocked();
  EnclosureAt(drive).CorruptRecord(mode, count);
}

void SimWorld::SetStuckBit(unsigned drive, std::uint32_t address, unsigned bit) {
  std::lock_guard lock(mutex_);
  AdvanceLocked();
  EnclosureAt(drive).AddStuckBit(address, bit);
}

void SimWorld::SetLatency(unsigned drive, const LatencyModel& model) {
  std::lock_guard lock(mutex_);
  DriveAt(drive).latency = model;
}

void SimWorld::ClearFaults(unsigned drive) {
  std::lock_guard lock(mutex_);
  AdvanceLocked();
  Drive& d = DriveAt(drive);
  d.faults.clear();
  d.delay.reset();
  // An enclosure's own injected faults are cleared too.
  if (d.enclosure != nullptr) d.enclosure->ClearFaults();
}

// ---- RAID events ----

template <typename F>
auto SimWorld::OnEnclosure(unsigned drive, F&& f) {
  // Runs f on the drive's enclosure under the lock, after advancing time, and returns what f
  // returns. A drive without an enclosure throws invalid_argument.
  std::lock_guard lock(mutex_);
  AdvanceLocked();
  return f(EnclosureAt(drive));
}

// Each RAID call returns the enclosure's answer string; when called from a scenario step, Apply
// logs a non-empty answer as a refusal.
std::string SimWorld::RemoveDisk(unsigned drive, Port port) {
  return OnEnclosure(drive, [&](Enclosure& e) { return e.RemoveDisk(port); });
}
std::string SimWorld::InsertDisk(unsigned drive, Port port, std::optional<SimDisk> disk) {
  return OnEnclosure(drive, [&](Enclosure& e) { return e.InsertDisk(port, disk); });
}
std::string SimWorld::InitializeDisk(unsigned drive, Port port) {
  return OnEnclosure(drive, [&](Enclosure& e) { return e.InitializeDisk(port); });
}
std::string SimWorld::FailDisk(unsigned drive, Port port) {
  return OnEnclosure(drive, [&](Enclosure& e) { return e.FailDisk(port); });
}
std::string SimWorld::StartRebuild(unsigned drive, Port target, ActivitySpeed speed, double fromPercent) {
  return OnEnclosure(drive, [&](Enclosure& e) { return e.StartRebuild(target, speed, fromPercent); });
}
std::string SimWorld::StartScan(unsigned drive, Port port, std::uint64_t firstLba, std::uint64_t lastLba,
                                ActivitySpeed speed) {
  return OnEnclosure(drive, [&](Enclosure& e) { return e.StartScan(port, firstLba, lastLba, speed); });
}
std::string SimWorld::StopScan(unsigned drive, Port port) {
  return OnEnclosure(drive, [&](Enclosure& e) { return e.StopScan(port); });
}
std::string SimWorld::ReportBadSectors(unsigned drive, Port port, const std::vector<std::uint32_t>& lbas) {
  return OnEnclosure(drive, [&](Enclosure& e) { return e.ReportBadSectors(port, lbas); });
}
std::string SimWorld::AddDefects(unsigned drive, Port port, const std::vector<std::uint64_t>& lbas) {
  return OnEnclosure(drive, [&](Enclosure& e) { return e.AddDefects(port, lbas); });
}
std::string SimWorld::ChangeSettings(unsigned drive, bool buzzerSounds, bool autoScan) {
  return OnEnclosure(drive, [&](Enclosure& e) { return e.ChangeSettings(buzzerSounds, autoScan); });
}
RaidState SimWorld::Raid(unsigned drive) {
  return OnEnclosure(drive, [&](Enclosure& e) { return e.Raid(); });
}
void SimWorld::SetRaid(unsigned drive, const RaidState& state) {
  return OnEnclosure(drive, [&](Enclosure& e) { return e.SetRaid(state); });
}

// ---- inspection ----

std::vector<ControllerCommand> SimWorld::Commands(unsigned drive) {
  // Copied into a vector, so the caller's result does not depend on the enclosure's container
  // after the lock is released.
  return OnEnclosure(drive, [&](Enclosure& e) {
    const auto& commands = e.Commands();
    return std::vector<ControllerCommand>(commands.begin(), commands.end());
  });
}
std::vector<std::uint8_t> SimWorld::Flash(unsigned drive) {
  return OnEnclosure(drive, [&](Enclosure& e) { return e.Flash(); });
}
void SimWorld::PresetFlash(unsigned drive, std::uint32_t address, const std::vector<std::uint8_t>& bytes) {
  return OnEnclosure(drive, [&](Enclosure& e) { return e.PresetFlash(address, bytes); });
}
void SimWorld::EraseFlashFrom(unsigned drive, std::uint32_t address) {
  return OnEnclosure(drive, [&](Enclosure& e) {
    const std::uint32_t size = static_cast<std::uint32_t>(e.Flash().size());
    if (address >= size)
      throw std::invalid_argument("flash address " + std::to_string(address) + " is past the end of the " +
                                  std::to_string(size) + "-byte flash");
    // The start rounds down to a flash sector boundary: with 4096-byte sectors, 0x5123 becomes
    // 0x5000, and everything from there to the end is set to 0xFF.
    const std::uint32_t start = address & ~(kFlashSectorSize - 1);
    // Through the preset, so that a record slot it covers is forgotten as an erase would.
    e.PresetFlash(start, std::vector<std::uint8_t>(size - start, 0xFF));
  });
}
FlashExposure SimWorld::Exposure(unsigned drive) {
  return OnEnclosure(drive, [&](Enclosure& e) { return e.FlashChip().Exposure(); });
}
void SimWorld::ResetExposure(unsigned drive) {
  return OnEnclosure(drive, [&](Enclosure& e) { e.FlashChip().ResetExposure(); });
}
void SimWorld::SetFlashTimeSource(FlashTimeSource now) {
  std::lock_guard lock(mutex_);
  // Kept so that enclosures added later pick it up, and applied now to every existing enclosure.
  flashNow_ = std::move(now);
  for (Drive& d : drives_)
    if (d.enclosure != nullptr) d.enclosure->FlashChip().SetTimeSource(flashNow_);
}
StatusRecordBytes SimWorld::LiveRecord(unsigned drive) {
  return OnEnclosure(drive, [&](Enclosure& e) { return e.LiveRecord(); });
}
ControllerFlags SimWorld::Flags(unsigned drive) {
  return OnEnclosure(drive, [&](Enclosure& e) { return e.Flags(); });
}
std::optional<std::uint32_t> SimWorld::NewestRecordSlot(unsigned drive) {
  return OnEnclosure(drive, [&](Enclosure& e) { return e.NewestRecordSlot(); });
}

std::vector<RawRequest> SimWorld::RawLog(unsigned drive) {
  std::lock_guard lock(mutex_);
  AdvanceLocked();
  const Drive& d = DriveAt(drive);
  // A copy of the drive's retained requests, oldest first.
  return {d.raw.begin(), d.raw.end()};
}

std::chrono::microseconds SimWorld::SimulatedLatency(unsigned drive) {
  std::lock_guard lock(mutex_);
  // Total of all latency pauses charged on this drive since the last ClearLogs.
  return DriveAt(drive).latencySpent;
}

void SimWorld::ClearLogs() {
  std::lock_guard lock(mutex_);
  AdvanceLocked();
  // Request logs, latency totals and enclosure command lists are reset; the scenario event log is
  // left as it is.
  for (Drive& d : drives_) {
    d.raw.clear();
    d.latencySpent = std::chrono::microseconds(0);
    if (d.enclosure != nullptr) d.enclosure->ClearCommands();
  }
}

std::optional<SectorBytes> SimWorld::StoredSector(unsigned drive, std::uint64_t lba) {
  std::lock_guard lock(mutex_);
  AdvanceLocked();
  Drive& d = DriveAt(drive);
  // A drive holds either a disk or an enclosure, so at most one of these branches applies.
  if (d.disk != nullptr) return d.disk->store().Stored(lba);
  if (d.enclosure != nullptr) return d.enclosure->store().Stored(lba);
  throw std::invalid_argument("no disk or enclosure on drive " + std::to_string(drive));
}

void SimWorld::PresetSector(unsigned drive, std::uint64_t lba, const SectorBytes& bytes) {
  std::lock_guard lock(mutex_);
  AdvanceLocked();
  Drive& d = DriveAt(drive);
  // Writes straight into the store, bypassing the request path, faults, logs and latency.
  if (d.disk != nullptr) return d.disk->store().Write(lba, bytes.data());
  if (d.enclosure != nullptr) return d.enclosure->store().Write(lba, bytes.data());
  throw std::invalid_argument("no disk or enclosure on drive " + std::to_string(drive));
}

// Copies the first kClonedSectors sectors from one drive into another drive's store.
void SimWorld::CloneData(unsigned drive, unsigned from) {
  std::lock_guard lock(mutex_);
  AdvanceLocked();
  Drive& source = DriveAt(from);
  Drive& target = DriveAt(drive);
  SectorStore* store = target.disk != nullptr        ? &target.disk->store()
                       : target.enclosure != nullptr ? &target.enclosure->store()
                                                     : nullptr;
  // The source may be any device; the target needs a sector store.
  if (source.device == nullptr || store == nullptr)
    throw std::invalid_argument("clone-data needs a disk or enclosure on drives " + std::to_string(drive) +
                                " and " + std::to_string(from));
  // One READ(10) of the whole range, as the imager sends it, straight to the device: the
  // source answers its own sectors as it would to anyone reading them.
  std::vector<std::uint8_t> bytes(std::size_t{kClonedSectors} * kSectorSize);
  ScsiRequest read;
  // The CDB asks for LBA 0 (bytes 2 to 5 left at zero), with the sector count in byte 8, the low
  // byte of its transfer length.
  read.cdb = {scsi::kRead10, 0, 0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(kClonedSectors), 0};
  read.direction = DataDirection::In;
  read.transferLength = static_cast<std::uint32_t>(bytes.size());
  read.data = bytes.data();
  Work work;
  // Calling the device directly skips faults, delays, the request log and latency.
  if (!source.device->Scsi(read, work) || read.status != scsi::kGood)
    throw std::invalid_argument("drive " + std::to_string(from) + " cannot be read for a copy");
  // Each sector lands at the same LBA on the target.
  for (std::uint32_t lba = 0; lba < kClonedSectors; ++lba)
    store->Write(lba, bytes.data() + lba * kSectorSize);
}

}  // namespace caspira::sim
