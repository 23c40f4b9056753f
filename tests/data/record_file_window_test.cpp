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
