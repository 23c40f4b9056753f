#include "data/commit_record.h"

#include <cassert>
#include <cstring>

namespace zedero::data {
namespace {

constexpr char kMagic[] = "ZEDEROJ1";
constexpr std::size_t kMagicLength = sizeof kMagic - 1;
constexpr std::size_t kNumber = 8;
constexpr std::size_t kPerFile = 7 * kNumber;
constexpr std::size_t kMostFiles = 64;

void put(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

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
  std::uint64_t number() {
    if (at_ + kNumber > bytes_.size()) {
      bad_ = true;
      return 0;
    }
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) {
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

}  // namespace

std::size_t commit_record_length(std::size_t file_count) {
  return kMagicLength + kNumber + file_count * kPerFile + 2 * kNumber +
         2 * (kNumber + kLatestRegion) + kNumber;
}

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
  }
  put(out, record.latest_existed ? 1 : 0);
  put(out, record.latest_length);
  put_region(out, record.latest_before);
  put_region(out, record.latest_after);
  put(out, extend_checksum(0, out));
  assert(out.size() == commit_record_length(record.files.size()));
  return out;
}

std::optional<CommitRecord> decode(std::string_view bytes) {
  if (bytes.size() < kMagicLength + kNumber || bytes.substr(0, kMagicLength) != kMagic) {
    return std::nullopt;
  }
  Reader reader(bytes);
  const std::uint64_t file_count = reader.number();
  if (file_count > kMostFiles ||
      bytes.size() != commit_record_length(static_cast<std::size_t>(file_count))) {
    return std::nullopt;
  }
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
  }
  record.latest_existed = reader.number() != 0;
  record.latest_length = reader.number();
  record.latest_before = reader.region();
  record.latest_after = reader.region();
  const std::uint64_t checksum = reader.number();
  if (reader.bad() || checksum != extend_checksum(0, sealed)) return std::nullopt;
  return record;
}

}  // namespace zedero::data
