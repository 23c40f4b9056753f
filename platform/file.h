// An open file: the one handle every layer above the platform opens, reads, writes and flushes
// files through (the descriptor behind it is the platform's own, platform/descriptors.h). It is
// move-only and closes itself on every way out; close() is the one way to learn that the last
// writes reached the file. The handle is the file itself: once open, no change to the
// directory's names can make it stand for another.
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
  File(File&& other) noexcept : fd_(other.fd_), name_(std::move(other.name_)) { other.fd_ = -1; }
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { abandon(); }

  // Opens the existing regular file `name` (the name as found on disk) for reading and writing.
  // A symbolic link is never followed: a link, like anything else that is not a regular file, is
  // refused (code 75, "not a regular file (a symbolic link)"), from a look at the name before
  // any open, so that no device or FIFO is ever opened. A file with a second name is refused too
  // (code 95, platform::second_name): written in place, it would change under that name as well.
  static File open(const std::string& name);
  // As open, for reading only (a second name is no matter then).
  static File open_for_reading(const std::string& name);
  // For a reader that must change nothing and be in no one's way (the lister): reading only, and
  // on Windows sharing everything. What is not a regular file is refused unopened where the system tells
  // from the name (POSIX); on Windows a directory or a link is opened itself. Either way the
  // caller looks at status() before it reads a byte.
  static File open_to_look(const std::string& name);
  // A new file that must not exist yet, readable and writable by its owner only; never through a
  // symbolic link.
  static File create_private(const std::string& name);
  // A new file that must not exist yet, for a file that holds nothing yet, to be given `audience`
  // at once (give_audience). Its permission bits come from the creation itself (the umask cannot
  // narrow them), as open as `audience` allows where the new file is known to start with the
  // audience's group and no access list the directory hands down, and readable by the owner only
  // otherwise. Never through a symbolic link.
  static File create(const std::string& name, const Audience& audience);

  bool is_open() const { return fd_ >= 0; }
  const std::string& name() const { return name_; }

  // Up to `size` bytes at `offset`; fewer only at the end of the file.
  std::size_t read_at(char* buffer, std::size_t size, std::uint64_t offset);
  // All `size` bytes at `offset`, or a failure (a write that puts down nothing is a full disk).
  void write_at(const char* buffer, std::size_t size, std::uint64_t offset);
  // Cuts the file to `length` bytes.
  void truncate(std::uint64_t length);
  void sync();
  FileStatus status();
  Audience audience();
  // The same, for the file whose status() is `status` (asked once by the caller).
  Audience audience(const FileStatus& status);
  // Gives the file, which the run has just created, no more than `audience`: its group, its
  // access control list without execute rights, its read and write bits (created_file_mode).
  // Where the group cannot be set, the group gets no rights; an access list that the directory
  // handed down is removed. Where the medium cannot hold modes (the mode cannot be set: EPERM,
  // ENOSYS or EOPNOTSUPP) and the file already shows the audience's mode, as every file there
  // does, it stays so. Nothing for the usual audience.
  void give_audience(const Audience& audience);
  // From now on open for writing too, still the very same file: opened anew from the open file,
  // not through its name. On some file systems opening for writing is itself a change: overlayfs
  // copies a lower layer's file up, which gives it a new status change time. So a file is opened
  // for writing only just before it is written.
  void reopen_for_writing();
  // Closes, and fails when the system reports that earlier writes did not reach the file.
  void close();
  // Closes without a word: the file is being given up, nothing depends on the outcome.
  void abandon();

  friend std::vector<std::optional<Failure>> copy_files(const std::vector<FileCopy>& copies,
                                                        const DirectoryLock& lock);

 private:
  File(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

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
