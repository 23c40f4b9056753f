#include "data/file_contents.h"

#include <algorithm>

#include "platform/system_calls.h"

namespace zedero::data {
namespace {

// Files are read this much at a time.
constexpr std::size_t kChunk = 64 * 1024;

// An open regular file, closed on every way out.
class Reading {
 public:
  explicit Reading(const std::string& name) : name_(name), fd_(platform::open_existing(name)) {}
  ~Reading() {
    if (fd_ >= 0) platform::close_quietly(fd_);
  }
  Reading(const Reading&) = delete;
  Reading& operator=(const Reading&) = delete;

  platform::FileStatus status() { return platform::status_of(fd_, name_); }
  // Fills `into` from `offset` on; it is shortened to what the file holds.
  std::size_t read(std::string& into, std::uint64_t offset) {
    const std::size_t got = platform::read_at(fd_, into.data(), into.size(), offset, name_);
    into.resize(got);
    return got;
  }
  void sync() { platform::sync(fd_, name_); }
  void truncate() { platform::truncate_file(fd_, 0, name_); }
  void close() {
    const int fd = fd_;
    fd_ = -1;
    platform::close(fd, name_);
  }

 private:
  std::string name_;
  int fd_;
};

}  // namespace

platform::FileStatus status_now(const std::string& name) {
  Reading file(name);
  const platform::FileStatus status = file.status();
  file.close();
  return status;
}

std::string read_start(const std::string& name, std::uint64_t limit) {
  Reading file(name);
  const std::uint64_t length = std::min(file.status().length, limit);
  std::string bytes(static_cast<std::size_t>(length), '\0');
  file.read(bytes, 0);
  file.close();
  return bytes;
}

Seal seal_of(const std::string& name) {
  Reading file(name);
  Seal seal;
  std::string chunk;
  do {
    chunk.resize(kChunk);
    file.read(chunk, seal.length);
    seal.add(chunk);
  } while (chunk.size() == kChunk);
  file.close();
  return seal;
}

bool same_start(const std::string& a, const std::string& b, std::uint64_t length) {
  Reading first(a);
  Reading second(b);
  std::string from_first;
  std::string from_second;
  for (std::uint64_t at = 0; at < length; at += kChunk) {
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, length - at));
    from_first.resize(wanted);
    from_second.resize(wanted);
    if (first.read(from_first, at) != wanted || second.read(from_second, at) != wanted ||
        from_first != from_second) {
      return false;
    }
  }
  first.close();
  second.close();
  return true;
}

void empty_file(const std::string& name) {
  Reading file(name);
  file.truncate();
  file.sync();
  file.close();
}

void flush_file(const std::string& name) {
  Reading file(name);
  file.sync();
  file.close();
}

}  // namespace zedero::data
