// What one poll cycle's lines cost the daily log, and what a day of a flapping disk writes:
//
//   log_append_bench [DIRECTORY]    (default: a new directory under /tmp)
//
// For a day's file of 10,000, 1,000,000 and 3,000,000 lines: the time of one cycle's append
// (two lines, written and synced), and for reference the time of writing the whole file
// again, which is what a cycle cost before the log was appended to. Then a whole day of
// polls every 4 seconds over an enclosure whose second disk comes and goes at every poll,
// through the event recorder on the real file system: the lines it logged, the bytes the
// process wrote (write_bytes and wchar of /proc/self/io), the syncs, and the bytes the
// whole-file rewrite would have written for the same day (the sum of the file's sizes at
// each save, computed, not run: it is tens of gigabytes). write_bytes counts what reached the
// storage: a synced append rewrites at least the file's last 4 KiB page, so a day that adds
// lines at every poll costs 21,600 pages there however short its lines.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/linux/local_file_system.h"
#include "raid/event_recorder.h"
#include "raid/log_file_store.h"
#include "raid/record_bytes.h"
#include "support/fakes.h"

namespace caspira {
namespace {

using Clock = std::chrono::steady_clock;

double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A field of /proc/self/io: what this process has written so far.
unsigned long long ProcessIo(const std::string& field) {
  std::ifstream io("/proc/self/io");
  std::string name;
  unsigned long long value = 0;
  while (io >> name >> value)
    if (name == field + ":") return value;
  return 0;
}

// The host's file system, counting the syncs the log asks for and the bytes it hands over.
class CountingFileSystem final : public FileSystem {
 public:
  bool Exists(const std::string& path) override { return real.Exists(path); }
  bool ReadFile(const std::string& path, std::size_t max, std::string& bytes, std::string& error) override {
    return real.ReadFile(path, max, bytes, error);
  }
  bool ReadTail(const std::string& path, std::size_t max, std::string& bytes, bool& whole,
                std::string& error) override {
    return real.ReadTail(path, max, bytes, whole, error);
  }
  bool CreateDirectories(const std::string& path, std::string& error) override {
    return real.CreateDirectories(path, error);
  }
  bool CreateNewFile(const std::string& path, std::string& error) override {
    return real.CreateNewFile(path, error);
  }
  bool WriteFile(const std::string& path, std::string_view bytes, std::string& error) override {
    ++syncs;
    handed += bytes.size();
    return real.WriteFile(path, bytes, error);
  }
  bool AppendFile(const std::string& path, std::string_view bytes, std::string& error) override {
    ++syncs;
    handed += bytes.size();
    return real.AppendFile(path, bytes, error);
  }
  bool Rename(const std::string& from, const std::string& to, std::string& error) override {
    return real.Rename(from, to, error);
  }
  void Remove(const std::string& path) override { real.Remove(path); }

