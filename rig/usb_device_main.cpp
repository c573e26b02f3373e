// caspira-usb-device: one USB mass-storage device in user space, through FunctionFS, whose
// drive is a drive of the simulated world. The kernel's usb-storage driver sees an ordinary
// USB disk (sdX, sgN) and the program under test reaches the simulated controller through
// the real SCSI stack.
//
//   caspira-usb-device --scenario FILE --drive N --ffs DIR [--flash-out FILE] [--verbose]
//
// With --flash-out, SIGUSR1 makes it write the enclosure's flash, as the simulated world
// holds it at that moment, to FILE (whole: written beside it, then renamed), so that the rig
// can compare the flash with the image a firmware upgrade wrote.
//
// DIR is a mounted FunctionFS instance whose function is linked into a gadget
// configuration; the gadget is bound to a UDC only after this program has written its
// descriptors (DIR/ep1 and DIR/ep2 exist from then on). The program runs until killed; an
// unbind (an empty UDC) and a new bind are a cable pulled and plugged back, and the world
// keeps its state in between.
#include <fcntl.h>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "rig/bot.h"
#include "sim/scenario.h"
#include "sim/sim_world.h"

namespace {

using caspira::rig::Bridge;
using caspira::rig::Cbw;
using caspira::rig::CswStatus;

// dummy_hcd runs at high speed: bulk packets of 512 bytes.
constexpr std::size_t kBulkPacket = 512;

struct Options {
  std::string scenario;
  unsigned drive = 0;
  std::string ffs;
  std::string flashOut;
  bool verbose = false;
};

[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr,
               "caspira-usb-device: %s\nusage: caspira-usb-device --scenario FILE --drive N --ffs DIR "
               "[--flash-out FILE] "
               "[--verbose]\n",
               why);
  std::exit(2);
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  bool haveDrive = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--verbose") {
      o.verbose = true;
      continue;
    }
    if (i + 1 >= argc) Usage(("missing value after " + arg).c_str());
    const std::string value = argv[++i];
    if (arg == "--scenario") {
      o.scenario = value;
    } else if (arg == "--ffs") {
      o.ffs = value;
    } else if (arg == "--flash-out") {
      o.flashOut = value;
    } else if (arg == "--drive") {
      char* end = nullptr;
      const unsigned long n = std::strtoul(value.c_str(), &end, 10);
      if (end == value.c_str() || *end != '\0' || n >= caspira::kMaxPhysicalDrives)
        Usage("--drive takes 0..9");
      o.drive = static_cast<unsigned>(n);
      haveDrive = true;
    } else {
      Usage(("unknown option " + arg).c_str());
    }
  }
  if (o.scenario.empty() || o.ffs.empty() || !haveDrive) Usage("--scenario, --drive and --ffs are needed");
  return o;
}

// The FunctionFS descriptors: one interface (mass storage, SCSI transparent command set,
// Bulk-Only Transport) with a bulk-in and a bulk-out endpoint, at full and high speed.
struct __attribute__((packed)) Descriptors {
  usb_functionfs_descs_head_v2 header;
  __le32 fsCount;
  __le32 hsCount;
  struct __attribute__((packed)) Set {
    usb_interface_descriptor interface;
    usb_endpoint_descriptor_no_audio in;
    usb_endpoint_descriptor_no_audio out;
  } fs, hs;
};

Descriptors::Set DescriptorSet(std::uint16_t packet) {
  Descriptors::Set s{};
  s.interface.bLength = sizeof s.interface;
  s.interface.bDescriptorType = USB_DT_INTERFACE;
  s.interface.bNumEndpoints = 2;
  s.interface.bInterfaceClass = USB_CLASS_MASS_STORAGE;
  s.interface.bInterfaceSubClass = 0x06;  // SCSI transparent command set
  s.interface.bInterfaceProtocol = 0x50;  // Bulk-Only Transport
  s.interface.iInterface = 1;
  s.in.bLength = sizeof s.in;
  s.in.bDescriptorType = USB_DT_ENDPOINT;
  s.in.bEndpointAddress = 1 | USB_DIR_IN;
  s.in.bmAttributes = USB_ENDPOINT_XFER_BULK;
  s.in.wMaxPacketSize = packet;
  s.out = s.in;
  s.out.bEndpointAddress = 2 | USB_DIR_OUT;
  return s;
}

