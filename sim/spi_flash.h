// The controller's serial NOR flash: erase sets a 4 KB sector to 0xFF, a page program
// can only clear bits and stays inside its 256-byte page, addresses wrap at the end.
//
// The flash also keeps an account of its blank window: how long it holds sectors that were
// erased and not yet written again. A controller that loses power then boots from a flash
// with holes in it, so the account measures how long a firmware upgrade leaves it exposed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace caspira::sim {

// Where the blank window's account takes its time from. The latency model sleeps real time,
// so wall time is what a real controller would have taken; tests inject their own.
using FlashTimeSource = std::function<std::chrono::steady_clock::time_point()>;

// The blank window over one measurement period (since the flash was made or the account was
// last reset). A sector is incomplete from its erase until each of its 16 pages has been
// programmed again since that erase; a stretch still open counts up to now.
struct FlashExposure {
  unsigned maxIncompleteSectors = 0;  // the most sectors incomplete at once
  double longestSeconds = 0;          // the longest stretch with at least one sector incomplete
  double totalSeconds = 0;            // all such stretches together
  unsigned incompleteNow = 0;         // sectors incomplete now
};

class SpiFlash {
 public:
  // `size` must be a power of two between 4 KB and 16 MB (checked by the caller). Without a
  // time source the account runs on std::chrono::steady_clock.
  explicit SpiFlash(std::uint32_t size, FlashTimeSource now = {});

  std::uint32_t size() const { return static_cast<std::uint32_t>(bytes_.size()); }
  // The byte address the chip decodes: the high address bits beyond its size are ignored.
  std::uint32_t Decode(std::uint32_t address) const { return address & (size() - 1); }

  void Read(std::uint32_t address, std::uint8_t* out, std::uint32_t length) const;
  // Programs `length` (at most 256) bytes from `address`; bytes past the page's end wrap
  // to the page's start, as the chip does. Bits only go from 1 to 0.
  void ProgramPage(std::uint32_t address, const std::uint8_t* data, std::uint32_t length);
  // Erases the 4 KB sector that holds `address`.
  void EraseSector(std::uint32_t address);
  // Sets bytes directly, as a programmer clip would (tests and power-on images). Presets are
  // outside the blank window's account: they neither erase nor program a sector for it.
  void Preset(std::uint32_t address, const std::uint8_t* data, std::uint32_t length);

  // A bit that programming never clears.
  void AddStuckBit(std::uint32_t address, unsigned bit);
  void ClearStuckBits() { stuck_.clear(); }

  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

  // The blank window since the flash was made or last reset.
  FlashExposure Exposure() const;
  // Starts a new measurement period now. Sectors incomplete now stay incomplete: the period
  // begins with them, and with a stretch open from now.
  void ResetExposure();
  // Replaces the account's time source (none: steady_clock). A stretch open now is measured
  // from the new source's present.
  void SetTimeSource(FlashTimeSource now);

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  TimePoint Now() const;
  void CloseStretch(TimePoint end);

  std::vector<std::uint8_t> bytes_;
  std::map<std::uint32_t, std::uint8_t> stuck_;  // address -> bits held at 1

  FlashTimeSource now_;
  // Per sector, one bit per page not programmed since the sector's last erase; a sector is
  // incomplete while any bit is set.
  std::vector<std::uint16_t> unwritten_;
  unsigned incomplete_ = 0;
  unsigned maxIncomplete_ = 0;
  std::optional<TimePoint> stretchStart_;  // while at least one sector is incomplete
  Duration longest_{};
  Duration total_{};
};

}  // namespace caspira::sim
