#include "run/act/commit.h"

#include <cerrno>

#include "data/file_contents.h"
#include "platform/file.h"
#include "platform/file_names.h"
#include "run/act/phase.h"
#include "run/plan/replacement_rules.h"
#include "run/survey/first_look.h"

namespace zedero {
namespace {

// Each data file just before the commit, read through the handle it is judged by: still what the
// run read (code 93 if not), and its contents page by page for the record.
void take_data_files_into_record(const OpenedSet& opened, const LatestList& latest,
                                 data::CommitRecord& record) {
  const platform::Listing listing;
  for (std::size_t i = 0; i < kFileCount; ++i) {
    auto unchanged = [&](platform::File& file) {
      return data::same_status(data::identity_of(file), opened.seen[i], opened.time_resolution);
    };
    auto name = listing.find(kFileSet[i].name);
    if (!name) throw changed_during_run(kFileSet[i].name);
    platform::File file = platform::File::open_for_reading(*name);
    if (!unchanged(file)) throw changed_during_run(*name);
    data::CommitRecord::DataFile& entry = record.files[i];
    entry.pages = data::pages_of(file);
    entry.tail = data::tail_checksum(file, entry.temporary.length);
    if (!unchanged(file)) throw changed_during_run(*name);
    // Where the times cannot tell, the contents do.
    if (opened.held[i] && *opened.held[i] != entry.pages) throw changed_during_run(*name);
    file.close();
  }
  auto name = listing.find(data::kLatestFile);
  if (name.has_value() != latest.existed) throw changed_during_run(data::kLatestFile);
  if (name) {
    platform::File file = platform::File::open_for_reading(*name);
    if (!data::same_status(data::identity_of(file), latest.seen, opened.time_resolution) ||
        data::read_start(file, data::kLatestRegion) != latest.before) {
      throw changed_during_run(*name);
    }
    file.close();
  }
}

}  // namespace

Failure changed_during_run(const std::string& file) {
  return Failure{code::kChangedDuringRun, "check", file, 0,
                 "the database changed during the run; run again"};
}

data::CommitRecord prepare_commit(const OpenedSet& opened, const Rewritten& rewritten,
                                  const LatestList& latest) {
  data::CommitRecord record;
  for (std::size_t i = 0; i < kFileCount; ++i) {
    record.files.push_back({rewritten.sealed[i], opened.seen[i], {}, 0});
  }
  record.latest_existed = latest.existed;
  record.latest_length = latest.length;
  record.latest_before = latest.before;
  record.latest_after = latest.after;
  take_data_files_into_record(opened, latest, record);
  return record;
}

void write_commit_record(RunState& state, const data::CommitRecord& record, const std::string& name,
                         const platform::Audience& audience) {
  // What was in the way under any spelling the plan has refused (run/plan/plan.h); one made
  // since under this very name is met by the creation.
  const std::string bytes = data::encode(record);
  platform::File file;
  try {
    file = platform::File::create_private(name);
  } catch (Failure& failure) {
    if (failure.system_error == EEXIST) throw platform::in_the_way(name, name);
    throw;
  }
  state.leftovers.record = name;
  change_phase(state.leftovers, Phase::kCommitted);
  file.give_audience(audience);
  file.write_at(bytes.data(), bytes.size(), 0);
  file.sync();
  file.close();
  platform::sync_directory();
}

void remove_stale_files(const std::vector<std::string>& names) {
  for (const std::string& name : names) platform::remove(name);
  if (!names.empty()) platform::sync_directory();
}

}  // namespace zedero
