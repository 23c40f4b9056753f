#pragma once

#include <string_view>

namespace zedero::platform {

// Removes the file matching `name`; a missing file is a failure.
void delete_file(std::string_view name);
// Removes the file matching `name` when there is one.
void delete_file_if_exists(std::string_view name);

}  // namespace zedero::platform
