// The file calls' two halves: what every system does the same (files.cpp: the fault seam, a short
// write, the effects recorded, the effects recorded) and each system's own calls, which do only
// what the system is asked (files_posix.cpp, files_windows.cpp). For the platform's files only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/failure.h"
#include "platform/system_calls.h"

namespace zedero::platform {

// Each system's own calls. Each throws the system's failure of `operation` on `name`.
// One read of up to `size` bytes at `offset`: how many it got, 0 at the end of the file.
std::size_t read_some(int fd, char* buffer, std::size_t size, std::uint64_t offset,
                      const std::string& name);
// One write of up to `size` bytes at `offset`: how many it put down, 0 when none.
std::size_t write_some(int fd, const char* buffer, std::size_t size, std::uint64_t offset,
                       const std::string& name);
void cut_to(int fd, std::uint64_t length, const std::string& name);
void flush_to_disk(int fd, const std::string& name);
// Closes `fd`, which is gone afterwards whatever the outcome; fails when the system reports that
// earlier writes did not reach the file.
void close_descriptor(int fd, const std::string& name);

}  // namespace zedero::platform
