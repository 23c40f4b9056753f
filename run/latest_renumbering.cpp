#include "run/latest_renumbering.h"

#include <algorithm>
#include <cerrno>
#include <optional>

#include "data/fields.h"
#include "data/text.h"
#include "errors/failure.h"
#include "platform/file_deletion.h"
#include "platform/file_names.h"
#include "platform/system_calls.h"

namespace zedero {
namespace {

constexpr int kEntries = 10;

// The number an entry naming review `old_number` gets after the rewrite: the review's new record
// number, 0 when the review was dropped. Nothing when no review had that number.
std::optional<int> renumbered(const RunState& state, long old_number) {
  const auto& old_numbers = state.table.old_numbers;
  auto at = std::find(old_numbers.begin(), old_numbers.end(), old_number);
  if (at == old_numbers.end()) return std::nullopt;
  return state.new_numbers[static_cast<std::size_t>(at - old_numbers.begin())];
}

}  // namespace

void prepare_latest_renumbering(RunState& state) {
  state.step = 881;
  LatestList& list = state.latest;
  list = LatestList{};
  // A missing list is created only when the rest is written.
  if (!platform::find_on_disk(data::kLatestFile)) return;
  list.existed = true;
  data::RecordFile& latest = state.files.open(data::kLatestFile, data::kLatestEntryLength);
  list.length = latest.length();
  for (int e = 1; e <= kEntries; ++e) {
    state.step = 881;
    const std::uint64_t offset = static_cast<std::uint64_t>(e - 1) * data::kLatestEntryLength;
    // An entry wholly past the end of the list is not there to renumber.
    if (offset >= list.length) break;
    latest.read(static_cast<std::uint64_t>(e));
    const auto present = static_cast<std::ptrdiff_t>(
        std::min<std::uint64_t>(data::kLatestEntryLength, list.length - offset));
    list.before.append(latest.buffer().begin(), latest.buffer().begin() + present);
    auto fields = data::split_fields(latest.buffer(), data::kLatestFieldWidths);
    long old_number = data::text_to_number(data::field_text(fields[1]));
    if (auto new_number = renumbered(state, old_number)) {
      // A renumbered entry is written whole, a partial last one too.
      data::store_right(fields[1], data::number_text(*new_number));
      list.after.append(latest.buffer().begin(), latest.buffer().end());
    } else {
      list.after.append(latest.buffer().begin(), latest.buffer().begin() + present);
    }
    state.step = 884;
  }
  state.step = 881;
  state.files.close_all();
}

void write_latest_renumbering(RunState& state) {
  state.step = 881;
  LatestList& list = state.latest;
  if (list.existed && list.after == list.before) return;
  list.changing = true;
  // One write: the list is either as it was or wholly renumbered.
  data::RecordFile& latest = state.files.open(data::kLatestFile, list.after.size());
  if (!list.after.empty()) {
    std::copy(list.after.begin(), list.after.end(), latest.buffer().begin());
    latest.write(1);
  }
  state.files.close_all();
}

void restore_latest_list(RunState& state) {
  LatestList& list = state.latest;
  if (!list.changing) return;
  list.changing = false;
  if (!list.existed) {
    platform::delete_file_if_exists(data::kLatestFile);
    return;
  }
  auto on_disk = platform::find_on_disk(data::kLatestFile);
  if (!on_disk) throw system_failure(ENOENT, "restore", data::kLatestFile);
  const int fd = platform::open_existing(*on_disk);
  try {
    platform::write_at(fd, list.before.data(), list.before.size(), 0, *on_disk);
    // A partial last entry that was written whole made the file longer.
    platform::truncate_file(fd, list.length, *on_disk);
    platform::sync(fd, *on_disk);
  } catch (...) {
    platform::close_quietly(fd);
    throw;
  }
  platform::close(fd, *on_disk);
}

}  // namespace zedero
