/*
 * Simulates the flash's bytes and its blank-window account together. Every address goes through
 * Decode, so reads, programs, erases, presets and stuck bits all wrap at the flash's size. An
 * erase blanks a sector and marks all its pages unwritten, and each program clears its page's
 * mark. A stretch opens when the first sector becomes incomplete and closes when the last one is
 * done. Exposure adds any open stretch up to now without closing it.
 */
#include "sim/spi_flash.h"

#include <algorithm>
#include <utility>

#include "sim/sim_types.h"

namespace caspira::sim {
namespace {

constexpr std::uint32_t kPagesPerSector = kFlashSectorSize / kFlashPageSize;
// With the static_assert's 16 pages per sector this is 0xFFFF, one bit per page.
constexpr std::uint16_t kAllPages = static_cast<std::uint16_t>((1u << kPagesPerSector) - 1);
static_assert(kPagesPerSector == 16, "one bit per page of a sector in a 16-bit mask");

double SecondsOf(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

SpiFlash::SpiFlash(std::uint32_t size, FlashTimeSource now)
    : bytes_(size, 0xFF), now_(std::move(now)), unwritten_(size / kFlashSectorSize, 0) {}

void SpiFlash::Read(std::uint32_t address, std::uint8_t* out, std::uint32_t length) const {
  for (std::uint32_t i = 0; i < length; ++i) out[i] = bytes_[Decode(address + i)];
}

void SpiFlash::ProgramPage(std::uint32_t address, const std::uint8_t* data, std::uint32_t length) {
  const std::uint32_t start = Decode(address);
  const std::uint32_t page = start & ~(kFlashPageSize - 1);
  length = std::min(length, kFlashPageSize);
  for (std::uint32_t i = 0; i < length; ++i) {
    // Offsets wrap inside the page. For example, start 0x1F0 and length 32 give page 0x100, and at
    // i = 16 the offset (0xF0 + 16) & 0xFF is 0, so the byte lands at 0x100.
    const std::uint32_t at = page + ((start - page + i) & (kFlashPageSize - 1));
    // The AND only clears bits; stuck bits are ORed back in afterwards.
    std::uint8_t value = bytes_[at] & data[i];
    if (const auto it = stuck_.find(at); it != stuck_.end()) value |= it->second;
    bytes_[at] = value;
  }
  if (length == 0) return;
  // A program to any part of the page counts for the whole page: the writer has been there.
  std::uint16_t& pending = unwritten_[page / kFlashSectorSize];
  const auto bit = static_cast<std::uint16_t>(1u << ((page % kFlashSectorSize) / kFlashPageSize));
  // The page was already programmed since the erase, so the account does not change.
  if ((pending & bit) == 0) return;
  pending = static_cast<std::uint16_t>(pending & ~bit);
  if (pending == 0 && --incomplete_ == 0) CloseStretch(Now());
}

void SpiFlash::EraseSector(std::uint32_t address) {
  const std::uint32_t start = Decode(address) & ~(kFlashSectorSize - 1);
  const std::uint32_t end = std::min<std::uint32_t>(start + kFlashSectorSize, size());
  std::fill(bytes_.begin() + start, bytes_.begin() + end, 0xFF);
  // Pages programmed before this erase are gone: every page has to be written again.
  std::uint16_t& pending = unwritten_[start / kFlashSectorSize];
  // Only a complete sector adds to the count; erasing an incomplete one just sets all its page
  // bits again.
  if (pending == 0) {
    if (incomplete_++ == 0) stretchStart_ = Now();
    maxIncomplete_ = std::max(maxIncomplete_, incomplete_);
  }
  pending = kAllPages;
}

void SpiFlash::Preset(std::uint32_t address, const std::uint8_t* data, std::uint32_t length) {
  for (std::uint32_t i = 0; i < length; ++i) bytes_[Decode(address + i)] = data[i];
}

void SpiFlash::AddStuckBit(std::uint32_t address, unsigned bit) {
  stuck_[Decode(address)] |= static_cast<std::uint8_t>(1u << (bit & 7));
}

SpiFlash::TimePoint SpiFlash::Now() const {
  return now_ ? now_() : std::chrono::steady_clock::now();
}

void SpiFlash::CloseStretch(TimePoint end) {
  if (!stretchStart_) return;
  // Clamped to zero in case an injected time source runs backwards.
  const Duration stretch = std::max(end - *stretchStart_, Duration::zero());
  longest_ = std::max(longest_, stretch);
  total_ += stretch;
  stretchStart_.reset();
}

FlashExposure SpiFlash::Exposure() const {
  Duration longest = longest_;
  Duration total = total_;
  if (stretchStart_) {
    const Duration open = std::max(Now() - *stretchStart_, Duration::zero());
    longest = std::max(longest, open);
    total += open;
  }
  return {maxIncomplete_, SecondsOf(longest), SecondsOf(total), incomplete_};
}

void SpiFlash::ResetExposure() {
  longest_ = Duration::zero();
  total_ = Duration::zero();
  maxIncomplete_ = incomplete_;
  stretchStart_.reset();
  // Sectors still incomplete keep the new period's stretch open from now.
  if (incomplete_ > 0) stretchStart_ = Now();
}

void SpiFlash::SetTimeSource(FlashTimeSource now) {
  now_ = std::move(now);
  // Restarts an open stretch so that one time source's points are never subtracted from another's.
  if (stretchStart_) stretchStart_ = Now();
}

}  // namespace caspira::sim
