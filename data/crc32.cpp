/*
 * Computes a CRC-32 eight bytes at a time with tables built at compile time, then takes the up to
 * seven bytes left over singly.
 */
#include "data/crc32.h"

#include <array>

namespace zedero::data {
namespace {

constexpr std::uint32_t kPolynomial = 0xEDB88320;

// tables[0] is the classic table of one byte; tables[k] carries a byte k places further, so that
// eight bytes are taken at a time.
using Tables = std::array<std::array<std::uint32_t, 256>, 8>;

constexpr Tables make_tables() {
  Tables tables{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? kPolynomial ^ (c >> 1) : c >> 1;
    tables[0][n] = c;
  }
  for (std::size_t n = 0; n < 256; ++n) {
    for (std::size_t k = 1; k < 8; ++k) {
      // Carries the entry of the table before past one more zero byte, so tables[0] must be
      // complete first.
      const std::uint32_t previous = tables[k - 1][n];
      tables[k][n] = (previous >> 8) ^ tables[0][previous & 0xFF];
    }
  }
  return tables;
}

constexpr Tables kTables = make_tables();

// Widened to 32 unsigned bits, since a byte of 0x80 or more shifted left by 24 would overflow an
// int.
std::uint32_t byte_at(const unsigned char* bytes, std::size_t i) {
  return bytes[i];
}

}  // namespace

std::uint32_t crc32_without_zlib(std::uint32_t crc, std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t size = text.size();
  // Undoes the final complement of the call before, so pieces chain; empty text returns `crc`
  // unchanged.
  std::uint32_t c = ~crc;
  while (size >= 8) {
    const std::uint32_t low = c ^ (byte_at(bytes, 0) | byte_at(bytes, 1) << 8 |
                                   byte_at(bytes, 2) << 16 | byte_at(bytes, 3) << 24);
    // Byte 0 has seven bytes after it in this step, hence kTables[7]; byte 7 has none.
    c = kTables[7][low & 0xFF] ^ kTables[6][(low >> 8) & 0xFF] ^ kTables[5][(low >> 16) & 0xFF] ^
        kTables[4][low >> 24] ^ kTables[3][byte_at(bytes, 4)] ^ kTables[2][byte_at(bytes, 5)] ^
        kTables[1][byte_at(bytes, 6)] ^ kTables[0][byte_at(bytes, 7)];
    bytes += 8;
    size -= 8;
  }
  while (size-- > 0) c = kTables[0][(c ^ *bytes++) & 0xFF] ^ (c >> 8);
  return ~c;
}

}  // namespace zedero::data
