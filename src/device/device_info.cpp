/*
 * Turns a controller's information sector, laid out like ATA IDENTIFY, into display text. AtaText
 * undoes the byte-pair swap, and the revision, model and serial readers each cut their field out
 * by offset and trim it in their own way. The revision also decides whether auto-scan is
 * supported, and DeviceCaption assembles the window caption.
 */
#include "device/device_info.h"

#include <cctype>

#include "device/device_slot.h"
#include "device/discovery.h"

namespace caspira {

std::string AtaText(std::span<const std::uint8_t> field) {
  std::string text;
  text.reserve(field.size());
  for (std::size_t k = 0; k < field.size(); ++k) {
    // XOR with 1 swaps each byte pair, so stored "BADC" reads as "ABCD". With length 5, k = 4 maps
    // to 5, past the end, so the loop stops.
    const std::size_t source = k ^ 1;
    if (source >= field.size() || field[source] == 0) break;
    text.push_back(static_cast<char>(field[source]));
  }
  return text;
}

std::string FirmwareRevisionOf(const Sector& info) {
  return AtaText(std::span(info).subspan(kInfoRevisionOffset, kInfoRevisionLength));
}

std::string FirmwareRevisionText(const Sector& info) {
  return "F/W Rev. " + FirmwareRevisionOf(info);
}

bool AutoScanSupportedFor(const std::string& revision) {
  // Example: "090619.x" parses to 90619 and passes, while "090618.5" gives 90618 and fails.
  // Anything without six digits and a dot at index 6 is refused.
  if (revision.size() < 7 || revision[6] != '.') return false;
  int number = 0;
  for (std::size_t i = 0; i < 6; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(revision[i]))) return false;
    number = number * 10 + (revision[i] - '0');
  }
  return number > 90618;
}

std::string ControllerModelOf(const Sector& info) {
  constexpr std::size_t kAlwaysKept = 6;
  std::string model = AtaText(std::span(info).subspan(kInfoModelOffset, kInfoModelLength));
  while (model.size() > kAlwaysKept && model.back() == ' ') model.pop_back();
  return model;
}

std::string ControllerSerialOf(const Sector& info) {
  std::string serial = AtaText(std::span(info).subspan(kInfoSerialOffset, kInfoSerialLength));
  while (!serial.empty() && serial.back() == ' ') serial.pop_back();
  // An all-blank serial is already empty here, and find_first_not_of then returns npos, which
  // yields an empty string.
  const std::size_t first = serial.find_first_not_of(' ');
  return first == std::string::npos ? std::string() : serial.substr(first);
}

std::string DeviceCaption(const std::string& windowTitle, const std::string& model,
                          const std::vector<std::string>& volumes) {
  return windowTitle + " - " + model + " [" + JoinVolumeNames(volumes) + "]";
}

}  // namespace caspira
