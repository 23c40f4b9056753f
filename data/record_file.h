// Files of fixed-length records, and the table of the files a run has open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zedero::data {

class RecordFile {
 public:
  // `buffered`: writes are gathered and reach the disk in large pieces (for files written in
  // record order from the start, the temporaries).
  RecordFile(std::string name_on_disk, int fd, std::size_t record_length, bool buffered);
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;
  ~RecordFile();

  const std::string& name() const { return name_; }
  std::size_t record_length() const { return record_length_; }
  std::span<char> buffer() { return buffer_; }
  std::uint64_t length();

  // Record n (n >= 1) into the buffer. What lies beyond the end of the file reads as spaces.
  // Records read in a row, forwards or backwards, come from one large read.
  void read(std::uint64_t n);
  // The buffer becomes record n; the file grows as needed.
  void write(std::uint64_t n);
  // Writes what is gathered and flushes the file to disk.
  void flush_to_disk();
  void close();
  // Closes without writing what is gathered: the file is being abandoned.
  void abandon();

 private:
  void write_gathered();
  bool read_from_window(std::uint64_t n);
  void fill_window(std::uint64_t n, bool forwards);

  std::string name_;
  int fd_;
  std::size_t record_length_;
  std::vector<char> buffer_;
  bool buffered_;
  bool written_ = false;
  std::vector<char> gathered_;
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
  static constexpr std::size_t kMaximumOpen = 6;

  // Opens the file matching `name` for reading and writing; a missing one is created empty
  // under the upper-case form of the name. Record length 0 means the default length. A file
  // that is open already is handed out again.
  RecordFile& open(std::string_view name, std::size_t record_length);
  // A new, empty file. A file of that name must not exist yet: it is never overwritten.
  RecordFile& create(std::string_view name, std::size_t record_length);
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
  RecordFile& add(std::string program_name, std::string name_on_disk, int fd,
                  std::size_t record_length, bool buffered);

  std::vector<Entry> files_;
};

}  // namespace zedero::data
