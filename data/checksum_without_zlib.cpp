// The Windows build has no zlib: the checksum is the same CRC-32 without it (data/crc32.h).
#include "data/checksum.h"
#include "data/crc32.h"

namespace zedero::data {

std::uint32_t extend_checksum(std::uint32_t crc, std::string_view bytes) {
  return crc32_without_zlib(crc, bytes);
}

}  // namespace zedero::data
