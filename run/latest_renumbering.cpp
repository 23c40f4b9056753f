#include "run/latest_renumbering.h"

#include <algorithm>

#include "data/fields.h"
#include "data/text.h"

namespace zedero {
namespace {

constexpr int kEntries = 10;

}  // namespace

std::optional<int> renumbered(const RunState& state, long old_number) {
  const auto& old_numbers = state.table.old_numbers;
  auto at = std::find(old_numbers.begin(), old_numbers.end(), old_number);
  if (at == old_numbers.end()) return std::nullopt;
  return state.new_numbers[static_cast<std::size_t>(at - old_numbers.begin())];
}

void run_latest_renumbering(RunState& state) {
  state.step = 881;
  data::RecordFile& latest = state.files.open(data::kLatestFile, data::kLatestEntryLength);
  const std::uint64_t length = latest.length();
  for (int e = 1; e <= kEntries; ++e) {
    state.step = 881;
    // An entry wholly past the end of the list is not there to renumber.
    if (static_cast<std::uint64_t>(e - 1) * data::kLatestEntryLength >= length) break;
    latest.read(static_cast<std::uint64_t>(e));
    auto fields = data::split_fields(latest.buffer(), data::kLatestFieldWidths);
    long old_number = data::text_to_number(data::field_text(fields[1]));
    if (auto new_number = renumbered(state, old_number)) {
      data::store_right(fields[1], data::number_text(*new_number));
      latest.write(static_cast<std::uint64_t>(e));
    }
    state.step = 884;
  }
}

}  // namespace zedero
