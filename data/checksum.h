// The checksum of the commit record and of the files it seals: the CRC-32 of zlib (libdeflate's
// where it is installed, with the same values).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace zedero::data {

// The CRC-32 of everything seen so far, `crc` (0 for nothing yet), followed by `bytes`.
std::uint32_t extend_checksum(std::uint32_t crc, std::string_view bytes);

// A file's length and checksum: enough to tell that a file holds exactly what was written.
struct Seal {
  std::uint64_t length = 0;
  std::uint32_t checksum = 0;

  void add(std::string_view bytes) {
    length += bytes.size();
    checksum = extend_checksum(checksum, bytes);
  }
  friend bool operator==(const Seal&, const Seal&) = default;
};

// The contents of a file page by page: enough to tell, after a crash, which pages of a file still
// hold what they held, whatever else happened to the rest.
inline constexpr std::size_t kPageSize = 4096;
struct Pages {
  std::uint64_t length = 0;
  std::vector<std::uint32_t> checksums;  // of each kPageSize bytes, the last page maybe shorter

  // Adds the next bytes of the file, in any pieces.
  void add(std::string_view bytes);
  friend bool operator==(const Pages&, const Pages&) = default;
};

}  // namespace zedero::data