bool WriteAll(int fd, const void* data, std::size_t length) {
  return write(fd, data, length) == static_cast<ssize_t>(length);
}

void WriteDescriptors(int ep0) {
  Descriptors d{};
  d.header.magic = FUNCTIONFS_DESCRIPTORS_MAGIC_V2;
  d.header.length = sizeof d;
  d.header.flags = FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC;
  d.fsCount = 3;
  d.hsCount = 3;
  d.fs = DescriptorSet(64);
  d.hs = DescriptorSet(static_cast<std::uint16_t>(kBulkPacket));
  if (!WriteAll(ep0, &d, sizeof d)) {
    std::perror("caspira-usb-device: writing the descriptors");
    std::exit(1);
  }
  static const char kName[] = "Caspira rig mass storage";
  struct __attribute__((packed)) {
    usb_functionfs_strings_head header;
    __le16 language;
    char name[sizeof kName];
  } strings{};
  strings.header.magic = FUNCTIONFS_STRINGS_MAGIC;
  strings.header.length = sizeof strings;
  strings.header.str_count = 1;
  strings.header.lang_count = 1;
  strings.language = 0x0409;
  std::memcpy(strings.name, kName, sizeof kName);
  if (!WriteAll(ep0, &strings, sizeof strings)) {
    std::perror("caspira-usb-device: writing the strings");
    std::exit(1);
  }
}

class Device {
 public:
  Device(const Options& options, caspira::sim::SimWorld& world, caspira::BlockDevice& drive)
      : options_(options), world_(world), bridge_(drive) {}

  // Writes the drive's flash to `path`: beside it first, then renamed, so that a reader never
  // sees half of it. Between two commands, as the world is only ever used under the lock.
  bool WriteFlash(const std::string& path) {
    std::vector<std::uint8_t> flash;
    {
      std::lock_guard lock(mutex_);
      flash = world_.Flash(options_.drive);
    }
    const std::string part = path + ".part";
    const int fd = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool written = WriteAll(fd, flash.data(), flash.size());
    if (close(fd) != 0 || !written) return false;
    return rename(part.c_str(), path.c_str()) == 0;
  }

  void Open(int ep0) {
    ep0_ = ep0;
    in_ = open((options_.ffs + "/ep1").c_str(), O_RDWR);
    out_ = open((options_.ffs + "/ep2").c_str(), O_RDWR);
    if (in_ < 0 || out_ < 0) {
      std::perror("caspira-usb-device: opening the endpoints");
      std::exit(1);
    }
  }

