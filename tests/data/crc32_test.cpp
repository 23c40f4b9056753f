// Every CRC-32 the programs may be built with, against zlib's on the same bytes: the Windows
// build's own (data/crc32.cpp), libdeflate's where it is installed, and the one this build uses.
// A commit record one build writes is judged by another, so a single differing value would make
// one of them take a whole record for one cut short.
#include "data/crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

#include "data/checksum.h"

#ifdef ZE_DERO_HAS_LIBDEFLATE
#include <libdeflate.h>
#endif

namespace zedero::data {
namespace {

std::uint32_t zlib_crc32(std::uint32_t crc, std::string_view bytes) {
  return static_cast<std::uint32_t>(
      crc32_z(crc, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

using Crc32 = std::uint32_t (*)(std::uint32_t, std::string_view);

struct Implementation {
  const char* name;
  Crc32 crc32;  // nothing: not in this build
};

void PrintTo(const Implementation& implementation, std::ostream* out) {
  *out << implementation.name;
}

#ifdef ZE_DERO_HAS_LIBDEFLATE
std::uint32_t libdeflate(std::uint32_t crc, std::string_view bytes) {
  return libdeflate_crc32(crc, bytes.data(), bytes.size());
}
constexpr Crc32 kLibdeflate = libdeflate;
#else
constexpr Crc32 kLibdeflate = nullptr;
#endif

class Crc32Test : public ::testing::TestWithParam<Implementation> {
 protected:
  void SetUp() override {
    if (GetParam().crc32 == nullptr) GTEST_SKIP() << GetParam().name << " is not installed";
  }
};

TEST_P(Crc32Test, KnownValues) {
  const Crc32 crc32 = GetParam().crc32;
  EXPECT_EQ(crc32(0, ""), 0u);
  EXPECT_EQ(crc32(0, "123456789"), 0xCBF43926u);
  EXPECT_EQ(crc32(0, std::string(32, '\0')), 0x190A55ADu);
  EXPECT_EQ(crc32(0, std::string(32, '\xff')), 0xFF6CAB0Bu);
}

// Lengths around the eight bytes taken at a time and the sizes where faster ways take over, every
// byte value, any alignment, and pieces of any size carried on from one to the next, as the seal
// of a file read in chunks is.
TEST_P(Crc32Test, EqualsZlibForAnyBytesInAnyPieces) {
  const Crc32 crc32 = GetParam().crc32;
  std::mt19937 random(20261224);
  std::uniform_int_distribution<int> byte(0, 255);
  for (std::size_t length : {1u,  7u,  8u,   9u,   15u,  16u,  17u,  31u,   32u,    63u,
                             64u, 65u, 127u, 128u, 255u, 256u, 691u, 4096u, 65537u, 700001u}) {
    std::string padded(length + 7, '\0');
    for (char& c : padded) c = static_cast<char>(byte(random));
    SCOPED_TRACE("length " + std::to_string(length));
    const std::string_view bytes = std::string_view(padded).substr(0, length);
    EXPECT_EQ(crc32(0, bytes), zlib_crc32(0, bytes));
    for (std::size_t shift = 1; shift < 8; shift += 3) {
      const std::string_view moved = std::string_view(padded).substr(shift, length);
      EXPECT_EQ(crc32(0, moved), zlib_crc32(0, moved)) << "from byte " << shift;
    }
    std::uniform_int_distribution<std::size_t> cut(0, length);
    std::uint32_t pieces = 0;
    std::size_t at = 0;
    while (at < length) {
      const std::size_t end = std::max(at + 1, std::min(length, cut(random)));
      pieces = crc32(pieces, bytes.substr(at, end - at));
      at = end;
    }
    EXPECT_EQ(pieces, zlib_crc32(0, bytes));
    // Started from zlib's value of a first part.
    const std::size_t half = length / 2;
    EXPECT_EQ(crc32(zlib_crc32(0, bytes.substr(0, half)), bytes.substr(half)),
              zlib_crc32(0, bytes));
  }
}

INSTANTIATE_TEST_SUITE_P(Builds, Crc32Test,
                         ::testing::Values(Implementation{"WithoutZlib", crc32_without_zlib},
                                           Implementation{"Libdeflate", kLibdeflate},
                                           Implementation{"ThisBuilds", extend_checksum}),
                         [](const ::testing::TestParamInfo<Implementation>& param_info) {
                           return std::string(param_info.param.name);
                         });

}  // namespace
}  // namespace zedero::data
