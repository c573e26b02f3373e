// SHA-256 of an image or a flash copy: how a backup, the history and the question before a
// write name the bytes, so that two files can be told apart or found equal at a glance.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace caspira {

std::array<std::uint8_t, 32> Sha256(std::span<const std::uint8_t> bytes);
// The digest as 64 lowercase hex digits.
std::string Sha256Hex(std::span<const std::uint8_t> bytes);

}  // namespace caspira
