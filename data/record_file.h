// Files of fixed-length records, and the table of the files a run has open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "data/checksum.h"
#include "platform/file.h"
#include "platform/file_names.h"
#include "platform/system_calls.h"

namespace zedero::data {

class RecordFile {
 public:
  // How many bytes a buffered file's writes put down at a time: a file written in record order
  // from its start reaches the disk in pieces of this length at its multiples, and the rest at
  // the flush.
  static std::size_t piece_length(std::size_t record_length);

  // `buffered`: writes are gathered and reach the disk in large pieces (for files written in
  // record order from the start, the temporaries).
  RecordFile(platform::File file, std::size_t record_length, bool buffered);
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;

  const std::string& name() const { return file_.name(); }
  std::span<char> buffer() { return buffer_; }
  // What has been written so far, for a file written in record order from its start.
  const Seal& written() const { return written_seal_; }
  // Identity, length, modification time and mode, as the file stands now.
  platform::FileStatus status();
  platform::Audience audience() { return file_.audience(); }
  platform::Audience audience(const platform::FileStatus& status) { return file_.audience(status); }
  void give_audience(const platform::Audience& audience) { file_.give_audience(audience); }
  // What the whole file holds now, page by page.
  Pages pages();

  // Record n (n >= 1) into the buffer. What lies beyond the end of the file reads as spaces.
  // Records read in a row, forwards or backwards, come from one large read.
  void read(std::uint64_t n);
  // A record a scattered read is to fetch: its number (>= 1), and where it goes in the caller's
  // buffer, counted in records.
  struct Wanted {
    std::uint64_t number;
    std::size_t slot;
  };
  // Each of the records `wanted`, which are sorted by number, into `into` at its slot. Records
  // near each other come from one large read, so a file read in any order costs about what
  // reading it through once does; what lies past the end of the file reads as spaces.
  void read_scattered(std::span<const Wanted> wanted, std::span<char> into);
  // The buffer becomes record n; the file grows as needed.
  void write(std::uint64_t n);
  // Whole records, written as record n and those after it.
  void write_records(std::uint64_t n, std::string_view records);
  // Writes what is gathered and flushes the file to disk.
  void flush_to_disk();
  void close();
  // Closes without writing what is gathered: the file is being abandoned.
  void abandon();

 private:
  void write_gathered();
  bool read_from_window(std::uint64_t n);
  void fill_window(std::uint64_t n, bool forwards);

  platform::File file_;
  std::size_t record_length_;
  std::vector<char> buffer_;
  bool buffered_;
  bool written_ = false;
  std::vector<char> gathered_;
  Seal written_seal_;
  std::uint64_t gathered_offset_ = 0;
  // Records window_first_ onwards as the file held them (window_got_ bytes; the rest lies past
  // the end). window_first_ 0: nothing held. Dropped by every write.
  std::vector<char> window_;
  std::uint64_t window_first_ = 0;
  std::size_t window_got_ = 0;
  std::uint64_t last_read_ = 0;
};

// The files a run has open; they are closed all at once, never one by one.
class OpenFiles {
 public:
  // At most `maximum_open` files are open at once; one more is a failure (code 67).
  explicit OpenFiles(std::size_t maximum_open) : maximum_open_(maximum_open) {}

  // Opens the regular file matching `name` in `listing` for reading only, so that a database
  // that needs no change can be read where it cannot be written; a missing one is created empty
  // under the upper-case form of the name, given `audience`. A file that is open already is
  // handed out again. The listing is the caller's, taken once for all the files it opens.
  RecordFile& open_or_create(std::string_view name, std::size_t record_length,
                             const platform::Audience& audience, const platform::Listing& listing);
  // A new, empty file under the upper-case form of `name`, given `audience`; it is private until
  // it has it. Nothing of that name may be in `listing`: an entry in the way is a failure (code
  // 58) and is left alone. One that comes after the listing is found by the creation itself.
  RecordFile& create_new(std::string_view name, std::size_t record_length,
                         const platform::Audience& audience, const platform::Listing& listing);
  // Closes every open file; written files are flushed to disk first.
  void close_all();
  // Closes every open file and drops what they still gather (the error trap).
  void abandon_all();

 private:
  struct Entry {
    std::string program_name;  // the name the program asked for, in upper case
    std::unique_ptr<RecordFile> file;
  };

  RecordFile* find(const std::string& program_name);
  RecordFile& add(std::string program_name, platform::File file, std::size_t record_length,
                  bool buffered);

  std::size_t maximum_open_;
  std::vector<Entry> files_;
};

}  // namespace zedero::data
