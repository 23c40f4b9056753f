// The one failure type of the run. Every operation that fails throws it; only the error trap
// catches it.
#pragma once

#include <string>

namespace zedero {

// Failure codes written to the error log. Other programs may read the log, so these never change.
namespace code {
inline constexpr int kOutOfRange = 6;      // record count beyond a 16-bit signed number
inline constexpr int kOutOfMemory = 7;     // the sort table or a buffer could not be had
inline constexpr int kTooManyReviews = 9;  // more than 5000 reviews
inline constexpr int kFileNotFound = 53;   // file not found
inline constexpr int kAlreadyExists = 58;  // a temporary left by an earlier run
inline constexpr int kDeviceIo = 57;       // device I/O error and any other system error
inline constexpr int kDiskFull = 61;       // no space left, quota exceeded
inline constexpr int kTooManyFiles = 67;   // too many open files
inline constexpr int kPermission = 70;     // permission denied, read-only file system
inline constexpr int kPathAccess = 75;     // a directory where a file should be, a bad name
inline constexpr int kReplacement = 90;    // the new files could not be copied over the old
inline constexpr int kInterrupted = 91;    // SIGINT, SIGTERM or SIGHUP
}  // namespace code

struct Failure {
  int code;
  std::string description;  // short and plain: what failed, on which file, and why
};

// The failure code for a system error number.
int code_for_errno(int error_number);

// A failure for a system call that set error_number: "operation file: reason".
Failure system_failure(int error_number, const std::string& operation, const std::string& file);

}  // namespace zedero
