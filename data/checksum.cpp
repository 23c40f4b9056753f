/*
 * Cuts a stream of bytes into pages and keeps a running checksum for each.
 */
#include "data/checksum.h"

#include <algorithm>

namespace zedero::data {

void Pages::add(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t in_page = static_cast<std::size_t>(length % kPageSize);
    // Opened only when a byte follows: 4096 bytes leave one checksum, not two.
    if (in_page == 0) checksums.push_back(0);
    const std::size_t take = std::min(bytes.size(), kPageSize - in_page);
    checksums.back() = extend_checksum(checksums.back(), bytes.substr(0, take));
    length += take;
    bytes.remove_prefix(take);
  }
}

}  // namespace zedero::data
