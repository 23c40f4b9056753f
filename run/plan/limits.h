// The limits of a run, each once: the record count a file may give, and the reviews a run holds.
// The run that opens and loads the files and the plan of the next run both ask these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/failure.h"

namespace zedero {

// The count `count` that `name` gives, when it is beyond the count's range (code 6).
std::optional<Failure> count_beyond_range(std::uint64_t count, const std::string& name);

// The reviews of `name`, when they are more than a run holds (code 9).
std::optional<Failure> too_many_reviews(std::uint64_t count, const std::string& name);

}  // namespace zedero
