// Whole files read through the platform layer: what the replacement needs to tell what a copy
// left, and whether a file is still the one it was.
#pragma once

#include <cstdint>
#include <string>

#include "data/checksum.h"
#include "data/commit_record.h"

namespace zedero::data {

// The regular file `name` as it stands now.
platform::FileStatus status_now(const std::string& name);
inline FileIdentity identity_now(const std::string& name) {
  return identity_of(status_now(name));
}
// The first `limit` bytes of `name`, or all of it when it is shorter.
std::string read_start(const std::string& name, std::uint64_t limit);
Seal seal_of(const std::string& name);
// Whether both files hold at least `length` bytes and the same ones up to there.
bool same_start(const std::string& a, const std::string& b, std::uint64_t length);
// Puts the contents of `name` on disk.
void flush_file(const std::string& name);
// Cuts `name` to nothing, on disk.
void empty_file(const std::string& name);

}  // namespace zedero::data
