// The Windows build's CRC-32, which has no zlib, against zlib's on the same bytes: a commit record
// one build writes is judged by the other, so a single differing value would make one of them
// take a whole record for one cut short.
#include "data/crc32.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "data/checksum.h"

namespace zedero::data {
namespace {

TEST(Crc32WithoutZlib, KnownValues) {
  EXPECT_EQ(crc32_without_zlib(0, ""), 0u);
  EXPECT_EQ(crc32_without_zlib(0, "123456789"), 0xCBF43926u);
  EXPECT_EQ(crc32_without_zlib(0, std::string(32, '\0')), 0x190A55ADu);
  EXPECT_EQ(crc32_without_zlib(0, std::string(32, '\xff')), 0xFF6CAB0Bu);
}

// Lengths around the eight bytes taken at a time, every byte value, and pieces of any size
// carried on from one to the next, as the seal of a file read in chunks is.
TEST(Crc32WithoutZlib, EqualsZlibForAnyBytesInAnyPieces) {
  std::mt19937 random(20261224);
  std::uniform_int_distribution<int> byte(0, 255);
  for (std::size_t length : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 63u, 64u, 4096u, 65537u, 700001u}) {
    std::string bytes(length, '\0');
    for (char& c : bytes) c = static_cast<char>(byte(random));
    SCOPED_TRACE("length " + std::to_string(length));
    EXPECT_EQ(crc32_without_zlib(0, bytes), extend_checksum(0, bytes));
    std::uniform_int_distribution<std::size_t> cut(0, length);
    std::uint32_t pieces = 0;
    std::size_t at = 0;
    while (at < length) {
      const std::size_t end = std::max(at + 1, std::min(length, cut(random)));
      pieces = crc32_without_zlib(pieces, std::string_view(bytes).substr(at, end - at));
      at = end;
    }
    EXPECT_EQ(pieces, extend_checksum(0, bytes));
    // Started from zlib's value of a first part.
    const std::size_t half = length / 2;
    EXPECT_EQ(crc32_without_zlib(extend_checksum(0, bytes.substr(0, half)), bytes.substr(half)),
              extend_checksum(0, bytes));
  }
}

}  // namespace
}  // namespace zedero::data
