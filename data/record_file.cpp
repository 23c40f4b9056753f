#include "data/record_file.h"

#include <algorithm>
#include <cerrno>

#include "data/file_layouts.h"
#include "platform/failure.h"
#include "platform/file_names.h"
#include "platform/system_calls.h"

namespace zedero::data {
namespace {

// Writes are gathered until they hold this much, or this many records of a long record: large
// enough that a write costs far less than a record (a run on a disk with the reviews gathered
// 32 KiB at a time was measurably slower), small enough to stay out of the way.
constexpr std::size_t kGatherLimit = 32 * 1024;
constexpr std::size_t kGatherRecords = 192;
// Records read in a row are read this much at a time: a sorted or reversed file costs a few
// reads instead of one per record, and scattered reads stay one small read each.
constexpr std::size_t kWindowLimit = 32 * 1024;

}  // namespace

RecordFile::RecordFile(std::string name_on_disk, int fd, std::size_t record_length, bool buffered)
    : name_(std::move(name_on_disk)),
      fd_(fd),
      record_length_(record_length),
      buffer_(record_length, ' '),
      buffered_(buffered) {}

RecordFile::~RecordFile() {
  if (fd_ >= 0) platform::close_quietly(fd_);
}

std::uint64_t RecordFile::length() {
  return status().length;
}

platform::FileStatus RecordFile::status() {
  write_gathered();
  return platform::status_of(fd_, name_);
}

void RecordFile::read(std::uint64_t n) {
  write_gathered();
  const bool forwards = n == last_read_ + 1;
  const bool in_a_row = last_read_ != 0 && (forwards || n + 1 == last_read_);
  last_read_ = n;
  if (read_from_window(n)) return;
  if (in_a_row && kWindowLimit / record_length_ >= 2) {
    fill_window(n, forwards);
    read_from_window(n);
    return;
  }
  std::size_t got =
      platform::read_at(fd_, buffer_.data(), record_length_, (n - 1) * record_length_, name_);
  std::fill(buffer_.begin() + static_cast<std::ptrdiff_t>(got), buffer_.end(), ' ');
}

bool RecordFile::read_from_window(std::uint64_t n) {
  const std::uint64_t records = window_.size() / record_length_;
  if (window_first_ == 0 || n < window_first_ || n - window_first_ >= records) return false;
  const std::size_t offset = static_cast<std::size_t>(n - window_first_) * record_length_;
  const std::size_t have =
      window_got_ > offset ? std::min(window_got_ - offset, record_length_) : 0;
  const auto from = window_.begin() + static_cast<std::ptrdiff_t>(offset);
  std::copy(from, from + static_cast<std::ptrdiff_t>(have), buffer_.begin());
  std::fill(buffer_.begin() + static_cast<std::ptrdiff_t>(have), buffer_.end(), ' ');
  return true;
}

// Holds record n and the records after it (forwards) or before it.
void RecordFile::fill_window(std::uint64_t n, bool forwards) {
  const std::uint64_t records = kWindowLimit / record_length_;
  if (window_.empty()) window_.resize(static_cast<std::size_t>(records) * record_length_);
  std::uint64_t first = 1;
  if (forwards) {
    first = n;
  } else if (n > records) {
    first = n - records + 1;
  }
  window_first_ = 0;
  window_got_ =
      platform::read_at(fd_, window_.data(), window_.size(), (first - 1) * record_length_, name_);
  window_first_ = first;
}

void RecordFile::write(std::uint64_t n) {
  written_ = true;
  window_first_ = 0;
  std::uint64_t offset = (n - 1) * record_length_;
  if (!buffered_) {
    platform::write_at(fd_, buffer_.data(), record_length_, offset, name_);
    return;
  }
  if (!gathered_.empty() && offset != gathered_offset_ + gathered_.size()) write_gathered();
  if (gathered_.empty()) gathered_offset_ = offset;
  gathered_.insert(gathered_.end(), buffer_.begin(), buffer_.end());
  if (gathered_.size() >= std::max(kGatherLimit, kGatherRecords * record_length_)) write_gathered();
}

void RecordFile::write_gathered() {
  if (gathered_.empty()) return;
  platform::write_at(fd_, gathered_.data(), gathered_.size(), gathered_offset_, name_);
  // Sealed a piece at a time: the checksum costs far less over large pieces than per record.
  written_seal_.add({gathered_.data(), gathered_.size()});
  gathered_.clear();
}

void RecordFile::flush_to_disk() {
  write_gathered();
  platform::sync(fd_, name_);
  written_ = false;
}

void RecordFile::close() {
  if (written_) flush_to_disk();
  int fd = fd_;
  fd_ = -1;
  platform::close(fd, name_);
}

void RecordFile::abandon() {
  gathered_.clear();
  if (fd_ >= 0) platform::close_quietly(fd_);
  fd_ = -1;
}

RecordFile* OpenFiles::find(const std::string& program_name) {
  for (Entry& entry : files_) {
    if (entry.program_name == program_name) return entry.file.get();
  }
  return nullptr;
}

RecordFile& OpenFiles::add(std::string program_name, std::string name_on_disk, int fd,
                           std::size_t record_length, bool buffered) {
  if (record_length == 0) record_length = kDefaultRecordLength;
  try {
    files_.push_back(
        Entry{std::move(program_name),
              std::make_unique<RecordFile>(std::move(name_on_disk), fd, record_length, buffered)});
  } catch (...) {
    platform::close_quietly(fd);
    throw;
  }
  return *files_.back().file;
}

RecordFile& OpenFiles::open_or_create(std::string_view name, std::size_t record_length,
                                      unsigned mode) {
  std::string program_name = platform::upper_case_name(name);
  if (RecordFile* file = find(program_name)) return *file;
  if (files_.size() >= maximum_open_) throw system_failure(EMFILE, "open", program_name);
  if (auto on_disk = platform::find_on_disk(name)) {
    return add(program_name, *on_disk, platform::open_existing(*on_disk), record_length, false);
  }
  // Empty, it holds nothing to keep private: created with its mode at once, so that a run
  // stopped just after leaves it as a whole run would.
  const int fd = platform::create_new(program_name, mode);
  RecordFile& file = add(program_name, program_name, fd, record_length, false);
  platform::change_mode(fd, mode, program_name);
  return file;
}

RecordFile& OpenFiles::create_new(std::string_view name, std::size_t record_length, unsigned mode) {
  std::string program_name = platform::upper_case_name(name);
  if (find(program_name))
    throw Failure{code::kPathAccess, "create", program_name, 0, "already open"};
  if (files_.size() >= maximum_open_) throw system_failure(EMFILE, "create", program_name);
  if (auto on_disk = platform::find_on_disk(name)) {
    auto status = platform::look_up(*on_disk);
    Failure failure{code::kInTheWay, "create", program_name, EEXIST, *on_disk + " is in the way"};
    if (status && status->kind != platform::FileKind::kRegular) {
      failure.detail += std::string(" (") + platform::kind_name(status->kind) + ")";
    }
    throw failure;
  }
  // Private from the start, so that no one can open it before it has the mode it stands for.
  const int fd = platform::create_private(program_name);
  RecordFile& file = add(program_name, program_name, fd, record_length, true);
  try {
    platform::change_mode(fd, mode, program_name);
  } catch (const Failure&) {
    // Nobody knows of the file yet, so it goes again at once.
    files_.pop_back();
    try {
      platform::remove(program_name);
    } catch (const Failure&) {
    }
    throw;
  }
  return file;
}

void OpenFiles::close_all() {
  while (!files_.empty()) {
    files_.front().file->close();
    files_.erase(files_.begin());
  }
}

void OpenFiles::abandon_all() {
  for (Entry& entry : files_) entry.file->abandon();
  files_.clear();
}

}  // namespace zedero::data
