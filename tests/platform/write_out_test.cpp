// A file written a large piece at a time is on its way to the disk before its flush: the flush
// at the end then waits for the last piece, not for the whole file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "platform/file.h"
#include "tests/support/scratch.h"

#ifndef __NR_cachestat
#define __NR_cachestat 451
#endif

namespace zedero::testing {
namespace {

struct CacheRange {
  std::uint64_t offset;
  std::uint64_t length;
};

struct CacheCounts {
  std::uint64_t cached;
  std::uint64_t dirty;
  std::uint64_t writeback;
  std::uint64_t evicted;
  std::uint64_t recently_evicted;
};

// The pages of the file `path` in [offset, offset + length) that are changed and not yet on their
// way to the disk; -1 where the kernel cannot tell (before Linux 6.5).
long long dirty_pages(const std::string& path, std::uint64_t offset, std::uint64_t length) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  CacheRange range{offset, length};
  CacheCounts counts{};
  const long result = ::syscall(__NR_cachestat, fd, &range, &counts, 0);
  ::close(fd);
  return result == 0 ? static_cast<long long>(counts.dirty) : -1;
}

constexpr std::size_t kPiece = 60 * 1024;
constexpr std::size_t kPieces = 9;  // 540 KiB: past the 512 KiB after which writing out begins
constexpr std::uint64_t kChecked = 512 * 1024;

TEST(WriteOut, BeginsBeforeTheFlushOnceAFileIsLarge) {
  ScratchDir scratch;
  const std::string piece(kPiece, 'r');
  {
    // Whether this medium shows a file's changed pages at all (tmpfs keeps none apart), asked
    // before anything is written out.
    platform::File probe = platform::File::create_private(scratch.file("probe"));
    probe.write_at(piece.data(), piece.size(), 0);
    const long long changed = dirty_pages(scratch.file("probe"), 0, kPiece);
    if (changed < 0) GTEST_SKIP() << "the kernel cannot count a file's changed pages (cachestat)";
    if (changed == 0) GTEST_SKIP() << "this medium shows no changed pages: " << scratch.path();
    probe.close();
  }
  platform::File file = platform::File::create_private(scratch.file("REVIEW.TMP"));
  for (std::size_t i = 0; i < kPieces; ++i) file.write_at(piece.data(), piece.size(), i * kPiece);
  // Nothing of the first 512 KiB waits for the flush: each page is written or being written.
  EXPECT_EQ(dirty_pages(scratch.file("REVIEW.TMP"), 0, kChecked), 0);
  file.sync();
  EXPECT_EQ(dirty_pages(scratch.file("REVIEW.TMP"), 0, kPieces * kPiece), 0);
  file.close();
  EXPECT_EQ(scratch.read("REVIEW.TMP"), std::string(kPieces * kPiece, 'r'));
}

}  // namespace
}  // namespace zedero::testing
