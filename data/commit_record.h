// ZE-DERO.JNL, the commit record of a replacement: everything a later run needs to finish a
// replacement that was cut off, and a checksum of itself. Its layout is this program's own.
//
// The record is one block, all numbers 8 bytes little-endian:
//   "ZEDEROJ2", the number of data files,
//   per data file: its temporary's seal (length, CRC-32); what the data file was just before the
//     copies (device, inode, length, modification and status change times in seconds and
//     nanoseconds); its length, the CRC-32 of each kPageSize bytes of it, so that a later run can
//     tell its old contents by contents alone, page by page, and the CRC-32 of its bytes from the
//     temporary's length to the end of that page;
//   the latest list: whether it existed, its whole length, entries 1 to 10 as they were and as
//     renumbered (each a length and kLatestRegion bytes),
//   the CRC-32 of all the bytes before it.
// A record cut short or otherwise damaged fails its checksum and was never committed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "data/checksum.h"
#include "data/file_layouts.h"
#include "platform/system_calls.h"

namespace zedero::data {

// A file as the run found it. The status change time cannot be set back by anyone, so while all
// of this is unchanged, so are the contents; a copy or a restore of the file changes it, and then
// only the contents can tell.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t length = 0;
  std::int64_t modified_seconds = 0;
  std::int64_t modified_nanoseconds = 0;
  std::int64_t changed_seconds = 0;
  std::int64_t changed_nanoseconds = 0;

  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity part of a file's status.
inline FileIdentity identity_of(const platform::FileStatus& status) {
  return {status.device,
          status.inode,
          status.length,
          status.modified_seconds,
          status.modified_nanoseconds,
          status.changed_seconds,
          status.changed_nanoseconds};
}

// Whether the times of a file seen as `seen` at `looked_at` (platform::clock_now) on a file system
// whose times are `resolution` nanoseconds apart (platform::time_resolution) tell a later write by
// another program: not when its modification time is not older than the look by more than that,
// since the write may then leave the very same times (racy times, as git says of its index). Such
// a file is judged by its contents. A modification time of no nanoseconds at all says the medium
// keeps whole seconds or less, whatever the file system claims: a time cut down to 2 s then stands
// for a write up to 2 s after it, on top of the lag of the kernel's clock the resolution allows.
inline bool times_tell_changes(const FileIdentity& seen, std::int64_t looked_at,
                               std::int64_t resolution) {
  constexpr std::int64_t kSecond = 1'000'000'000;
  if (resolution == platform::kTimesFromElsewhere) return false;
  if (seen.modified_nanoseconds == 0) resolution += 2 * kSecond;
  const std::int64_t modified = seen.modified_seconds * kSecond + seen.modified_nanoseconds;
  return modified < looked_at - resolution;
}

// Whether a file seen as `now` may still be the file judged as `judged`, as far as its status can
// tell. Where the times come from elsewhere (platform::kTimesFromElsewhere) they move with no write
// by anyone: a share's server sets a file's last write time when it pleases, at the close of a
// handle, a while after a write, so the run's own writes and opens, and its copy command's, move
// the times of the very files it then judges. There only the file and its length are held against
// the judging; every look on such a medium compares the contents as well, and they tell the rest.
inline bool same_status(const FileIdentity& now, const FileIdentity& judged,
                        std::int64_t resolution) {
  if (resolution != platform::kTimesFromElsewhere) return now == judged;
  return now.device == judged.device && now.inode == judged.inode && now.length == judged.length;
}

struct CommitRecord {
  struct DataFile {
    Seal temporary;       // what the temporary holds, and so what the data file must become
    FileIdentity before;  // the data file just before the copies
    Pages pages;          // its contents then, page by page
    // The checksum of its bytes then from the temporary's length to the end of that page.
    std::uint32_t tail = 0;
  };
  std::vector<DataFile> files;  // in the order of the file set
  bool latest_existed = false;
  std::uint64_t latest_length = 0;  // of the whole list, before
  std::string latest_before;        // entries 1 to 10 as they were
  std::string latest_after;         // the same entries renumbered
};

// Room for entries 1 to 10; a renumbered partial last entry is written whole, so never more.
inline constexpr std::size_t kLatestRegion = kLatestEntries * kLatestEntryLength;

// The record's size for empty data files; each kPageSize bytes of them add 8 bytes. The bench's
// yardstick and the documentation take the figure from here.
inline constexpr std::size_t kEmptyCommitRecordLength = 1580;
// The record's size for data files that are `lengths` bytes long.
std::size_t commit_record_length(std::span<const std::uint64_t> lengths);

std::string encode(const CommitRecord& record);
// The record that `bytes` hold, or nothing when they are not a whole, intact record.
std::optional<CommitRecord> decode(std::string_view bytes);

}  // namespace zedero::data
