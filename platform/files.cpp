// The file calls as every system makes them, around each system's own (descriptors.h).
#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "platform/descriptors.h"
#include "platform/gate.h"

namespace zedero::platform {
namespace {

// Once this much of a file is written since it was last asked to, the system is asked to begin
// writing it out: the disk then works while the rest is written, and the flush at the end waits
// for the last piece rather than for the whole file.
constexpr std::uint64_t kWriteOutEvery = 512 * 1024;

struct Written {
  int fd;
  std::uint64_t bytes;  // since the last start_writing_out
};
std::vector<Written> written_files;

void note_written(int fd, std::uint64_t bytes) {
  auto found = std::find_if(written_files.begin(), written_files.end(),
                            [fd](const Written& file) { return file.fd == fd; });
  if (found == written_files.end()) {
    written_files.push_back({fd, 0});
    found = written_files.end() - 1;
  }
  found->bytes += bytes;
  if (found->bytes < kWriteOutEvery) return;
  start_writing_out(fd);
  found->bytes = 0;
}

}  // namespace

void forget_written(int fd) {
  std::erase_if(written_files, [fd](const Written& file) { return file.fd == fd; });
}

Failure not_a_file(const char* operation, const std::string& name, FileKind kind) {
  Failure failure = system_failure(EISDIR, operation, name);
  failure.code = code::kPathAccess;
  failure.detail = std::string("not a regular file (") + kind_name(kind) + ")";
  return failure;
}

std::size_t read_at(int fd, char* buffer, std::size_t size, std::uint64_t offset,
                    const std::string& name) {
  gate(Call::kRead, "read", name);
  std::size_t done = 0;
  while (done < size) {
    const std::size_t got = read_some(fd, buffer + done, size - done, offset + done, name);
    if (got == 0) break;
    done += got;
  }
  return done;
}

void write_at(int fd, const char* buffer, std::size_t size, std::uint64_t offset,
              const std::string& name) {
  const Fault fault = gate(Call::kWrite, "write", name);
  // A short write puts down half and then fails as the disk would.
  const std::size_t wanted = fault.short_write ? size / 2 : size;
  std::size_t done = 0;
  while (done < wanted) {
    const std::size_t put = write_some(fd, buffer + done, wanted - done, offset + done, name);
    if (put == 0) throw system_failure(ENOSPC, "write", name);
    done += put;
  }
  observe(EffectKind::kWrite, name, offset, std::string_view(buffer, done));
  note_written(fd, done);
  if (fault.short_write) throw system_failure(fault.error_number, "write", name);
}

void truncate_file(int fd, std::uint64_t length, const std::string& name) {
  gate(Call::kWrite, "truncate", name);
  cut_to(fd, length, name);
  observe(EffectKind::kTruncate, name, length);
}

void sync(int fd, const std::string& name) {
  gate(Call::kSync, "sync", name);
  flush_to_disk(fd, name);
  forget_written(fd);
  observe(EffectKind::kSync, name);
}

void close(int fd, const std::string& name) {
  forget_written(fd);
  try {
    gate(Call::kClose, "close", name);
  } catch (...) {
    close_quietly(fd);  // the caller has let go of the descriptor either way
    throw;
  }
  close_descriptor(fd, name);
}

}  // namespace zedero::platform
