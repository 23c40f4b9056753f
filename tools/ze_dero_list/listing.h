// What ze-dero-list shows: the database in the current directory as a person wants to read it,
// and what the next ze-dero run would do to it.
#pragma once

#include <string>
#include <string_view>

#include "run/survey/survey.h"

namespace zedero::listing {

// Reads the database in the current directory and returns the listing; `shown_directory` names
// the directory in its first line. Opens files for reading only; creates none but the scratch
// files of look_at_medium, where the next run creates files. Throws Failure.
std::string list_database(std::string_view shown_directory);

}  // namespace zedero::listing
