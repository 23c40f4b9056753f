// The one failure type of a run. Every operation that fails throws it, from the system calls up;
// only the error trap catches it. It lives here, at the bottom, because the system calls throw it.
#pragma once

#include <string>
#include <string_view>

namespace zedero {

// Failure codes written to the error log. Other programs may read the log, so these never change.
namespace code {
inline constexpr int kOutOfRange = 6;      // record count beyond a 16-bit signed number
inline constexpr int kOutOfMemory = 7;     // the sort table or a buffer could not be had
inline constexpr int kTooManyReviews = 9;  // more than 5000 reviews
inline constexpr int kFileNotFound = 53;   // file not found
inline constexpr int kDeviceIo = 57;       // device I/O error and any other system error
inline constexpr int kInTheWay = 58;  // something that is not a regular file where a new file goes
inline constexpr int kDiskFull = 61;  // no space left, quota exceeded
inline constexpr int kTooManyFiles = 67;  // too many open files
inline constexpr int kPermission = 70;    // permission denied, read-only file system
inline constexpr int kPathAccess = 75;    // a directory or other non-file where a file should be
inline constexpr int kReplacement = 90;   // a copy over a data file failed or came out wrong
inline constexpr int kInterrupted = 91;   // SIGINT, SIGTERM or SIGHUP
inline constexpr int kLocked = 92;        // another run is working in the directory
inline constexpr int kChangedDuringRun = 93;  // another program changed the database meanwhile
inline constexpr int kCannotFinish = 94;      // an interrupted replacement that cannot be finished
inline constexpr int kAmbiguousName = 95;     // two names in the directory match one file
}  // namespace code

struct Failure {
  int code = code::kDeviceIo;
  std::string operation;  // what was being done: "open", "write", "copy"; empty for a check
  std::string file;       // the file (or command) it concerns; may be empty
  int system_error = 0;   // the errno the system gave, 0 when none
  std::string detail;     // what was found, where no system error says it

  // The failure as one plain sentence: "open INDEX.BVX: Permission denied". Built only here.
  std::string description() const;
  // Why it failed, without the operation and the file: the detail or the system's reason.
  std::string reason() const;
};

// The failure code for a system error number.
int code_for_errno(int error_number);

// A failure for a system call that set error_number.
Failure system_failure(int error_number, std::string operation, std::string file);

// The failure of a memory request (std::bad_alloc), wherever it is caught.
Failure out_of_memory();

// Bytes from outside (a process name, a title) as a failure's words or a listing may put them on a
// terminal: printable ASCII as it is, a backslash doubled, any other byte as \xNN, so that no
// control sequence in them reaches the screen.
std::string printable_text(std::string_view text);

}  // namespace zedero
