// The checksum is zlib's CRC-32 wherever zlib is at hand.
#include <zlib.h>

#include "data/checksum.h"

namespace zedero::data {

std::uint32_t extend_checksum(std::uint32_t crc, std::string_view bytes) {
  return static_cast<std::uint32_t>(
      crc32_z(crc, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

}  // namespace zedero::data
