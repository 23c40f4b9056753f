// Reads of records in a row come from one large read; whatever the order, every read must give
// exactly the bytes of the file, spaces past its end, and what was last written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "data/record_file.h"
#include "platform/system_calls.h"
#include "tests/platform/fault_injector.h"
#include "tests/support/scratch.h"

namespace zedero::data {
namespace {

using testing::Bytes;
using testing::ScratchDir;

// Record i holds bytes that name i and its position, so a record from the wrong place shows.
Bytes make_file(std::size_t records, std::size_t length, std::size_t extra_bytes) {
  Bytes content;
  for (std::size_t i = 0; i < records * length + extra_bytes; ++i) {
    content.push_back(static_cast<char>('!' + (i / length * 7 + i % length) % 90));
  }
  return content;
}

// What record n must read as: the file's bytes there, spaces for what lies past the end.
Bytes expected_record(const Bytes& content, std::size_t length, std::uint64_t n) {
  Bytes record(length, ' ');
  const std::size_t offset = static_cast<std::size_t>(n - 1) * length;
  for (std::size_t i = 0; i < length && offset + i < content.size(); ++i) {
    record[i] = content[offset + i];
  }
  return record;
}

long reads_made() {
  const auto& calls = testing::recorded_calls();
  return std::count(calls.begin(), calls.end(), platform::Call::kRead);
}

enum class Order { kForwards, kBackwards, kScattered, kZigzag };

struct WindowCase {
  const char* name;
  std::size_t length;
  std::size_t records;
  std::size_t extra_bytes;  // a partial last record
  Order order;
};

std::vector<std::uint64_t> read_order(const WindowCase& c) {
  // Reaches two records past the end, which read as spaces.
  const std::uint64_t last = c.records + (c.extra_bytes > 0 ? 1 : 0) + 2;
  std::vector<std::uint64_t> order;
  switch (c.order) {
    case Order::kForwards:
      for (std::uint64_t n = 1; n <= last; ++n) order.push_back(n);
      break;
    case Order::kBackwards:
      for (std::uint64_t n = last; n >= 1; --n) order.push_back(n);
      break;
    case Order::kScattered:
      for (std::uint64_t n = 1; n <= last; ++n) order.push_back((n * 7919) % last + 1);
      break;
    case Order::kZigzag:
      // Runs forwards and backwards that cross the edges of earlier large reads.
      for (std::uint64_t n = 1; n <= last; n += 3) {
        order.push_back(n);
        order.push_back(n + 1);
        if (n > 1) order.push_back(n - 1);
        order.push_back(n);
      }
      break;
  }
  return order;
}

class RecordFileWindowTest : public ::testing::TestWithParam<WindowCase> {};

TEST_P(RecordFileWindowTest, EveryReadGivesTheFileBytes) {
  const WindowCase& c = GetParam();
  ScratchDir dir;
  const Bytes content = make_file(c.records, c.length, c.extra_bytes);
  dir.write("DATA.BVX", content);
  RecordFile file(platform::File::open(dir.file("DATA.BVX")), c.length, false);
  for (std::uint64_t n : read_order(c)) {
    file.read(n);
    ASSERT_EQ(Bytes(file.buffer().begin(), file.buffer().end()),
              expected_record(content, c.length, n))
        << "record " << n;
  }
  file.close();
}

INSTANTIATE_TEST_SUITE_P(
    Orders, RecordFileWindowTest,
    ::testing::Values(WindowCase{"TitlesForwards", 64, 5000, 0, Order::kForwards},
                      WindowCase{"TitlesBackwards", 64, 5000, 0, Order::kBackwards},
                      WindowCase{"ReviewsForwardsPartialEnd", 691, 300, 100, Order::kForwards},
                      WindowCase{"ReviewsBackwardsPartialEnd", 691, 300, 100, Order::kBackwards},
                      WindowCase{"ReviewsScattered", 691, 300, 0, Order::kScattered},
                      WindowCase{"IndexZigzag", 10, 8000, 3, Order::kZigzag},
                      WindowCase{"ReviewsZigzag", 691, 200, 0, Order::kZigzag},
                      WindowCase{"HugeRecordsForwards", 40000, 5, 7, Order::kForwards},
                      WindowCase{"EmptyFileForwards", 64, 0, 0, Order::kForwards},
                      WindowCase{"EmptyFileBackwards", 64, 0, 0, Order::kBackwards}),
    [](const ::testing::TestParamInfo<WindowCase>& param_info) { return param_info.param.name; });

class RecordFileReadCountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("TITLE.BVX", make_file(kRecords, kLength, 0));
    file_ = std::make_unique<RecordFile>(platform::File::open(dir_.file("TITLE.BVX")), kLength,
                                         false);
    testing::clear_fault_plan();
  }
  void TearDown() override { file_->close(); }

  static constexpr std::size_t kRecords = 5000;
  static constexpr std::size_t kLength = 64;
  ScratchDir dir_;
  std::unique_ptr<RecordFile> file_;
};

TEST_F(RecordFileReadCountTest, RecordsInOrderCostFewReads) {
  for (std::uint64_t n = 1; n <= kRecords; ++n) file_->read(n);
  // 320000 bytes in large reads, and the first record alone.
  EXPECT_LE(reads_made(), 12);
}

TEST_F(RecordFileReadCountTest, RecordsInReverseOrderCostFewReads) {
  for (std::uint64_t n = kRecords; n >= 1; --n) file_->read(n);
  EXPECT_LE(reads_made(), 12);
}

