/*
 * Ties each open descriptor to one File and hands its operations, with the name for failures, to
 * the descriptor calls. A File owns its descriptor while fd_ is 0 or more; -1 means it holds none.
 * Moving, closing and abandoning all leave -1 behind, so that no descriptor is closed twice.
 */
#include "platform/file.h"

#include <utility>

#include "platform/descriptors.h"

namespace zedero::platform {

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is let go first, or it would leak. Without the self-check above,
    // a self-assignment would close the file it means to keep.
    abandon();
    fd_ = std::exchange(other.fd_, -1);
    name_ = std::move(other.name_);
  }
  return *this;
}

File File::open(const std::string& name) {
  return File(open_existing(name), name);
}

File File::open_for_reading(const std::string& name) {
  return File(open_existing_for_reading(name), name);
}

File File::open_to_look(const std::string& name) {
  // The qualifier is needed: unqualified, the name would find the member above, which returns a
  // File and not a descriptor.
  return File(platform::open_for_reading(name), name);
}

File File::create_private(const std::string& name) {
  return File(platform::create_private(name), name);
}

File File::create(const std::string& name, const Audience& audience) {
  return File(create_new(name, audience), name);
}

std::size_t File::read_at(char* buffer, std::size_t size, std::uint64_t offset) {
  return platform::read_at(fd_, buffer, size, offset, name_);
}

void File::write_at(const char* buffer, std::size_t size, std::uint64_t offset) {
  platform::write_at(fd_, buffer, size, offset, name_);
}

void File::truncate(std::uint64_t length) {
  truncate_file(fd_, length, name_);
}

void File::sync() {
  platform::sync(fd_, name_);
}

FileStatus File::status() {
  return status_of(fd_, name_);
}

Audience File::audience() {
  return audience_of(fd_, name_, status_of(fd_, name_));
}

Audience File::audience(const FileStatus& status) {
  return audience_of(fd_, name_, status);
}

void File::give_audience(const Audience& audience) {
  platform::give_audience(fd_, name_, audience);
}

void File::reopen_for_writing() {
  // Opened before the old descriptor is let go: if this throws, the File still holds the one it
  // had.
  const int writable = platform::reopen_for_writing(fd_, name_);
  // Only read through so far: closing it loses nothing.
  forget_written(fd_);
  close_quietly(std::exchange(fd_, writable));
}

void File::close() {
  // fd_ is -1 before the call runs, so when it throws, the destructor finds nothing left to close.
  platform::close(std::exchange(fd_, -1), name_);
}

void File::abandon() {
  if (fd_ < 0) return;
  forget_written(fd_);
  close_quietly(std::exchange(fd_, -1));
}

std::vector<std::optional<Failure>> copy_files(const std::vector<FileCopy>& copies,
                                               const DirectoryLock& lock) {
  std::vector<CopyJob> jobs;
  for (const FileCopy& copy : copies) {
    // The jobs borrow the descriptors; the Files keep ownership and must stay open until the
    // copying returns. Neither pointer may be null.
    jobs.push_back({copy.from->fd_, copy.from->name_, copy.to->fd_, copy.to->name_, copy.last_look});
  }
  return platform::copy_files(jobs, lock);
}

}  // namespace zedero::platform
