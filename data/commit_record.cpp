/*
 * Turns a CommitRecord into one string of bytes and back. encode writes a fixed mark, the file
 * count, each file's numbers and page checksums, then the latest list before and after, and ends
 * with a checksum of everything ahead of it. decode takes the same fields in the same order
 * through Reader and returns a record only if the mark, the bounds, the exact length and the
 * checksum all hold. The layout is spelled out in encode, decode and commit_record_length, so a
 * change to it must touch all three.
 */
#include "data/commit_record.h"

#include <cassert>
#include <cstring>

namespace zedero::data {
namespace {

constexpr char kMagic[] = "ZEDEROJ2";
constexpr std::size_t kMagicLength = sizeof kMagic - 1;
constexpr std::size_t kNumber = 8;
// What a file takes whatever its size: ten numbers up to pages.length, and tail after the page
// checksums, which are counted apart.
constexpr std::size_t kPerFile = 11 * kNumber;
constexpr std::size_t kMostFiles = 64;

// Lowest byte first, whatever the machine's own order: 258 goes out as 2, 1 and six zeros.
void put(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

// Takes the same room however short the content, so the record's length depends on the data files
// alone. Content longer than kLatestRegion would wrap the padding count.
void put_region(std::string& out, const std::string& bytes) {
  assert(bytes.size() <= kLatestRegion);
  put(out, bytes.size());
  out += bytes;
  out.append(kLatestRegion - bytes.size(), '\0');
}

// Reads the record front to back; any read past its end marks it bad.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  bool bad() const { return bad_; }
  bool at_end() const { return at_ == bytes_.size(); }
  std::uint64_t number() {
    // Once set, bad_ stays set, so decode can read several fields and check once after them.
    if (at_ + kNumber > bytes_.size()) {
      bad_ = true;
      return 0;
    }
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) {
      // Without the cast a byte of 0x80 or more could be negative and overwrite the higher bits.
      value = value << 8 | static_cast<unsigned char>(bytes_[at_ + static_cast<std::size_t>(i)]);
    }
    at_ += kNumber;
    return value;
  }
  std::string region() {
    const std::uint64_t size = number();
    if (bad_ || size > kLatestRegion || at_ + kLatestRegion > bytes_.size()) {
      bad_ = true;
      return {};
    }
    std::string value(bytes_.substr(at_, static_cast<std::size_t>(size)));
    at_ += kLatestRegion;
    return value;
  }

 private:
  std::string_view bytes_;
  std::size_t at_ = kMagicLength;
  bool bad_ = false;
};

std::uint64_t page_count(std::uint64_t length) {
  // Rounds up: 0 bytes have no page, 1 and 4096 have one, 4097 have two.
  return (length + kPageSize - 1) / kPageSize;
}

}  // namespace

std::size_t commit_record_length(std::span<const std::uint64_t> lengths) {
  std::size_t pages = 0;
  for (std::uint64_t length : lengths) pages += static_cast<std::size_t>(page_count(length));
  return kMagicLength + kNumber + lengths.size() * kPerFile + pages * kNumber + 2 * kNumber +
         2 * (kNumber + kLatestRegion) + kNumber;
}

namespace {

// Called only inside an assert, so a build with NDEBUG leaves it unused.
[[maybe_unused]] std::size_t length_of(const CommitRecord& record) {
  std::vector<std::uint64_t> lengths;
  for (const CommitRecord::DataFile& file : record.files) lengths.push_back(file.pages.length);
  return commit_record_length(lengths);
}

}  // namespace

std::string encode(const CommitRecord& record) {
  std::string out = kMagic;
  put(out, record.files.size());
  for (const CommitRecord::DataFile& file : record.files) {
    put(out, file.temporary.length);
    put(out, file.temporary.checksum);
    put(out, file.before.device);
    put(out, file.before.inode);
    put(out, file.before.length);
    put(out, static_cast<std::uint64_t>(file.before.modified_seconds));
    put(out, static_cast<std::uint64_t>(file.before.modified_nanoseconds));
    put(out, static_cast<std::uint64_t>(file.before.changed_seconds));
    put(out, static_cast<std::uint64_t>(file.before.changed_nanoseconds));
    put(out, file.pages.length);
    assert(file.pages.checksums.size() == page_count(file.pages.length));
    for (std::uint32_t checksum : file.pages.checksums) put(out, checksum);
    put(out, file.tail);
  }
  put(out, record.latest_existed ? 1 : 0);
  put(out, record.latest_length);
  put_region(out, record.latest_before);
  put_region(out, record.latest_after);
  // The checksum is computed before put appends it, so it covers all the bytes ahead of itself.
  put(out, extend_checksum(0, out));
  assert(out.size() == length_of(record));
  return out;
}

std::optional<CommitRecord> decode(std::string_view bytes) {
  // The length test also keeps the subtraction for sealed below from wrapping.
  if (bytes.size() < kMagicLength + kNumber || bytes.substr(0, kMagicLength) != kMagic) {
    return std::nullopt;
  }
  Reader reader(bytes);
  const std::uint64_t file_count = reader.number();
  // The checksum is not verified yet, so the count is bounded before it sizes anything.
  if (file_count > kMostFiles) return std::nullopt;
  const std::string_view sealed = bytes.substr(0, bytes.size() - kNumber);
  CommitRecord record;
  record.files.resize(static_cast<std::size_t>(file_count));
  for (CommitRecord::DataFile& file : record.files) {
    file.temporary.length = reader.number();
    file.temporary.checksum = static_cast<std::uint32_t>(reader.number());
    file.before.device = reader.number();
    file.before.inode = reader.number();
    file.before.length = reader.number();
    file.before.modified_seconds = static_cast<std::int64_t>(reader.number());
    file.before.modified_nanoseconds = static_cast<std::int64_t>(reader.number());
    file.before.changed_seconds = static_cast<std::int64_t>(reader.number());
    file.before.changed_nanoseconds = static_cast<std::int64_t>(reader.number());
    file.pages.length = reader.number();
    const std::uint64_t pages = page_count(file.pages.length);
    // Each page checksum takes eight bytes, so a larger count cannot fit; refusing it here bounds
    // the loop.
    if (reader.bad() || pages > bytes.size() / kNumber) return std::nullopt;
    for (std::uint64_t p = 0; p < pages; ++p) {
      file.pages.checksums.push_back(static_cast<std::uint32_t>(reader.number()));
    }
    file.tail = static_cast<std::uint32_t>(reader.number());
  }
  record.latest_existed = reader.number() != 0;
  record.latest_length = reader.number();
  record.latest_before = reader.region();
  record.latest_after = reader.region();
  const std::uint64_t checksum = reader.number();
  // Being at the end means the number just read was the last eight bytes, exactly those that
  // sealed leaves out.
  if (reader.bad() || !reader.at_end() || checksum != extend_checksum(0, sealed)) {
    return std::nullopt;
  }
  return record;
}

}  // namespace zedero::data
