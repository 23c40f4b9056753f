// The CRC-32 that zlib's crc32 computes (ISO 3309, the reflected polynomial 0xEDB88320), for a
// build without zlib: the Windows programs, which are built where no zlib for Windows is at hand.
// A commit record written by one build is read by the other, so the two must agree on every byte.
#pragma once

#include <cstdint>
#include <string_view>

namespace zedero::data {

// As zlib's crc32(crc, bytes): `crc` is the CRC-32 of what came before, 0 for nothing.
std::uint32_t crc32_without_zlib(std::uint32_t crc, std::string_view bytes);

}  // namespace zedero::data
