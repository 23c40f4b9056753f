// Windows only: the program's text is UTF-8, the system's is UTF-16. Names that are not valid
// UTF-8 cannot name anything on Windows, and a name on disk that is not valid UTF-16 (a lone
// surrogate) comes back with U+FFFD in its place, which then matches none of the database's names.
#pragma once

#include <string>
#include <string_view>

namespace zedero::platform {

// Throws a Failure (code 75, "not a valid name") for text that is not UTF-8.
std::wstring to_wide(std::string_view text, const char* operation);
std::string to_utf8(std::wstring_view text);

}  // namespace zedero::platform
