// The commit record's own layout: what is encoded is decoded again, and anything less than a
// whole, intact record decodes as none.
#include "data/commit_record.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace zedero::data {
namespace {

// Builds the pages through their own add(), in one call, so the samples below need no checksums
// worked out by hand.
Pages pages_of(std::string_view bytes) {
  Pages pages;
  pages.add(bytes);
  return pages;
}

// Three files that differ in every part, so that a field swapped, narrowed or read from the wrong
// file shows up after decoding.
CommitRecord sample_record() {
  CommitRecord record;
  const std::string reviews(691 * 8, 'r');
  // 0x01020304 has four different bytes, so a byte order that differs between writing and reading
  // cannot go unseen.
  record.files.push_back({{691 * 3, 0x01020304},
                          {7, 1234567, reviews.size(), 1766371200, 5, 1766371300, 6},
                          pages_of(reviews),
                          0xabcdef01});
  record.files.push_back(
      {{30, 0xfffffffe}, {7, 1234568, 40, 1766371201, 999999999, 1, 2}, pages_of("i"), 7});
  // The edge values: no pages at all, zeros, and -1, which must come back still negative.
  record.files.push_back({{0, 0}, {7, 1234569, 0, -1, 0, -1, 0}, {}, 0});
  record.latest_existed = true;
  record.latest_length = 700;
  record.latest_before = std::string(kLatestRegion, 'b');
  // Shorter than latest_before, so the two cannot be decoded with one shared length.
  record.latest_after = std::string(63, 'a');
  return record;
}

TEST(CommitRecord, DecodesWhatWasEncoded) {
  const CommitRecord record = sample_record();
  const std::string bytes = encode(record);
  // The lengths the pages cover, not those in `before`: the second file has 40 there but one byte
  // of pages. The lengths of latest_before and latest_after are not passed.
  const std::uint64_t lengths[] = {691 * 8, 1, 0};
  ASSERT_EQ(bytes.size(), commit_record_length(lengths));
  const auto decoded = decode(bytes);
  // Must stop the test on failure, as the lines below read through `decoded`.
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->files.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(decoded->files[i].temporary, record.files[i].temporary) << i;
    EXPECT_EQ(decoded->files[i].before, record.files[i].before) << i;
    EXPECT_EQ(decoded->files[i].pages, record.files[i].pages) << i;
    EXPECT_EQ(decoded->files[i].tail, record.files[i].tail) << i;
  }
  EXPECT_EQ(decoded->latest_existed, true);
  EXPECT_EQ(decoded->latest_length, 700u);
  EXPECT_EQ(decoded->latest_before, record.latest_before);
  EXPECT_EQ(decoded->latest_after, record.latest_after);
}

// However long the data files made it, a record is read back whole: a record of more than 16 MiB
// (the pages of a 9 GiB file) is no torn one.
TEST(CommitRecord, ALongRecordDecodesWhole) {
  CommitRecord record = sample_record();
  Pages& pages = record.files[1].pages;
  // Set by hand through the reference into `record`, so no 9 GiB of data is needed; the checksums
  // must then be resized to match.
  pages.length = 9ull * 1024 * 1024 * 1024;
  pages.checksums.resize(static_cast<std::size_t>(pages.length / kPageSize));
  for (std::size_t i = 0; i < pages.checksums.size(); ++i) {
    // The cast keeps the low 32 bits: 0, 2654435761, 1013904226 and so on. The multiplier is odd,
    // so no value repeats and a misplaced checksum is noticed.
    pages.checksums[i] = static_cast<std::uint32_t>(i * 2654435761u);
  }
  const std::string bytes = encode(record);
  ASSERT_GT(bytes.size(), 16u * 1024 * 1024);
  const auto decoded = decode(bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->files[1].pages, pages);
  EXPECT_EQ(decoded->latest_after, record.latest_after);
}

// The figure the documentation and the bench's yardstick take.
TEST(CommitRecord, EmptyFilesGiveTheLengthTheDocumentationStates) {
  const std::uint64_t empty[3] = {};
  EXPECT_EQ(commit_record_length(empty), kEmptyCommitRecordLength);
  const std::string figure = std::to_string(kEmptyCommitRecordLength) + " bytes";
  for (const char* document : {"/README.md", "/man/ze-dero.1"}) {
    std::ifstream in(std::string(ZE_DERO_SOURCE) + document);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A document that cannot be opened reads as empty and fails here, with its name.
    ASSERT_FALSE(text.empty()) << document;
    EXPECT_NE(text.find(figure), std::string::npos) << document << " does not say " << figure;
  }
}

TEST(CommitRecord, AnythingButAWholeIntactRecordIsNone) {
  const std::string bytes = encode(sample_record());
  EXPECT_FALSE(decode(""));
  EXPECT_FALSE(decode(bytes.substr(0, bytes.size() - 1)));
  // Even a zero byte too many is refused: the length must match exactly.
  EXPECT_FALSE(decode(bytes + '\0'));
  // Every byte is under the checksum.
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    // A fresh copy each time, so just one byte is wrong and the length stays right.
    std::string damaged = bytes;
    // Flipping one bit changes any byte, as 'r' (0x72) to 'b' (0x62).
    damaged[at] = static_cast<char>(damaged[at] ^ 0x10);
    EXPECT_FALSE(decode(damaged)) << "a byte changed at " << at;
  }
}

}  // namespace
}  // namespace zedero::data