TEST_F(RecordFileReadCountTest, ScatteredRecordsCostOneReadEach) {
  for (std::uint64_t n = 1; n <= 100; ++n) file_->read((n * 2719) % kRecords + 1);
  EXPECT_EQ(reads_made(), 100);
}

// A scattered read fetches records sorted by their place in the file, each into its own slot:
// every slot must hold exactly the record's bytes, spaces for what lies past the end, whatever
// the gaps between them, and a stretch of records must cost one read, not one a record.
struct ScatteredCase {
  const char* name;
  std::size_t length;
  std::size_t records;
  std::size_t extra_bytes;  // a partial last record
  std::size_t step;         // every step-th record is wanted
  std::size_t most_reads;   // what the whole read may cost
};

void PrintTo(const ScatteredCase& c, std::ostream* out) {
  *out << c.name;
}

class RecordFileScatteredTest : public ::testing::TestWithParam<ScatteredCase> {};

TEST_P(RecordFileScatteredTest, EverySlotHoldsItsRecord) {
  const ScatteredCase& c = GetParam();
  ScratchDir dir;
  const Bytes content = make_file(c.records, c.length, c.extra_bytes);
  dir.write("DATA.BVX", content);
  RecordFile file(platform::File::open(dir.file("DATA.BVX")), c.length, false);
  // Up to two records past the end; the slots in reverse, as a reversed title order gives them.
  const std::uint64_t last = c.records + (c.extra_bytes > 0 ? 1 : 0) + 2;
  std::vector<RecordFile::Wanted> wanted;
  for (std::uint64_t n = 1; n <= last; n += c.step) wanted.push_back({n, 0});
  for (std::size_t i = 0; i < wanted.size(); ++i) wanted[i].slot = wanted.size() - 1 - i;
  Bytes into(wanted.size() * c.length, '#');
  testing::clear_fault_plan();
  file.read_scattered(wanted, {into.data(), into.size()});
  EXPECT_LE(static_cast<std::size_t>(reads_made()), c.most_reads);
  for (const RecordFile::Wanted& w : wanted) {
    ASSERT_EQ(into.substr(w.slot * c.length, c.length),
              expected_record(content, c.length, w.number))
        << "record " << w.number;
  }
  file.close();
}

INSTANTIATE_TEST_SUITE_P(Gaps, RecordFileScatteredTest,
                         ::testing::Values(
                             // 5000 titles, 320000 bytes: a few reads of 128 KiB.
                             ScatteredCase{"AllTitles", 64, 5000, 0, 1, 3},
                             ScatteredCase{"ReviewsPartialEnd", 691, 400, 100, 1, 3},
                             // Gaps of up to 8 KiB are read through.
                             ScatteredCase{"EveryTenthReview", 691, 400, 0, 10, 3},
                             // Wider gaps cost at most one read a record.
                             ScatteredCase{"EveryTwentiethReview", 691, 400, 0, 20, 21},
                             ScatteredCase{"HugeRecords", 40000, 6, 7, 1, 3},
                             ScatteredCase{"EmptyFile", 64, 0, 0, 1, 1}),
                         [](const ::testing::TestParamInfo<ScatteredCase>& param_info) {
                           return param_info.param.name;
                         });

// A scattered read after a gathered write sees what was written.
TEST(RecordFileScattered, SeesWhatWasWrittenBefore) {
  ScratchDir dir;
  const Bytes content = make_file(10, 64, 0);
  dir.write("TITLE.BVX", content);
  RecordFile file(platform::File::open(dir.file("TITLE.BVX")), 64, true);
  const Bytes changed(64, '#');
  file.write_records(3, changed);
  Bytes into(2 * 64, ' ');
  const RecordFile::Wanted wanted[] = {{2, 1}, {3, 0}};
  file.read_scattered(wanted, {into.data(), into.size()});
  EXPECT_EQ(into.substr(0, 64), changed);
  EXPECT_EQ(into.substr(64), expected_record(content, 64, 2));
  file.close();
}

// A write must show in every later read, whether it went straight to the file or was gathered.
class RecordFileWriteThenReadTest : public ::testing::TestWithParam<bool> {};

TEST_P(RecordFileWriteThenReadTest, ReadsSeeTheLastWrite) {
  const bool buffered = GetParam();
  ScratchDir dir;
  const Bytes content = make_file(100, 63, 0);
  dir.write("LATEST.BVX", content);
  RecordFile file(platform::File::open(dir.file("LATEST.BVX")), 63, buffered);
  file.read(4);
  file.read(5);  // in a row: records 5 onwards are now held
  const Bytes changed(63, '#');
  std::copy(changed.begin(), changed.end(), file.buffer().begin());
  file.write(6);
  file.read(7);
  EXPECT_EQ(Bytes(file.buffer().begin(), file.buffer().end()), expected_record(content, 63, 7));
  file.read(6);
  EXPECT_EQ(Bytes(file.buffer().begin(), file.buffer().end()), changed);
  // Records held from past the end read as spaces until written; then they read back.
  file.read(99);
  file.read(100);
  std::copy(changed.begin(), changed.end(), file.buffer().begin());
  file.write(101);
  file.read(101);
  EXPECT_EQ(Bytes(file.buffer().begin(), file.buffer().end()), changed);
  file.close();
  Bytes on_disk = dir.read("LATEST.BVX");
  EXPECT_EQ(on_disk.size(), 101u * 63);
  EXPECT_EQ(on_disk.substr(5 * 63, 63), changed);
}

INSTANTIATE_TEST_SUITE_P(WrittenStraightOrGathered, RecordFileWriteThenReadTest,
                         ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param_info) {
                           return param_info.param ? "Gathered" : "Straight";
                         });

}  // namespace
}  // namespace zedero::data
