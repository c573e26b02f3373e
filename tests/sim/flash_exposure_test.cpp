// The flash's blank window: how long sectors stay erased and not yet written again, counted
// on a time source the test moves, on the chip alone and through an enclosure's controller.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "sim/spi_flash.h"
#include "sim_fixture.h"

namespace caspira::sim::testing {
namespace {

using std::chrono::steady_clock;

// Checks the flash's record of blank windows, which are stretches of time during which at least
// one sector has been erased and not yet had all sixteen of its pages programmed again. Each case
// scripts erases, page programs and presets at set seconds on a clock moved by hand. It plays them
// into a fresh SpiFlash and compares Exposure() at a chosen time. Later tests cover ResetExposure
// and the same record as the world keeps it for each enclosure's flash.
constexpr std::uint32_t kSectorA = 0x10000;
constexpr std::uint32_t kSectorB = 0x11000;

// A time source the test moves by hand, shared with whatever reads it.
struct ManualTime {
  // The reading lives behind a shared_ptr. The lambda from Source copies the pointer, so it sees
  // every later At and stays valid inside the flash after this object is gone. The reading starts
  // at the clock's epoch.
  std::shared_ptr<steady_clock::time_point> now = std::make_shared<steady_clock::time_point>();
  FlashTimeSource Source() const {
    return [now = now] { return *now; };
  }
  // Puts the reading the given number of seconds past the epoch, so At(2.5) is 2.5 s after a
  // default time_point. Durations the flash reports then come out as differences of these numbers.
  void At(double seconds) const {
    *now = steady_clock::time_point(
        std::chrono::duration_cast<steady_clock::duration>(std::chrono::duration<double>(seconds)));
  }
};

// What happens to the chip, and when.
struct Op {
  enum class Do : std::uint8_t { Erase, Program, Preset };
  double at;
  Do what;
  std::uint32_t address;
  // 256 is one page. Erase passes 0, since an erase takes a sector address and no length.
  std::uint32_t length = 256;
};

struct Script {
  std::vector<Op> ops;
  Script& Erase(double at, std::uint32_t sector) {
    ops.push_back({at, Op::Do::Erase, sector, 0});
    return *this;
  }
  Script& Program(double at, std::uint32_t address, std::uint32_t length = 256) {
    ops.push_back({at, Op::Do::Program, address, length});
    return *this;
  }
  // Every page of the sector but `skip`, each from `offset` into the page.
  Script& Pages(double at, std::uint32_t sector, int skip = -1, std::uint32_t offset = 0,
                std::uint32_t length = 256) {
    // Sixteen 256-byte pages make the 0x1000 bytes between kSectorA and kSectorB. With offset 0x80
    // and length 1, each page gets a single byte, which one case shows is enough to count the
    // page.
    for (std::uint32_t page = 0; page < 16; ++page)
      if (static_cast<int>(page) != skip) Program(at, sector + page * 256 + offset, length);
    return *this;
  }
  Script& Preset(double at, std::uint32_t address, std::uint32_t length) {
    ops.push_back({at, Op::Do::Preset, address, length});
    return *this;
  }
};

struct ExposureCase {
  std::string name;
  Script script;
  double askedAt;
  FlashExposure expected;
};

void Play(SpiFlash& flash, const ManualTime& time, const Script& script) {
  // One zeroed buffer of a sector's size is the data for every program and preset, so any length
  // up to kFlashSectorSize stays inside it.
  const std::vector<std::uint8_t> zeros(kFlashSectorSize, 0x00);
  for (const Op& op : script.ops) {
    // The clock is moved before each operation, so the flash stamps each one with its own scripted
    // time.
    time.At(op.at);
    switch (op.what) {
      case Op::Do::Erase: flash.EraseSector(op.address); break;
      case Op::Do::Program: flash.ProgramPage(op.address, zeros.data(), op.length); break;
      case Op::Do::Preset: flash.Preset(op.address, zeros.data(), op.length); break;
    }
  }
}

void ExpectExposure(const FlashExposure& got, const FlashExposure& expected) {
  EXPECT_EQ(got.maxIncompleteSectors, expected.maxIncompleteSectors);
  // DOUBLE_EQ suffices here because every expected value is a difference of whole-second times set
  // through At.
  EXPECT_DOUBLE_EQ(got.longestSeconds, expected.longestSeconds);
  EXPECT_DOUBLE_EQ(got.totalSeconds, expected.totalSeconds);
  EXPECT_EQ(got.incompleteNow, expected.incompleteNow);
}

TEST(FlashExposureTest, CountsSectorsFromTheirEraseUntilEveryPageIsWrittenAgain) {
  // Each expectation reads {most sectors incomplete at once, longest stretch, total of stretches,
  // incomplete now}. A stretch runs while any sector is incomplete. In "two sectors at once", A is
  // open from 0 to 2 and B from 1 to 4, which makes one stretch from 0 to 4: 4 and 4, with 2 open
  // at once. In "two stretches", 0 to 4 and 10 to 11 give longest 4 and total 5. An open stretch
  // counts up to askedAt.
  const std::vector<ExposureCase> cases = {
      {"all sixteen pages programmed", Script().Erase(0, kSectorA).Pages(3, kSectorA), 10, {1, 3, 3, 0}},
      {"two sectors at once",
       Script().Erase(0, kSectorA).Erase(1, kSectorB).Pages(2, kSectorA).Pages(4, kSectorB),
       9,
       {2, 4, 4, 0}},
      {"two stretches one after the other",
       Script().Erase(0, kSectorA).Pages(4, kSectorA).Erase(10, kSectorB).Pages(11, kSectorB),
       20,
       {1, 4, 5, 0}},
      {"one page never programmed: the stretch is open and counts up to now",
       Script().Erase(0, kSectorA).Pages(1, kSectorA, 7),
       6,
       {1, 6, 6, 1}},
      {"a few bytes of each page count for the page",
       Script().Erase(0, kSectorA).Pages(2, kSectorA, -1, 0x80, 1),
       5,
       {1, 2, 2, 0}},
      {"a page programmed twice still leaves the others to do",
       Script().Erase(0, kSectorA).Program(1, kSectorA).Program(1, kSectorA + 0x10),
       3,
       {1, 3, 3, 1}},
      {"a second erase voids the pages programmed before it",
       Script().Erase(0, kSectorA).Pages(1, kSectorA, 15).Erase(2, kSectorA).Program(3, kSectorA + 0xF00),
       5,
       {1, 5, 5, 1}},
      {"programs into a sector that was never erased change nothing",
       Script().Pages(1, kSectorA, 3),
       5,
       {0, 0, 0, 0}},
      {"presets neither erase nor write a sector",
       Script()
           .Preset(0, kSectorB, kFlashSectorSize)
           .Erase(1, kSectorA)
           .Preset(2, kSectorA, kFlashSectorSize),
       5,
       {1, 4, 4, 1}},
  };
  for (const ExposureCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own clock and flash, so no erase carries over into the next case.
    ManualTime time;
    SpiFlash flash(kDefaultFlashSize, time.Source());
    Play(flash, time, c.script);
    time.At(c.askedAt);
    ExpectExposure(flash.Exposure(), c.expected);
  }
}

TEST(FlashExposureTest, AResetStartsANewPeriodWithTheSectorsStillIncomplete) {
  ManualTime time;
  SpiFlash flash(kDefaultFlashSize, time.Source());
  // Both sectors are erased at 0 and A is finished at 10. At the reset at 12, B is still open, so
  // the new period starts with one incomplete sector and no seconds.
  Play(flash, time, Script().Erase(0, kSectorA).Erase(0, kSectorB).Pages(10, kSectorA));
  time.At(12);
  flash.ResetExposure();
  ExpectExposure(flash.Exposure(), {1, 0, 0, 1});

  // B finishes at 15, so the period's only stretch runs from the reset at 12 to 15, which is 3
  // seconds.
  Play(flash, time, Script().Pages(15, kSectorB));
  time.At(30);
  ExpectExposure(flash.Exposure(), {1, 3, 3, 0});

  // With nothing incomplete, a reset brings every figure to zero.
  flash.ResetExposure();
  ExpectExposure(flash.Exposure(), {0, 0, 0, 0});
}

// Through the controller: vendor erases and page programs land in the account of the
// enclosure's flash, on the world's time source, for enclosures there before the source was
// given and added after; a reset touches only its own drive; the scenario's erase is a
// preset and counts for nothing.
TEST_F(SimTest, TheWorldKeepsEachEnclosuresBlankWindow) {
  ManualTime time;
  // Drive 2 exists before the time source is given and drive 1 is added after it, so both ways of
  // receiving the source are covered.
  world.AddEnclosure(2, Usb());
  world.SetFlashTimeSource(time.Source());
  world.AddEnclosure(1, Usb());
  for (unsigned drive : {1u, 2u}) {
    SCOPED_TRACE(drive);
    auto device = Open(drive);
    time.At(0);
    // This frame's address lies inside sector A, not at its start. The expected figures show the
    // stretch opening at 0 and closing when the sixteen page frames arrive, at 2 for drive 1 and 5
    // for drive 2.
    ASSERT_EQ(Send(*device, VendorFrame(true, 0x81, kSectorA + 0x234), DataDirection::In, 8).status, 0);
    time.At(drive == 1 ? 2 : 5);
    for (std::uint32_t page = 0; page < 16; ++page)
      ASSERT_EQ(Send(*device, VendorFrame(true, 0x89, kSectorA + page * 256), DataDirection::Out, 256,
                     Bytes(256, 0x42))
                    .status,
                0);
  }
  time.At(10);
  ExpectExposure(world.Exposure(1), {1, 2, 2, 0});
  ExpectExposure(world.Exposure(2), {1, 5, 5, 0});
  // Resetting drive 1 leaves drive 2's figures as they were.
  world.ResetExposure(1);
  ExpectExposure(world.Exposure(1), {0, 0, 0, 0});
  ExpectExposure(world.Exposure(2), {1, 5, 5, 0});

  // Erasing drive 2's flash from 0x40000 through the world leaves its figures unchanged.
  world.EraseFlashFrom(2, 0x40000);
  ExpectExposure(world.Exposure(2), {1, 5, 5, 0});
}

}  // namespace
}  // namespace caspira::sim::testing