  // The control endpoint: connection events and the two class requests.
  void ControlLoop() {
    for (;;) {
      usb_functionfs_event events[4];
      const ssize_t n = read(ep0_, events, sizeof events);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        std::perror("caspira-usb-device: ep0");
        std::exit(1);
      }
      for (std::size_t i = 0; i < static_cast<std::size_t>(n) / sizeof events[0]; ++i) Event(events[i]);
    }
  }

  // The bulk endpoints: one command after the other.
  void BulkLoop() {
    std::vector<std::uint8_t> block(kBulkPacket);
    for (;;) {
      const ssize_t n = read(out_, block.data(), block.size());
      if (n < 0) {
        // Unbound or reset under way: a blocking read waits for the next enable.
        if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      caspira::rig::CbwProblem problem{};
      const auto cbw = caspira::rig::ParseCbw(std::span(block.data(), static_cast<std::size_t>(n)), &problem);
      if (!cbw) {
        Note("invalid CBW (%zd bytes, problem %d): stalling until reset", n, static_cast<int>(problem));
        StallUntilReset();
        continue;
      }
      Command(*cbw);
    }
  }

 private:
  __attribute__((format(printf, 2, 3))) void Note(const char* format, ...) {
    if (!options_.verbose) return;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::fprintf(stderr, "[%5ld.%03ld] usb-device %u: ", static_cast<long>(now.tv_sec), now.tv_nsec / 1000000,
                 options_.drive);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
  }

  void Event(const usb_functionfs_event& e) {
    switch (e.type) {
      case FUNCTIONFS_BIND: Note("bind"); break;
      case FUNCTIONFS_UNBIND: Note("unbind"); break;
      case FUNCTIONFS_ENABLE: Note("enable"); break;
      case FUNCTIONFS_DISABLE:
        Note("disable");
        Reset();
        break;
      case FUNCTIONFS_SETUP: Setup(e.u.setup); break;
      default: break;
    }
  }

  void Setup(const usb_ctrlrequest& s) {
    const bool in = (s.bRequestType & USB_DIR_IN) != 0;
    const bool classRequest = (s.bRequestType & USB_TYPE_MASK) == USB_TYPE_CLASS;
    if (classRequest && in && s.bRequest == caspira::rig::kRequestGetMaxLun) {
      const std::uint8_t maxLun = 0;
      Note("GET MAX LUN");
      if (write(ep0_, &maxLun, 1) < 0) std::perror("caspira-usb-device: GET MAX LUN");
      return;
    }
    if (classRequest && !in && s.bRequest == caspira::rig::kRequestBulkOnlyReset) {
      Note("Bulk-Only Mass Storage Reset");
      Reset();
      if (read(ep0_, nullptr, 0) < 0) std::perror("caspira-usb-device: reset status");
      return;
    }
    Note("control request %02x/%02x refused", s.bRequestType, s.bRequest);
    // The transfer in the other direction stalls the control endpoint.
    if (in) {
      if (read(ep0_, nullptr, 0) < 0) return;
    } else if (write(ep0_, nullptr, 0) < 0) {
      return;
    }
  }

  void Reset() {
    std::lock_guard lock(mutex_);
    bridge_.Reset();
    ++resets_;
  }

  // An invalid CBW: both bulk endpoints stall until the host's reset recovery.
  void StallUntilReset() {
    unsigned seen = 0;
    {
      std::lock_guard lock(mutex_);
      seen = resets_;
    }
    std::uint8_t byte = 0;
    (void)!read(in_, &byte, 1);    // a read on the IN endpoint halts it
    (void)!write(out_, &byte, 1);  // a write on the OUT endpoint halts it
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (resets_ != seen) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  void Command(const Cbw& cbw) {
    if (cbw.transferLength > caspira::rig::kMaxTransferBytes) {
      // Neither side can complete such a transfer: stall, and the host's reset recovery follows.
      Note("a data phase of %u bytes is refused", cbw.transferLength);
      StallUntilReset();
      return;
    }
    std::vector<std::uint8_t> dataOut;
    if (!cbw.dataIn && cbw.transferLength > 0) {
      // The device takes all the host offers before it answers.
      dataOut.resize(cbw.transferLength);
      std::size_t got = 0;
      while (got < dataOut.size()) {
        const ssize_t n = read(out_, dataOut.data() + got, dataOut.size() - got);
        if (n <= 0) {
          if (n < 0 && errno == EINTR) continue;
          Note("data-out ended early: %s", n < 0 ? std::strerror(errno) : "short");
          return;
        }
        got += static_cast<std::size_t>(n);
      }
    }
    caspira::rig::CommandResult result;
    {
      std::lock_guard lock(mutex_);
      result = bridge_.Execute(cbw, dataOut);
    }
    Note("op %02x cdb %u bytes, %s %u -> status %d, %zu in, residue %u", cbw.cdb[0], cbw.cdbLength,
         cbw.dataIn ? "in" : "out", cbw.transferLength, static_cast<int>(result.status), result.dataIn.size(),
         result.residue);
    if (cbw.dataIn && cbw.transferLength > 0) {
      if (!result.dataIn.empty() && !WriteAll(in_, result.dataIn.data(), result.dataIn.size())) {
        Note("data-in failed: %s", std::strerror(errno));
        return;
      }
      // Less than the host expects, ending on a packet boundary: no short packet tells the
      // host the data is over, so the endpoint stalls and the host then reads the status.
      if (result.dataIn.size() < cbw.transferLength && result.dataIn.size() % kBulkPacket == 0) {
        std::uint8_t byte = 0;
        (void)!read(in_, &byte, 1);
      }
    }
    const auto csw = caspira::rig::BuildCsw(cbw.tag, result.residue, result.status);
    if (!WriteAll(in_, csw.data(), csw.size())) Note("status failed: %s", std::strerror(errno));
  }

  const Options& options_;
  caspira::sim::SimWorld& world_;
  Bridge bridge_;
  int ep0_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::mutex mutex_;
  unsigned resets_ = 0;
};

std::uint64_t Capacity(caspira::BlockDevice& drive) {
  std::uint8_t answer[8] = {};
  caspira::ScsiRequest request;
  request.cdb[0] = 0x25;  // READ CAPACITY(10)
  request.cdbLength = 10;
  request.direction = caspira::DataDirection::In;
  request.transferLength = sizeof answer;
  request.data = answer;
  if (!drive.ExecuteScsi(request) || request.status != 0) return 0;
  const std::uint64_t last = std::uint64_t{answer[0]} << 24 | std::uint64_t{answer[1]} << 16 |
                             std::uint64_t{answer[2]} << 8 | answer[3];
  return last + 1;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  std::string error;
  const auto scenario = caspira::sim::LoadScenarioFile(options.scenario, error);
  if (!scenario) {
    std::fprintf(stderr, "caspira-usb-device: %s\n", error.c_str());
    return 2;
  }
  caspira::SystemClock clock;
  caspira::sim::SimWorld world(clock, caspira::sim::SimWorld::kProgramLogEntries);
  world.Load(*scenario);
  if (auto* changes = world.DeviceChanges()) changes->TakeNotifications();

  auto drive = world.OpenPhysicalDrive(options.drive);
  if (!drive) {
    std::fprintf(stderr, "caspira-usb-device: drive %u of %s cannot be opened\n", options.drive,
                 options.scenario.c_str());
    return 2;
  }
  // The scenario's volumes on this drive become partitions, so that the kernel makes a
  // node (sdX1, ...) for each.
  unsigned volumes = 0;
  for (const std::string& name : world.ListVolumes())
    if (world.QueryVolume(name).diskNumber == options.drive) ++volumes;
  if (volumes > 0 && !world.StoredSector(options.drive, 0)) {
    const auto table = caspira::rig::PartitionTable(Capacity(*drive), volumes);
    caspira::sim::SectorBytes sector;
    std::copy(table.begin(), table.end(), sector.begin());
    world.PresetSector(options.drive, 0, sector);
  }

  const int ep0 = open((options.ffs + "/ep0").c_str(), O_RDWR);
  if (ep0 < 0) {
    std::perror(("caspira-usb-device: " + options.ffs + "/ep0").c_str());
    return 1;
  }
  WriteDescriptors(ep0);
  Device device(options, world, *drive);
  device.Open(ep0);
  if (!options.flashOut.empty()) {
    // SIGUSR1 is blocked in every thread (they inherit the mask) and taken by this one alone.
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
    std::thread flashWriter([&device, &options, usr1] {
      for (;;) {
        int number = 0;
        if (sigwait(&usr1, &number) != 0) continue;
        if (!device.WriteFlash(options.flashOut))
          std::fprintf(stderr, "caspira-usb-device: writing the flash to %s: %s\n", options.flashOut.c_str(),
                       std::strerror(errno));
      }
    });
    flashWriter.detach();
  }
  std::thread control([&device] { device.ControlLoop(); });
  control.detach();
  device.BulkLoop();
}
