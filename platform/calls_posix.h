// What the POSIX forms of the system calls share: the failure from errno, a file's status, and the
// descriptor numbers a command is handed.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/descriptors.h"
#include "platform/failure.h"
#include "platform/system_calls.h"

namespace zedero::platform {

// The descriptor number a command sees the directory lock under; the two files of a copy follow
// it.
inline constexpr int kInheritedNumber = 3;
// The numbers a command is given run from 3 to 5. The lock and the copy's own copies of its
// files are placed at this number or above, so that handing out one number never closes a
// descriptor that a later one still needs.
inline constexpr int kFirstFreeNumber = 6;

// The failure of `operation` on `name`, from errno.
[[noreturn]] void fail(const char* operation, const std::string& name);

// A close-on-exec copy of `fd` at kFirstFreeNumber or above, or -1 with errno set. A limit on
// descriptors at or below that number is reported as what it is, too few descriptors (EMFILE),
// not as the invalid argument the system gives.
int duplicate_high(int fd);

FileKind kind_of(mode_t mode);

// A descriptor of ours and the number a command sees it under.
struct Inherited {
  int fd;
  int number;
};
// Starts `command_line` with /bin/sh (spawn_posix.cpp) in `environment` ("NAME=value" each):
// input and output on /dev/null, standard error on `error_fd` when it is not -1, exactly the
// `inherited` descriptors besides, default signal handling and a process group of its own.
pid_t spawn_shell(const std::string& command_line, const std::vector<Inherited>& inherited,
                  int error_fd, const std::vector<std::string>& environment);

// The type of the file system the current directory is on, as /proc/self/mountinfo names it
// ("ext4", "fuse.sshfs"); empty when it cannot tell.
std::string mounted_type();
// The permission bits a new file created for `audience` starts with (create_new).
unsigned first_mode(const Audience& audience);
FileStatus status_from(const struct stat& s);

}  // namespace zedero::platform
