// File names are matched without regard to case, as on the DOS disks the database comes from.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zedero::platform {

// The upper-case form of `name`: the name a file takes when the program creates it.
std::string upper_case_name(std::string_view name);

// The name on disk of the entry in the current directory that matches `name` ignoring case:
// the upper-case spelling when it exists, else the first match in byte order.
std::optional<std::string> find_on_disk(std::string_view name);

}  // namespace zedero::platform