  LocalFileSystem real;
  unsigned long long syncs = 0;
  unsigned long long handed = 0;
};

const std::string kLine = "D1 P1 was initialized, (SATA3), 12/11/26 09:30:04";

void AppendCost(const std::string& dir, std::size_t lines) {
  const std::string path = dir + "/" + std::to_string(lines) + ".log";
  {
    std::ofstream out(path, std::ios::binary);
    for (std::size_t n = 0; n < lines; ++n) out << kLine << "\r\n";
  }
  LocalFileSystem files;
  const LogFileStore store(files, dir);
  const std::vector<std::string> cycle{"D1 P1 was removed, 12/11/26 09:30:08", kLine};
  std::string error;
  // The first sync also flushes the file just written above; it is not a cycle's cost.
  if (!store.Append(path, cycle, error)) std::fprintf(stderr, "append: %s\n", error.c_str());
  std::vector<double> appends;
  for (int n = 0; n < 50; ++n) {
    const auto start = Clock::now();
    if (!store.Append(path, cycle, error)) std::fprintf(stderr, "append: %s\n", error.c_str());
    appends.push_back(MillisecondsSince(start));
  }
  std::sort(appends.begin(), appends.end());

  // The whole-file write a cycle used to cost: the file's lines held, joined, written under
  // a temporary name, synced and renamed over.
  std::vector<std::string> all(lines, kLine);
  std::vector<double> rewrites;
  for (int n = 0; n < 3; ++n) {
    all.insert(all.end(), cycle.begin(), cycle.end());
    const auto start = Clock::now();
    if (!store.Save(path, all, error)) std::fprintf(stderr, "save: %s\n", error.c_str());
    rewrites.push_back(MillisecondsSince(start));
  }
  std::sort(rewrites.begin(), rewrites.end());
  std::printf(
      "%9zu lines  %7.1f MB   append: median %6.2f ms, max %6.2f ms   whole rewrite: median %8.1f ms\n",
      lines, static_cast<double>(std::filesystem::file_size(path)) / 1e6, appends[appends.size() / 2],
      appends.back(), rewrites[rewrites.size() / 2]);
  std::filesystem::remove(path);
}

void FlappingDay(const std::string& dir) {
  std::setlocale(LC_TIME, "C");
  CountingFileSystem files;
  LogFileStore store(files, dir + "/flapping");
  testing::FakeClock clock;
  clock.Set(EncodeDateTime({2026, 12, 11, 0, 0, 0, 0}));
  EventRecorder recorder("Caspira v0.22 RAID Manager", clock, store);
  Sector record = testing::RecordBytes().Ports(0x22).P0Serial("WD-1").P1Serial("WD-2").bytes();
  const Sector info{};
  DeviceEventState state;
  std::vector<RecordedEnclosure> one{RecordedEnclosure{record, info, state, true}};

  const unsigned long long writeBytes = ProcessIo("write_bytes");
  const unsigned long long wchar = ProcessIo("wchar");
  unsigned long long rewriteBytes = 0;  // what a whole-file save per cycle would have written
  const std::string path = store.DailyPath(clock.Now());
  const auto start = Clock::now();
  constexpr int kPolls = 86400 / 4;
  for (int poll = 0; poll < kPolls; ++poll) {
    const std::size_t before = recorder.Log().Count();
    recorder.RecordEvents(one, poll == 0, false);
    if (recorder.Log().Count() != before) rewriteBytes += std::filesystem::file_size(path);
    // The second disk drops out at one poll and is back at the next.
    record =
        testing::RecordBytes().Ports(poll % 2 == 0 ? 0x24 : 0x22).P0Serial("WD-1").P1Serial("WD-2").bytes();
    clock.AdvanceSeconds(4);
  }
  const double seconds = MillisecondsSince(start) / 1000.0;
  std::printf(
      "\nflapping day: %d polls, %zu lines, file %.2f MB, %.1f s\n"
      "  handed to the file system: %.2f MB in %llu synced writes\n"
      "  /proc/self/io: write_bytes %.2f MB, wchar %.2f MB\n"
      "  the whole-file rewrite per cycle would have written %.2f GB\n",
      kPolls, recorder.Log().Count(), static_cast<double>(std::filesystem::file_size(path)) / 1e6, seconds,
      static_cast<double>(files.handed) / 1e6, files.syncs,
      static_cast<double>(ProcessIo("write_bytes") - writeBytes) / 1e6,
      static_cast<double>(ProcessIo("wchar") - wchar) / 1e6, static_cast<double>(rewriteBytes) / 1e9);
}

}  // namespace
}  // namespace caspira

int main(int argc, char** argv) {
  std::string dir;
  if (argc > 1) {
    dir = argv[1];
  } else {
    std::string pattern = "/tmp/caspira-log-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return 1;
    dir = pattern;
  }
  std::printf("daily log in %s\n", dir.c_str());
  for (const std::size_t lines : {10000u, 1000000u, 3000000u}) caspira::AppendCost(dir, lines);
  caspira::FlappingDay(dir);
  if (argc <= 1) std::filesystem::remove_all(dir);
  return 0;
}
