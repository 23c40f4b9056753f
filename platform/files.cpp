// The file calls as every system makes them, around each system's own (descriptors.h).
#include <cerrno>
#include <string>
#include <string_view>

#include "platform/descriptors.h"
#include "platform/gate.h"

namespace zedero::platform {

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
  observe(EffectKind::kSync, name);
}

void close(int fd, const std::string& name) {
  try {
    gate(Call::kClose, "close", name);
  } catch (...) {
    close_quietly(fd);  // the caller has let go of the descriptor either way
    throw;
  }
  close_descriptor(fd, name);
}

}  // namespace zedero::platform
