#include "run/act/latest_renumbering.h"

#include <algorithm>
#include <optional>

#include "data/fields.h"
#include "data/file_contents.h"
#include "data/text.h"
#include "platform/file_names.h"
#include "run/plan/plan.h"
#include "run/plan/replacement_rules.h"

namespace zedero {
LatestList prepare_latest_renumbering(RunState& state, const std::vector<int>& new_numbers) {
  state.step = step::kReplace;
  LatestList list;
  // A missing list is created only when the rest is written.
  const platform::Listing listing;
  if (!listing.find(data::kLatestFile)) return list;
  list.existed = true;
  data::RecordFile& latest = state.files.open_or_create(data::kLatestFile, data::kLatestEntryLength,
                                                        platform::usual_audience(), listing);
  const platform::FileStatus status = latest.status();
  list.seen = data::identity_of(status);
  list.audience = latest.audience();
  list.length = list.seen.length;
  for (int e = 1; e <= data::kLatestEntries; ++e) {
    const std::uint64_t offset = static_cast<std::uint64_t>(e - 1) * data::kLatestEntryLength;
    // An entry wholly past the end of the list is not there to renumber.
    if (offset >= list.length) break;
    latest.read(static_cast<std::uint64_t>(e));
    const auto present = static_cast<std::ptrdiff_t>(
        std::min<std::uint64_t>(data::kLatestEntryLength, list.length - offset));
    list.before.append(latest.buffer().begin(), latest.buffer().begin() + present);
    if (auto new_number = renumbered(new_numbers, data::latest_entry_number(latest.buffer()))) {
      // A renumbered entry is written whole, a partial last one too.
      data::store_right(data::latest_number_field(latest.buffer()), data::number_text(*new_number));
      list.after.append(latest.buffer().begin(), latest.buffer().end());
    } else {
      list.after.append(latest.buffer().begin(), latest.buffer().begin() + present);
    }
    state.step = step::kNextLatest;
  }
  state.step = step::kReplace;
  state.files.close_all();
  return list;
}

OpenLatest judge_latest_list(const data::CommitRecord& record, const platform::Listing& listing,
                             bool forced) {
  auto name = listing.find(data::kLatestFile);
  OpenLatest latest;
  if (name) {
    latest.file = platform::File::open(*name);
    latest.judged = data::identity_of(latest.file);
  }
  if (name) latest.held = data::read_start(latest.file, data::kLatestRegion);
  if (forced) return latest;
  zedero::judge_latest(record, name.has_value(), latest.judged.length, latest.held,
                       name.value_or(data::kLatestFile));
  return latest;
}

void write_latest_list(const data::CommitRecord& record, OpenLatest& latest,
                       const platform::Audience& audience, bool forced) {
  if (!forced && record.latest_existed && record.latest_after == record.latest_before) return;
  const bool was_there = latest.file.is_open();
  if (!was_there) {
    latest.file = platform::File::create(platform::upper_case_name(data::kLatestFile), audience);
  }
  // Only a list this run created gets a mode: one that was there, whatever the record says of
  // it, keeps its own. A run stopped just after creating it left it with its mode already.
  if (!was_there) latest.file.give_audience(audience);
  const std::string& after = record.latest_after;
  if (!after.empty()) latest.file.write_at(after.data(), after.size(), 0);
  latest.file.sync();
  latest.file.close();
}

}  // namespace zedero
