/*
 * Sorts system error numbers into the program's failure codes and puts failures into words. A
 * failure made from a system error keeps the raw number beside its code, because several numbers
 * share one code and the system's own wording is looked up only when the text is built.
 */
#include "platform/failure.h"

#include <cerrno>
#include <cstring>

namespace zedero {

int code_for_errno(int error_number) {
  switch (error_number) {
    case ENOENT:
      return code::kFileNotFound;
    case ENOSPC:
#ifdef EDQUOT  // not on Windows
    case EDQUOT:
#endif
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
    default:
      return code::kDeviceIo;
  }
}

Failure system_failure(int error_number, std::string operation, std::string file) {
  return Failure{
      code_for_errno(error_number), std::move(operation), std::move(file), error_number, {}};
}

std::string Failure::reason() const {
  // The detail wins even where a system error is set as well: a failure with EEXIST and a detail
  // shows the detail only.
  if (!detail.empty()) return detail;
  if (system_error != 0) return std::strerror(system_error);
  return "failed";
}

std::string Failure::description() const {
  std::string text = operation;
  // Empty parts leave no stray space or colon: with neither operation nor file, as from
  // out_of_memory, the text is the reason alone.
  if (!file.empty()) text += (text.empty() ? "" : " ") + file;
  if (!text.empty()) text += ": ";
  return text + reason();
}

Failure out_of_memory() {
  return Failure{code::kOutOfMemory, "", "", 0, "out of memory"};
}

std::string printable_text(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string shown;
  for (char c : text) {
    // Where char is signed, a byte such as 0xe9 would be negative, and its shift would index
    // before kDigits. As unsigned it gives 0x0e and 0x09, hence \xe9.
    auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      shown += "\\\\";
    } else if (byte >= 0x20 && byte < 0x7f) {
      shown += c;
    } else {
      shown += "\\x";
      shown += kDigits[byte >> 4];
      shown += kDigits[byte & 0x0f];
    }
  }
  return shown;
}

}  // namespace zedero
