#include "data/record_file.h"

#include <algorithm>
#include <cerrno>
#include <memory>

#include "data/file_contents.h"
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
// A scattered read takes the records of a stretch of the file this long in one read, and reads
// past a gap of this much rather than make a read more: a read costs about as much as copying
// a few pages.
constexpr std::size_t kStretchLimit = 128 * 1024;
constexpr std::size_t kGapLimit = 8 * 1024;

}  // namespace

RecordFile::RecordFile(platform::File file, std::size_t record_length, bool buffered)
    : file_(std::move(file)),
      record_length_(record_length),
      buffer_(record_length, ' '),
      buffered_(buffered) {}

platform::FileStatus RecordFile::status() {
  write_gathered();
  return file_.status();
}

Pages RecordFile::pages() {
  write_gathered();
  return pages_of(file_);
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
  std::size_t got = file_.read_at(buffer_.data(), record_length_, (n - 1) * record_length_);
  std::fill(buffer_.begin() + static_cast<std::ptrdiff_t>(got), buffer_.end(), ' ');
}

void RecordFile::read_scattered(std::span<const Wanted> wanted, std::span<char> into) {
  write_gathered();
  last_read_ = 0;
  const std::uint64_t length = record_length_;
  // Left as allocated: each stretch is read into it before it is looked at.
  std::unique_ptr<char[]> stretch;
  std::size_t stretch_size = 0;
  for (std::size_t i = 0; i < wanted.size();) {
    // The stretch from record `first` to `last` holds wanted[i] to wanted[j - 1].
    const std::uint64_t first = wanted[i].number;
    std::uint64_t last = first;
    std::size_t j = i + 1;
    while (j < wanted.size() && (wanted[j].number - first + 1) * length <= kStretchLimit &&
           (wanted[j].number - last) * length <= kGapLimit + length) {
      last = wanted[j++].number;
    }
    const auto bytes = static_cast<std::size_t>((last - first + 1) * length);
    // One record alone goes straight to its place.
    char* from = into.data() + wanted[i].slot * record_length_;
    if (j != i + 1) {
      if (stretch_size < bytes) {
        stretch_size = std::max(bytes, std::min<std::size_t>(kStretchLimit, 4 * bytes));
        stretch = std::make_unique_for_overwrite<char[]>(stretch_size);
      }
      from = stretch.get();
    }
    const std::size_t got = file_.read_at(from, bytes, (first - 1) * length);
    for (; i < j; ++i) {
      const auto offset = static_cast<std::size_t>((wanted[i].number - first) * length);
      char* to = into.data() + wanted[i].slot * record_length_;
      const std::size_t have = got > offset ? std::min(got - offset, record_length_) : 0;
      if (to != from + offset) std::copy(from + offset, from + offset + have, to);
      std::fill(to + have, to + record_length_, ' ');
    }
  }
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
  window_got_ = file_.read_at(window_.data(), window_.size(), (first - 1) * record_length_);
  window_first_ = first;
}

void RecordFile::write(std::uint64_t n) {
  written_ = true;
  window_first_ = 0;
  std::uint64_t offset = (n - 1) * record_length_;
  if (!buffered_) {
    file_.write_at(buffer_.data(), record_length_, offset);
    return;
  }
  if (!gathered_.empty() && offset != gathered_offset_ + gathered_.size()) write_gathered();
  if (gathered_.empty()) gathered_offset_ = offset;
  gathered_.insert(gathered_.end(), buffer_.begin(), buffer_.end());
  if (gathered_.size() >= piece_length(record_length_)) write_gathered();
}

std::size_t RecordFile::piece_length(std::size_t record_length) {
  const std::size_t limit = std::max(kGatherLimit, kGatherRecords * record_length);
  return (limit + record_length - 1) / record_length * record_length;
}

