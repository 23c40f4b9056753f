// Every system call the program makes passes through here, so that a test can make any one of
// them fail. Each call first checks for a pending interrupt, then asks the fault seam; a failed
// call throws a Failure and never returns an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zedero::platform {

enum class Call {
  kOpen,
  kRead,
  kWrite,
  kSync,
  kClose,
  kLength,
  kDelete,
  kScanDirectory,
  kRunCommand,
  kConsole,
};

const char* call_name(Call call);

// The fault seam. The program links a version that always answers 0; the tests link one that
// answers a chosen errno for a chosen call. Defined outside this library for that reason.
int injected_error(Call call);

// Opens an existing file for reading and writing. `name` is the name as found on disk.
int open_existing(const std::string& name);
// Opens an existing file for reading only, for a reader that must change nothing. Does not wait
// for a writer when the name is a FIFO.
int open_for_reading(const std::string& name);
// Creates a new file that must not exist yet; never follows a symbolic link.
int create_new(const std::string& name);
// Reads up to `size` bytes at `offset`; fewer only at the end of the file.
std::size_t read_at(int fd, char* buffer, std::size_t size, std::uint64_t offset,
                    const std::string& name);
void write_at(int fd, const char* buffer, std::size_t size, std::uint64_t offset,
              const std::string& name);
// Cuts the file to `length` bytes (the error trap putting a file back as it was).
void truncate_file(int fd, std::uint64_t length, const std::string& name);
void sync(int fd, const std::string& name);
// Flushes the current directory itself, so that files created or removed in it stay so.
void sync_directory();
void close(int fd, const std::string& name);
// For files being abandoned: nothing the program still needs depends on the outcome.
void close_quietly(int fd);
std::uint64_t file_length(int fd, const std::string& name);
void remove(const std::string& name);
// The names in the current directory, "." and ".." left out.
std::vector<std::string> scan_directory();
// Runs `command_line` with /bin/sh, input and output on /dev/null, and waits for it. Returns the
// exit status; a command that ends by a signal counts as status 128 + the signal.
int run_command(const std::string& command_line);
bool console_is_terminal();
void write_console(std::string_view text);
// For the error trap's own report: best effort, never fails.
void write_error_output(std::string_view text);

}  // namespace zedero::platform
