// ZE-DERO.JNL, the commit record of a replacement: everything a later run needs to finish a
// replacement that was cut off, and a checksum of itself. Its layout is this program's own.
//
// The record is one fixed-size block, all numbers little-endian:
//   "ZEDEROJ1", the number of data files,
//   per data file: its temporary's seal (length, CRC-32) and what the data file was just before
//     the copies (device, inode, length, modification time in seconds and nanoseconds),
//   the latest list: whether it existed, its whole length, entries 1 to 10 as they were and as
//     renumbered (each a length and kLatestRegion bytes),
//   the CRC-32 of all the bytes before it.
// A record cut short or otherwise damaged fails its checksum and was never committed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/checksum.h"
#include "data/file_layouts.h"
#include "platform/system_calls.h"

namespace zedero::data {

// A data file as the run found it: if all of this is unchanged, so is the file.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t length = 0;
  std::int64_t modified_seconds = 0;
  std::int64_t modified_nanoseconds = 0;

  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
  // Whether this is still `before`, seen after a crash: a file system's device number need not
  // survive a reboot, so when it changed, length and modification time alone decide.
  bool unchanged_since(const FileIdentity& before) const {
    if (device != before.device) {
      return length == before.length && modified_seconds == before.modified_seconds &&
             modified_nanoseconds == before.modified_nanoseconds;
    }
    return *this == before;
  }
};

// The identity part of a file's status.
inline FileIdentity identity_of(const platform::FileStatus& status) {
  return {status.device, status.inode, status.length, status.modified_seconds,
          status.modified_nanoseconds};
}

struct CommitRecord {
  struct DataFile {
    Seal temporary;       // what the temporary holds, and so what the data file must become
    FileIdentity before;  // the data file just before the copies
  };
  std::vector<DataFile> files;  // in the order of the file set
  bool latest_existed = false;
  std::uint64_t latest_length = 0;  // of the whole list, before
  std::string latest_before;        // entries 1 to 10 as they were
  std::string latest_after;         // the same entries renumbered
};

// Room for entries 1 to 10; a renumbered partial last entry is written whole, so never more.
inline constexpr std::size_t kLatestRegion = kLatestEntries * kLatestEntryLength;

// The record's size for a file set of `file_count` files.
std::size_t commit_record_length(std::size_t file_count);

std::string encode(const CommitRecord& record);
// The record that `bytes` hold, or nothing when they are not a whole, intact record.
std::optional<CommitRecord> decode(std::string_view bytes);

}  // namespace zedero::data
