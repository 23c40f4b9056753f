// An open file of the database: the one handle every layer above the platform reads, writes and
// flushes through. It is move-only and closes itself on every way out; close() is the one way to
// learn that the last writes reached the file. The handle is the file itself: once open, no
// change to the directory's names can make it stand for another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/system_calls.h"

namespace zedero::platform {

struct FileCopy;

class File {
 public:
  File() = default;
  File(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  File(File&& other) noexcept : fd_(other.fd_), name_(std::move(other.name_)) { other.fd_ = -1; }
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { abandon(); }

  // Opens the regular file `name` (as found on disk) for reading and writing, or for reading only;
  // never through a symbolic link.
  static File open(const std::string& name);
  static File open_for_reading(const std::string& name);
  // A new file that must not exist yet, readable and writable by its owner only.
  static File create_private(const std::string& name);
  // A new file that must not exist yet, for a file that is to have `audience`
  // (platform::create_new).
  static File create(const std::string& name, const Audience& audience);

  bool is_open() const { return fd_ >= 0; }
  const std::string& name() const { return name_; }

  // Up to `size` bytes at `offset`; fewer only at the end of the file.
  std::size_t read_at(char* buffer, std::size_t size, std::uint64_t offset);
  void write_at(const char* buffer, std::size_t size, std::uint64_t offset);
  void truncate(std::uint64_t length);
  void sync();
  FileStatus status();
  Audience audience();
  // Gives the file, which the run has just created, no more than `audience`.
  void give_audience(const Audience& audience);
  // From now on open for writing too, still the very same file (platform::reopen_for_writing).
  void reopen_for_writing();
  // Closes, and fails when the system reports that earlier writes did not reach the file.
  void close();
  // Closes without a word: the file is being given up, nothing depends on the outcome.
  void abandon();

  friend std::vector<std::optional<Failure>> copy_files(const std::vector<FileCopy>& copies,
                                                        const DirectoryLock& lock);

 private:
  int fd_ = -1;
  std::string name_;
};

// All of `from` over `to`, `last_look` just before its command starts (platform::CopyJob).
struct FileCopy {
  File* from = nullptr;
  File* to = nullptr;
  std::function<void()> last_look;
};
// The copies with the system's copy command, all at once (platform::copy_files).
std::vector<std::optional<Failure>> copy_files(const std::vector<FileCopy>& copies,
                                               const DirectoryLock& lock);

}  // namespace zedero::platform
