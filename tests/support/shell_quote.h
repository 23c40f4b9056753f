// Quoting for /bin/sh, for the tests that build shell commands.
#pragma once

#include <string>
#include <string_view>

namespace zedero::testing {

// `word` quoted for /bin/sh so that it stands for itself, whatever bytes it holds.
std::string shell_quote(std::string_view word);

}  // namespace zedero::testing
