// Open files as the platform keeps them: descriptors, the numbers behind every File (file.h),
// which is how every layer above the platform holds a file; nothing there includes this. The
// calls on them come in two halves: what every system does the same (files.cpp: the fault seam,
// a short write, the effects recorded) and each system's own calls, which do only what the
// system is asked (files_posix.cpp, files_windows.cpp). Each call is a member of File and is
// described there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/failure.h"
#include "platform/system_calls.h"

namespace zedero::platform {

// File::open, File::open_for_reading, File::open_to_look.
int open_existing(const std::string& name);
int open_existing_for_reading(const std::string& name);
int open_for_reading(const std::string& name);
// File::create_private, File::create.
int create_private(const std::string& name);
int create_new(const std::string& name, const Audience& audience);
// `status`: the open file's, as status_of gives it.
Audience audience_of(int fd, const std::string& name, const FileStatus& status);
void give_audience(int fd, const std::string& name, const Audience& audience);
// A new descriptor for the same file as `fd`, for reading and writing; `fd` stays open.
int reopen_for_writing(int fd, const std::string& name);
std::size_t read_at(int fd, char* buffer, std::size_t size, std::uint64_t offset,
                    const std::string& name);
void write_at(int fd, const char* buffer, std::size_t size, std::uint64_t offset,
              const std::string& name);
void truncate_file(int fd, std::uint64_t length, const std::string& name);
void sync(int fd, const std::string& name);
// Closes `fd`, which is gone afterwards whatever the outcome (File::close).
void close(int fd, const std::string& name);
// `fd` is being let go without close (File::abandon, File::reopen_for_writing): it is no longer
// one of the files written since their last flush.
void forget_written(int fd);
// For descriptors being abandoned: nothing the program still needs depends on the outcome.
void close_quietly(int fd);
FileStatus status_of(int fd, const std::string& name);

// Each system's own calls. Each throws the system's failure of `operation` on `name`.
// One read of up to `size` bytes at `offset`: how many it got, 0 at the end of the file.
std::size_t read_some(int fd, char* buffer, std::size_t size, std::uint64_t offset,
                      const std::string& name);
// One write of up to `size` bytes at `offset`: how many it put down, 0 when none.
std::size_t write_some(int fd, const char* buffer, std::size_t size, std::uint64_t offset,
                       const std::string& name);
void cut_to(int fd, std::uint64_t length, const std::string& name);
void flush_to_disk(int fd, const std::string& name);
// Asks the system to begin writing the file's changed pages to the disk, without waiting. Only a
// hint: where it fails or is not had, the flush that follows does all the work, as without it.
void start_writing_out(int fd);
// Closes `fd`, which is gone afterwards whatever the outcome; fails when the system reports that
// earlier writes did not reach the file.
void close_descriptor(int fd, const std::string& name);

}  // namespace zedero::platform
