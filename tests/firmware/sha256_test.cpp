// SHA-256 against the published test vectors, including the lengths where the padding needs
// a second block.
#include "firmware/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace caspira {
namespace {

std::string Of(const std::string& text) {
  return Sha256Hex(std::vector<std::uint8_t>(text.begin(), text.end()));
}

TEST(Sha256, PublishedVectors) {
  EXPECT_EQ(Of(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Of("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // 56 bytes: the length no longer fits the first block.
  EXPECT_EQ(Of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(Of(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // 64 bytes: a whole block, then a block of padding alone.
  EXPECT_EQ(Of(std::string(64, 'a')), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb");
}

}  // namespace
}  // namespace caspira