void RecordFile::write_records(std::uint64_t n, std::string_view records) {
  written_ = true;
  window_first_ = 0;
  std::uint64_t offset = (n - 1) * record_length_;
  if (!buffered_) {
    if (!records.empty()) file_.write_at(records.data(), records.size(), offset);
    return;
  }
  // The same pieces as records written one by one would make: the gathered ones are topped up,
  // whole pieces go out straight from `records`, and the rest is gathered.
  const std::size_t piece = piece_length(record_length_);
  if (!gathered_.empty() && offset != gathered_offset_ + gathered_.size()) write_gathered();
  if (!gathered_.empty()) {
    const std::size_t take = std::min(piece - gathered_.size(), records.size());
    gathered_.insert(gathered_.end(), records.begin(),
                     records.begin() + static_cast<std::ptrdiff_t>(take));
    records.remove_prefix(take);
    offset += take;
    if (gathered_.size() >= piece) write_gathered();
  }
  while (records.size() >= piece) {
    file_.write_at(records.data(), piece, offset);
    written_seal_.add(records.substr(0, piece));
    records.remove_prefix(piece);
    offset += piece;
  }
  if (records.empty()) return;
  gathered_offset_ = offset;
  gathered_.assign(records.begin(), records.end());
}

void RecordFile::write_gathered() {
  if (gathered_.empty()) return;
  file_.write_at(gathered_.data(), gathered_.size(), gathered_offset_);
  // Sealed a piece at a time: the checksum costs far less over large pieces than per record.
  written_seal_.add({gathered_.data(), gathered_.size()});
  gathered_.clear();
}

void RecordFile::flush_to_disk() {
  write_gathered();
  file_.sync();
  written_ = false;
}

void RecordFile::close() {
  if (written_) flush_to_disk();
  file_.close();
}

void RecordFile::abandon() {
  gathered_.clear();
  file_.abandon();
}

RecordFile* OpenFiles::find(const std::string& program_name) {
  for (Entry& entry : files_) {
    if (entry.program_name == program_name) return entry.file.get();
  }
  return nullptr;
}

RecordFile& OpenFiles::add(std::string program_name, platform::File file, std::size_t record_length,
                           bool buffered) {
  files_.push_back(Entry{std::move(program_name),
                         std::make_unique<RecordFile>(std::move(file), record_length, buffered)});
  return *files_.back().file;
}

RecordFile& OpenFiles::open_or_create(std::string_view name, std::size_t record_length,
                                      const platform::Audience& audience,
                                      const platform::Listing& listing) {
  std::string program_name = platform::upper_case_name(name);
  if (RecordFile* file = find(program_name)) return *file;
  if (files_.size() >= maximum_open_) throw system_failure(EMFILE, "open", program_name);
  if (auto on_disk = listing.find(name)) {
    return add(program_name, platform::File::open_for_reading(*on_disk), record_length, false);
  }
  // Empty, it holds nothing to keep private: created with its mode at once, so that a run
  // stopped just after leaves it as a whole run would.
  RecordFile& file =
      add(program_name, platform::File::create(program_name, audience), record_length, false);
  file.give_audience(audience);
  return file;
}

RecordFile& OpenFiles::create_new(std::string_view name, std::size_t record_length,
                                  const platform::Audience& audience,
                                  const platform::Listing& listing) {
  std::string program_name = platform::upper_case_name(name);
  if (find(program_name))
    throw Failure{code::kPathAccess, "create", program_name, 0, "already open"};
  if (files_.size() >= maximum_open_) throw system_failure(EMFILE, "create", program_name);
  if (auto on_disk = listing.find(name)) {
    const auto entry = platform::look_up(*on_disk);
    throw platform::in_the_way(program_name, *on_disk,
                               entry ? std::optional(entry->kind) : std::nullopt);
  }
  // Private from the start, so that no one can open it before it has the audience it stands for.
  RecordFile& file =
      add(program_name, platform::File::create_private(program_name), record_length, true);
  try {
    file.give_audience(audience);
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
