/*
 * Each conversion calls the system twice: the first call, given no buffer, only returns the length
 * needed, and the second fills a string made to that length.
 */
#include "platform/windows_text.h"

#include <windows.h>

#include <cerrno>
#include <climits>

#include "platform/failure.h"

namespace zedero::platform {

std::wstring to_wide(std::string_view text, const char* operation) {
  // The system call fails on a length of 0, so without this return empty text would be refused
  // below as not UTF-8.
  if (text.empty()) return {};
  if (text.size() > INT_MAX) throw system_failure(ENAMETOOLONG, operation, std::string(text));
  const int length = static_cast<int>(text.size());
  const int needed =
      ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
  if (needed <= 0) {
    Failure failure = system_failure(ENOENT, operation, std::string(text));
    failure.code = code::kPathAccess;
    failure.detail = "not a valid name (not UTF-8)";
    throw failure;
  }
  std::wstring wide(static_cast<std::size_t>(needed), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, wide.data(), needed);
  return wide;
}

std::string to_utf8(std::wstring_view text) {
  // Unlike to_wide, this never throws for length: text whose size does not fit the call's int
  // comes back empty, just as empty text does.
  if (text.empty() || text.size() > INT_MAX) return {};
  const int length = static_cast<int>(text.size());
  const int needed =
      ::WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return {};
  std::string narrow(static_cast<std::size_t>(needed), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), length, narrow.data(), needed, nullptr, nullptr);
  return narrow;
}

}  // namespace zedero::platform
