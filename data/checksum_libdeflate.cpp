// The checksum is libdeflate's CRC-32 where libdeflate is installed: the same values as zlib's,
// which the tests check, at a fraction of the cost.
#include <libdeflate.h>

#include "data/checksum.h"

namespace zedero::data {

std::uint32_t extend_checksum(std::uint32_t crc, std::string_view bytes) {
  return libdeflate_crc32(crc, bytes.data(), bytes.size());
}

}  // namespace zedero::data
