#pragma once

#include <string>
#include <string_view>

namespace zedero::platform {

// `word` quoted for /bin/sh so that it stands for itself, whatever bytes it holds.
std::string shell_quote(std::string_view word);

}  // namespace zedero::platform
