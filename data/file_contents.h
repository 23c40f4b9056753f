// Whole files read through their open handles: what the replacement needs to tell what a copy
// left, and whether a file is still the one it was. Nothing here goes through a name, so nothing
// another user does to the directory's names can change what is read.
#pragma once

#include <cstdint>
#include <string>

#include "data/checksum.h"
#include "data/commit_record.h"
#include "platform/file.h"

namespace zedero::data {

inline FileIdentity identity_of(platform::File& file) {
  return identity_of(file.status());
}
// The first `limit` bytes of `file`, or all of it when it is shorter.
std::string read_start(platform::File& file, std::uint64_t limit);
Seal seal_of(platform::File& file);
Pages pages_of(platform::File& file);

// The old contents of a data file, as the commit record keeps them: page by page, and the bytes
// from the temporary's length to the end of that page (`tail`), the rest of the page where a copy
// that lost its truncation stops.
struct Old {
  const Pages& pages;
  std::uint32_t tail = 0;
};
// The checksum of the bytes of `file` from `from` to the end of that page.
std::uint32_t tail_checksum(platform::File& file, std::uint64_t from);

// What a data file holds after a crash, judged against its temporary (which holds `sealed`) and
// its contents before the copies (`before`).
enum class CopyState {
  kDone,      // exactly its temporary
  kOnTheWay,  // what a copy of the temporary over the old contents can leave when cut off
  kOther,     // anything else: another program changed it
};
// A copy cut off can leave, page by page, the temporary's page (or a start of it, then zeros), the
// old file's page at the same place or never-written zeros, at any length up to the longer of the
// two: a file system need keep no order between a file's length and its pages, nor between the
// pages. Where the temporary ends, its end may be followed by the rest of the old page.
CopyState copy_state(platform::File& data_file, platform::File& temporary, const Seal& sealed,
                     const Old& before);
// Whether `a` and `b` hold the same bytes, all `length` of them and no more.
bool same_contents(platform::File& a, platform::File& b, std::uint64_t length);
// Whether `file` holds exactly the contents `pages` describe.
bool holds(platform::File& file, const Pages& pages);
// As copy_state, when the temporary is gone: only kDone or kOther.
CopyState copy_state(platform::File& data_file, const Seal& sealed);

}  // namespace zedero::data
