/*
 * Each check returns nothing for a count within its limit, else a Failure with the file's name and
 * both numbers; neither throws, so plan_opening can put the result into a Stop.
 */
#include "run/plan/limits.h"

#include "data/file_layouts.h"

namespace zedero {
namespace {

constexpr auto kMostReviews = static_cast<std::uint64_t>(data::kMaximumReviews);

}  // namespace

std::optional<Failure> count_beyond_range(std::uint64_t count, const std::string& name) {
  if (data::count_in_range(count)) return std::nullopt;
  return Failure{code::kOutOfRange, "count", name, 0,
                 std::to_string(count) + " records are more than " +
                     std::to_string(data::kMaximumRecordCount)};
}

std::optional<Failure> too_many_reviews(std::uint64_t count, const std::string& name) {
  // Exactly the maximum still passes: load_titles reserves room for that many titles.
  if (count <= kMostReviews) return std::nullopt;
  return Failure{code::kTooManyReviews, "load", name, 0,
                 std::to_string(count) + " reviews are more than " + std::to_string(kMostReviews)};
}

}  // namespace zedero
