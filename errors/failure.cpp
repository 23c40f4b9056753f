/*
 * Sorts system error numbers into the log's failure codes and pairs the code with a readable
 * reason in a Failure, returned rather than thrown.
 */
#include "errors/failure.h"

#include <cerrno>
#include <cstring>

namespace zedero {

int code_for_errno(int error_number) {
  switch (error_number) {
    case ENOENT:
      return code::kFileNotFound;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return code::kDiskFull;
    case EMFILE:
    case ENFILE:
      return code::kTooManyFiles;
    case EACCES:
    case EPERM:
    case EROFS:
    case ETXTBSY:
      return code::kPermission;
    case EISDIR:
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
    case EEXIST:
      return code::kPathAccess;
    case ENOMEM:
      return code::kOutOfMemory;
    // Numbers without a case of their own, EIO among them, become 57.
    default:
      return code::kDeviceIo;
  }
}

Failure system_failure(int error_number, const std::string& operation, const std::string& file) {
  std::string text = operation;
  if (!file.empty()) text += " " + file;
  text += ": ";
  // Copied at once, as a later strerror call may overwrite its buffer.
  text += std::strerror(error_number);
  return Failure{code_for_errno(error_number), text};
}

}  // namespace zedero
