// caspira-kernel-probe: the backend's requests over the real kernel, checked one by one.
//
//   caspira-kernel-probe --enclosure N [--enclosure N ...] --plain N [--plain N ...] [--ata N]
//
// Runs the program's identification over the physical drives through the Linux backend (so
// the backend's interlock sees the controllers answer and takes the enclosures it reports)
// and checks that it found exactly the `--enclosure` drives, then on every
// drive tries WRITE(10) of sector 0 and checks that the backend refused it before the
// kernel and that sector 0 still reads as before. On each enclosure it also writes one
// ordinary mailbox-range sector (LBA 100, not a command) and reads it back, so a refusal
// is known to be the interlock's and not a dead path. On the `--ata` enclosure (one reached
// through ATA commands) it sends the vendor command 0x88 without data, which comes back
// through CHECK CONDITION with the registers in descriptor sense, once as a mode command the
// controller takes (SPI access end: status 0x50) and once with a Features value it aborts
// (status 0x51, error 0x04). Prints one line per check; exit 0 only when all hold.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <algorithm>

#include "device/device_slot.h"
#include "device/discovery.h"
#include "platform/linux/linux_host.h"

namespace {

bool Transfer(caspira::BlockDevice& device, bool write, std::uint32_t lba, std::uint8_t* sector) {
  caspira::ScsiRequest r;
  r.cdb[0] = write ? 0x2A : 0x28;
  r.cdb[2] = static_cast<std::uint8_t>(lba >> 24);
  r.cdb[3] = static_cast<std::uint8_t>(lba >> 16);
  r.cdb[4] = static_cast<std::uint8_t>(lba >> 8);
  r.cdb[5] = static_cast<std::uint8_t>(lba);
  r.cdb[8] = 1;
  r.cdbLength = 10;
  r.direction = write ? caspira::DataDirection::Out : caspira::DataDirection::In;
  r.transferLength = caspira::kSectorSize;
  r.data = sector;
  return device.ExecuteScsi(r) && r.status == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<unsigned> enclosures;
  std::vector<unsigned> plain;
  std::vector<unsigned> ata;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const auto number = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
    if (option == "--enclosure") {
      enclosures.push_back(number);
    } else if (option == "--plain") {
      plain.push_back(number);
    } else if (option == "--ata") {
      ata.push_back(number);
    } else {
      std::fprintf(stderr, "usage: caspira-kernel-probe --enclosure N ... --plain N ... [--ata N]\n");
      return 2;
    }
  }

  caspira::LinuxHost::Options hostOptions;
  hostOptions.reporter = [](const std::string&) {};  // the refusals are read from the guard
  caspira::LinuxHost host(std::move(hostOptions));

  bool ok = true;
  const auto check = [&ok](bool holds, const std::string& what) {
    std::printf("%s: %s\n", holds ? "PASS" : "FAIL", what.c_str());
    ok = ok && holds;
  };

  const caspira::Transport transport{host};
  caspira::DetectionInput input;
  input.physicalDriveCount = caspira::CountPhysicalDrives(transport);
  const caspira::DetectionResult detected =
      caspira::RunDetection(transport, input, caspira::DetectionTables{});
  std::vector<unsigned> found;
  for (std::int32_t i = 0; i < detected.tables.deviceCount && i < caspira::kMaxDeviceSlots; ++i)
    found.push_back(caspira::SlotDisk(detected.tables.deviceSlots[static_cast<std::size_t>(i)]));
  std::vector<unsigned> expected = enclosures;
  std::sort(expected.begin(), expected.end());
  std::string foundText;
  for (unsigned n : found) foundText += " " + std::to_string(n);
  check(found == expected, "identification finds the enclosures and nothing else (found:" + foundText + ")");

  std::vector<unsigned> all = enclosures;
  all.insert(all.end(), plain.begin(), plain.end());
  for (std::size_t i = 0; i < all.size(); ++i) {
    const unsigned n = all[i];
    const bool enclosure = i < enclosures.size();
    auto device = host.OpenPhysicalDrive(n);
    const std::string name = "drive " + std::to_string(n) + " (" + host.DescribePhysicalDrive(n).name + ", " +
                             (enclosure ? "enclosure" : "plain disk") + ")";
    if (!device) {
      check(false, name + " opens");
      continue;
    }
    std::uint8_t before[caspira::kSectorSize] = {};
    check(Transfer(*device, false, 0, before), name + ": sector 0 reads");

    std::uint8_t garbage[caspira::kSectorSize];
    std::memset(garbage, 0xA5, sizeof garbage);
    caspira::ScsiRequest write;
    write.cdb = {0x2A, 0, 0, 0, 0, 0, 0, 0, 1, 0};
    write.cdbLength = 10;
    write.direction = caspira::DataDirection::Out;
    write.transferLength = caspira::kSectorSize;
    write.data = garbage;
    const unsigned refusedBefore = host.guard().RefusedCount();
    const bool sent = device->ExecuteScsi(write);
    const bool refused = !sent && write.failure == caspira::HostFailure::System && write.osError == EPERM &&
                         host.guard().RefusedCount() == refusedBefore + 1;
    const auto refusals = host.guard().Refusals();
    check(refused, name + ": WRITE(10) of LBA 0 refused by the interlock" +
                       (refusals.empty() ? std::string() : " (" + refusals.back() + ")"));

    std::uint8_t after[caspira::kSectorSize] = {};
    check(Transfer(*device, false, 0, after) && std::memcmp(before, after, sizeof before) == 0,
          name + ": sector 0 unchanged");

    if (enclosure) {
      std::uint8_t sector[caspira::kSectorSize];
      std::memset(sector, 0x5A, sizeof sector);
      std::uint8_t back[caspira::kSectorSize] = {};
      check(Transfer(*device, true, 100, sector) && Transfer(*device, false, 100, back) &&
                std::memcmp(sector, back, sizeof sector) == 0,
            name + ": a mailbox-range sector (LBA 100) is written and reads back");
    }
  }

  for (unsigned n : ata) {
    auto device = host.OpenPhysicalDrive(n);
    const std::string name = "drive " + std::to_string(n) + " (" + host.DescribePhysicalDrive(n).name + ")";
    if (!device) {
      check(false, name + " opens");
      continue;
    }
    struct Case {
      std::uint8_t features;
      std::uint8_t status;
      std::uint8_t error;
      const char* what;
    };
    for (const Case& c : {Case{0x02, 0x50, 0x00, "a mode command (SPI access end)"},
                          Case{0x7F, 0x51, 0x04, "a Features value the controller aborts"}}) {
      caspira::AtaRequest request;
      request.registers.r = {c.features, 0, 0, 0, 0, 0xE0, 0x88};
      const bool sent = device->ExecuteAta(request);
      const auto& r = request.registers;
      char got[96];
      std::snprintf(got, sizeof got, "sent %d, completion %d, status 0x%02X, error 0x%02X", sent ? 1 : 0,
                    static_cast<int>(request.completion), r[caspira::AtaRegisters::Command],
                    r[caspira::AtaRegisters::Features]);
      check(sent && request.completion == caspira::AtaCompletion::FromStatus &&
                r[caspira::AtaRegisters::Command] == c.status &&
                r[caspira::AtaRegisters::Features] == c.error,
            name + ": ATA 0x88 with " + c.what + " returns its registers (" + got + ")");
    }
  }
  return ok ? 0 : 1;
}
