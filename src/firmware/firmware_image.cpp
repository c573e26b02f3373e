/*
 * Helpers over the firmware image's byte layout: summing and stamping the 256-byte configuration
 * record, reading the boot loader's 24-bit record offset, the 32-bit file byte sum and its status
 * text, and the test that an image carries the magic and this family's configuration version.
 */
#include "firmware/firmware_image.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace caspira {

std::uint16_t RecordSum(std::span<const std::uint8_t, kConfigRecordSize> record) {
  unsigned sum = 0;
  for (std::size_t i = 0; i < kRecordSummedBytes; ++i) sum += record[i];
  // The largest possible sum, 254 bytes of 0xFF, is 64770, so the cast to 16 bits never drops a
  // carry.
  return static_cast<std::uint16_t>(sum);
}

void StoreRecordSum(std::span<std::uint8_t, kConfigRecordSize> record) {
  const std::uint16_t sum = RecordSum(record);
  record[kRecordSummedBytes] = static_cast<std::uint8_t>(sum);
  record[kRecordSummedBytes + 1] = static_cast<std::uint8_t>(sum >> 8);
}

std::optional<std::uint32_t> RecordOffsetOf(std::span<const std::uint8_t> image) {
  if (image.size() < kRecordOffsetField + 3) return std::nullopt;
  const std::uint8_t* field = image.data() + kRecordOffsetField;
  // Little-endian: bytes 00 80 07 give 0x078000.
  return static_cast<std::uint32_t>(field[0] | field[1] << 8 | field[2] << 16);
}

std::uint32_t ByteSum(std::span<const std::uint8_t> bytes, std::uint32_t sum) {
  for (std::uint8_t b : bytes) sum += b;
  return sum;
}

std::string ChecksumText(std::uint32_t sum) {
  char text[20];
  std::snprintf(text, sizeof text, "Chksum:%08X", static_cast<unsigned>(sum));
  return text;
}

bool IsFirmwareImage(std::span<const std::uint8_t> image) {
  return image.size() >= kMinFirmwareImageSize &&
         std::equal(kImageMagic.begin(), kImageMagic.end(), image.begin()) &&
         image[kImageConfigVersionOffset] == kConfigVersion;
}

}  // namespace caspira
