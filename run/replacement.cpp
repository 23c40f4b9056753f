#include "run/replacement.h"

#include <algorithm>
#include <cerrno>
#include <string>

#include "data/commit_record.h"
#include "data/file_contents.h"
#include "platform/failure.h"
#include "platform/file.h"
#include "platform/file_names.h"
#include "platform/interrupts.h"
#include "platform/system_calls.h"
#include "run/latest_renumbering.h"

namespace zedero {
namespace {

// Whether this is the run that committed the replacement, or a later one finishing it.
enum class Finishing { kOwn, kInterrupted };

Failure changed_during_run(const std::string& file) {
  return Failure{code::kChangedDuringRun, "check", file, 0,
                 "the database changed during the run; run again"};
}

// A change another program made to `file` while the copies went on: the files copied before it
// are new already, so running again does not help.
Failure changed_during_copies(const std::string& file) {
  return Failure{code::kCannotFinish, "", file, 0,
                 "changed by another program during the copies; stopped"};
}

// One data file of the replacement: its names, and the open files themselves, which from the
// judging on stand for it whatever anyone does to the names.
struct Target {
  std::string data_name;
  std::string temporary_name;
  platform::File data;
  platform::File temporary;   // not open when the data file needs no copy
  data::FileIdentity judged;  // the data file as judged
  bool copy = false;
};

// A copy that came out wrong is cut to nothing: a copy cut short at its start, which the next
// run copies again. What it held is not needed: the temporary holds the committed new contents.
[[noreturn]] void reject_copy(Target& target, const std::string& what) {
  target.data.truncate(0);
  target.data.sync();
  throw Failure{code::kReplacement, "check the copy to", target.data_name, 0, what};
}

// The data file now holds exactly what the record says its temporary holds, and is on disk: the
// temporary is no longer the only complete copy. Returns the file as verified.
data::FileIdentity verify_copy(Target& target, const data::Seal& sealed) {
  const data::FileIdentity copied = data::identity_of(target.data);
  if (data::seal_of(target.data) != sealed) {
    // Longer than the copy and changed since it was judged: another program wrote to it after
    // cp, and what it wrote is kept. Untouched, it is what a cp that did nothing left.
    if (copied.length > sealed.length && copied != target.judged) {
      throw changed_during_copies(target.data_name);
    }
    reject_copy(target, copied.length != sealed.length
                            ? "wrong length after cp"
                            : "does not hold " + target.temporary_name + "'s contents after cp");
  }
  target.data.sync();
  const data::FileIdentity verified = data::identity_of(target.data);
  if (verified != copied) throw changed_during_copies(target.data_name);
  return verified;
}

// The temporary of an interrupted run, checked through the very handle the copy will read.
void check_temporary(const data::CommitRecord::DataFile& entry, Target& target,
                     const platform::FileStatus& data_status, const platform::Listing& listing) {
  auto name = listing.find(target.temporary_name);
  if (!name) throw unfinished::temporary_missing(target.temporary_name, target.data_name);
  target.temporary_name = *name;
  target.temporary = platform::File::open_for_reading(*name);
  if (!made_by_a_run(target.temporary.status(), data_status))
    throw unfinished::not_made_by_a_run(*name);
  if (data::seal_of(target.temporary) != entry.temporary) {
    throw unfinished::temporary_differs(*name);
  }
}

// What a data file needs, decided before anything is changed. A run that committed just now
// knows its temporaries by their identity; a later run knows them only by their contents.
void judge(const data::CommitRecord::DataFile& entry, Target& target, Finishing finishing,
           const RunState& state, std::size_t i, const platform::Listing& listing) {
  const platform::FileStatus status = target.data.status();
  target.judged = data::identity_of(status);
  if (finishing == Finishing::kOwn) {
    if (target.judged != entry.before) throw changed_during_run(target.data_name);
    target.temporary = platform::File::open_for_reading(target.temporary_name);
    if (data::identity_of(target.temporary) != state.temporaries[i]) {
      throw changed_during_run(target.temporary_name);
    }
    target.copy = true;
    return;
  }
  const DataFileLook look{
      target.data_name, [&] { return target.judged == entry.before; },
      [&] { return data::copy_state(target.data, entry.temporary) == data::CopyState::kDone; },
      [&] { check_temporary(entry, target, status, listing); },
      [&] {
        return data::copy_state(target.data, target.temporary, entry.temporary,
                                {entry.pages, entry.tail});
      }};
  target.copy = judge_data_file(look) == FileAction::kCopy;
}

// The latest list, open, as judged.
struct Latest {
  platform::File file;
  data::FileIdentity judged;
};

// The latest list must be as it was, renumbered, or on the way between the two.
Latest judge_latest(const data::CommitRecord& record, const platform::Listing& listing) {
  auto name = listing.find(data::kLatestFile);
  Latest latest;
  if (name) {
    latest.file = platform::File::open(*name);
    latest.judged = data::identity_of(latest.file);
  }
  zedero::judge_latest(record, name.has_value(), latest.judged.length,
                       name ? data::read_start(latest.file, data::kLatestRegion) : std::string(),
                       name.value_or(data::kLatestFile));
  return latest;
}

// One write: the list is either as it was or wholly renumbered, and a crash cuts it at worst.
void write_latest(const data::CommitRecord& record, Latest& latest, unsigned mode) {
  if (record.latest_existed && record.latest_after == record.latest_before) return;
  if (!latest.file.is_open()) {
    latest.file = platform::File::create(platform::upper_case_name(data::kLatestFile), mode);
  }
  // A list this replacement created has the reviews' mode, even when a run that created it
  // was stopped before it could set it.
  if (!record.latest_existed) latest.file.set_mode(mode);
  const std::string& after = record.latest_after;
  if (!after.empty()) latest.file.write_at(after.data(), after.size(), 0);
  latest.file.sync();
  latest.file.close();
}

// The replacement as it goes, from the judging to the end of the cleaning up.
class Replacement {
 public:
  Replacement(RunState& state, const data::CommitRecord& record, Finishing finishing)
      : state_(state), record_(record), finishing_(finishing) {}

  // Phase 3 up to the latest list: everything judged first, then each copy.
  void judge_all() {
    undoing_own_commit([&] {
      const platform::Listing listing;
      for (std::size_t i = 0; i < kFileCount; ++i) {
        auto data_name = listing.find(kFileSet[i].name);
        if (!data_name) throw unfinished::missing(kFileSet[i].name);
        auto temporary = listing.find(kFileSet[i].temporary);
        Target& target = targets_[i];
        target.data_name = *data_name;
        target.temporary_name =
            temporary.value_or(platform::upper_case_name(kFileSet[i].temporary));
        target.data = platform::File::open(*data_name);
        judge(record_.files[i], target, finishing_, state_, i, listing);
      }
      latest_ = judge_latest(record_, listing);
    });
    // A latest list that has to be created is no more open than the reviews.
    mode_ = platform::created_file_mode(targets_[kReviews].data.status().mode);
  }

  void copy_all() {
    for (std::size_t i = 0; i < kFileCount; ++i) {
      Target& target = targets_[i];
      if (!target.copy) {
        verified_[i] = target.judged;
        target.data.sync();
        continue;
      }
      look_at_latest();
      // A change by another program since the judging is not copied over: looked for here,
      // while the commit can still be undone, and once more as close to cp's opening of the file
      // as it can be.
      auto look = [&] {
        if (data::identity_of(target.data) != target.judged) throw changed(target.data_name);
      };
      look();
      begin_changing();
      platform::copy_file(target.temporary, target.data, state_.lock, look);
      verified_[i] = verify_copy(target, record_.files[i].temporary);
    }
  }

  // Every data file once more, after the last copy: a write by another program since its copy
  // stops the run rather than pass unseen.
  void look_again() {
    for (std::size_t i = 0; i < kFileCount; ++i) {
      Target& target = targets_[i];
      const bool same_file = [&] {
        auto entry = platform::look_up(target.data_name);
        const platform::FileStatus now = target.data.status();
        return entry && entry->device == now.device && entry->inode == now.inode;
      }();
      if (!same_file || data::identity_of(target.data) != verified_[i]) {
        throw changed(target.data_name);
      }
    }
    look_at_latest();
    if (latest_.file.is_open() && data::identity_of(latest_.file) != latest_.judged) {
      throw changed(latest_.file.name());
    }
    begin_changing();
  }

  void write_latest_list() { write_latest(record_, latest_, mode_); }

  void close_all() {
    for (Target& target : targets_) {
      target.data.close();
      if (target.temporary.is_open()) target.temporary.close();
    }
  }

 private:
  // Until the first copy a run's own commit can still be undone: a change found by `check` then
  // fails as one found before the commit (code 93), and the trap removes the record and the
  // temporaries.
  template <typename Check>
  void undoing_own_commit(const Check& check) {
    try {
      check();
    } catch (const Failure& failure) {
      if (finishing_ == Finishing::kOwn && failure.code == code::kCannotFinish) {
        throw changed_during_run(failure.file);
      }
      throw;
    }
  }

  // A change another program made to `file`: 93 while nothing is changed yet and the commit is
  // this run's own, 94 otherwise.
  Failure changed(const std::string& file) const {
    if (!changing_ && finishing_ == Finishing::kOwn) return changed_during_run(file);
    return changed_during_copies(file);
  }

  // The latest list is written last: a change to it is looked for once more while the commit
  // can still be undone.
  void look_at_latest() {
    if (changing_) return;
    if (latest_.file.is_open() && data::identity_of(latest_.file) != latest_.judged) {
      throw changed(latest_.file.name());
    }
  }

  // From the first change on, running again finishes what is left.
  void begin_changing() {
    changing_ = true;
    state_.leftovers.phase = Phase::kCopying;
  }

  RunState& state_;
  const data::CommitRecord& record_;
  Finishing finishing_;
  std::array<Target, kFileCount> targets_;
  std::array<data::FileIdentity, kFileCount> verified_{};
  Latest latest_;
  unsigned mode_ = 0;
  bool changing_ = false;
};

// Phases 3 and 4 for `record`, found under `record_name`.
void finish(RunState& state, const data::CommitRecord& record, const std::string& record_name,
            Finishing finishing) {
  platform::hold_interrupts();
  Replacement replacement(state, record, finishing);
  replacement.judge_all();
  replacement.copy_all();
  replacement.look_again();
  replacement.write_latest_list();
  replacement.close_all();
  state.leftovers.phase = Phase::kCleaningUp;

  for (const DataFile& row : kFileSet) {
    if (auto name = platform::find_on_disk(row.temporary)) platform::remove(*name);
  }
  platform::sync_directory();
  platform::remove(record_name);
  platform::sync_directory();
  state.leftovers.phase = Phase::kNone;
  try {
    platform::release_interrupts();
  } catch (Failure& failure) {
    failure.detail += ", once the replacement was complete";
    throw;
  }
}

// Each data file just before the commit, read through the handle it is judged by: still what the
// run read (code 93 if not), and its contents page by page for the record.
void seal_data_files(const RunState& state, data::CommitRecord& record) {
  const platform::Listing listing;
  for (std::size_t i = 0; i < kFileCount; ++i) {
    auto name = listing.find(kFileSet[i].name);
    if (!name) throw changed_during_run(kFileSet[i].name);
    platform::File file = platform::File::open_for_reading(*name);
    if (data::identity_of(file) != state.seen[i]) throw changed_during_run(*name);
    data::CommitRecord::DataFile& entry = record.files[i];
    entry.pages = data::pages_of(file);
    entry.tail = data::tail_checksum(file, entry.temporary.length);
    if (data::identity_of(file) != state.seen[i]) throw changed_during_run(*name);
    file.close();
  }
  const LatestList& latest = state.latest;
  auto name = listing.find(data::kLatestFile);
  if (name.has_value() != latest.existed) throw changed_during_run(data::kLatestFile);
  if (name) {
    platform::File file = platform::File::open_for_reading(*name);
    if (data::identity_of(file) != latest.seen) throw changed_during_run(*name);
    file.close();
  }
}

void write_commit_record(RunState& state, const data::CommitRecord& record, const std::string& name,
                         unsigned mode) {
  // Under any spelling: two entries for one record would stop every later run (code 95). What
  // is there now is no record of ours: a torn one was removed at the start.
  if (auto in_the_way = platform::find_on_disk(name)) {
    throw Failure{code::kInTheWay, "create", name, EEXIST, *in_the_way + " is in the way"};
  }
  const std::string bytes = data::encode(record);
  platform::File file;
  try {
    file = platform::File::create_private(name);
  } catch (Failure& failure) {
    if (failure.system_error == EEXIST) {
      failure.code = code::kInTheWay;
      failure.detail = name + " is in the way";
    }
    throw;
  }
  state.leftovers.record = name;
  state.leftovers.phase = Phase::kCommitted;
  file.set_mode(mode);
  file.write_at(bytes.data(), bytes.size(), 0);
  file.sync();
  file.close();
  platform::sync_directory();
}

// The commit record under `name`, or nothing when it is not a whole, intact record of a run.
std::optional<data::CommitRecord> read_commit_record(const std::string& name) {
  platform::File file = platform::File::open_for_reading(name);
  auto record = data::decode(data::read_start(file, data::kLongestCommitRecord));
  if (!record || record->files.size() != kFileCount) return std::nullopt;
  // Trusted only when made by someone who could have written every data file anyway.
  const platform::FileStatus status = file.status();
  for (const DataFile& row : kFileSet) {
    auto data_name = platform::find_on_disk(row.name);
    if (!data_name) continue;
    platform::File data_file = platform::File::open_for_reading(*data_name);
    if (!made_by_a_run(status, data_file.status())) {
      throw unfinished::not_made_by_a_run(name);
    }
  }
  return record;
}
// Temporaries of a run that stopped before its commit point, under any spelling. Anything that
// is not a regular file is left for the rewrite to refuse.
void remove_stale_files(const std::string* record_name, const platform::Listing& listing) {
  bool removed = false;
  if (record_name) {
    platform::remove(*record_name);
    removed = true;
  }
  for (const DataFile& row : kFileSet) {
    auto name = listing.find(row.temporary);
    if (!name) continue;
    auto status = platform::look_up(*name);
    if (!status || status->kind != platform::FileKind::kRegular) continue;
    platform::remove(*name);
    removed = true;
  }
  if (removed) platform::sync_directory();
}

}  // namespace

void recover_interrupted_run(RunState& state) {
  state.step = step::kRecovery;
  const platform::Listing listing;
  auto name = listing.find(data::kCommitRecord);
  if (name) {
    auto status = platform::look_up(*name);
    if (!status || status->kind != platform::FileKind::kRegular) {
      name.reset();  // not ours; the commit refuses it when it needs the name
    } else if (auto record = read_commit_record(*name)) {
      state.finished_interrupted = true;
      finish(state, *record, *name, Finishing::kInterrupted);
      return;
    }
  }
  // A record that fails its checksum was never committed.
  remove_stale_files(name ? &*name : nullptr, listing);
}

void replace_data_files(RunState& state) {
  state.step = step::kReplace;
  state.files.close_all();
  prepare_latest_renumbering(state);

  data::CommitRecord record;
  for (std::size_t i = 0; i < kFileCount; ++i) {
    record.files.push_back({state.sealed[i], state.seen[i], {}, 0});
  }
  record.latest_existed = state.latest.existed;
  record.latest_length = state.latest.length;
  record.latest_before = state.latest.before;
  record.latest_after = state.latest.after;

  seal_data_files(state, record);
  // The record holds the latest list's entries as well as what the reviews hold.
  const unsigned mode =
      state.latest.existed ? state.database_mode & state.latest.mode : state.database_mode;
  const std::string name = platform::upper_case_name(data::kCommitRecord);
  platform::hold_interrupts();
  write_commit_record(state, record, name, platform::created_file_mode(mode));
  finish(state, record, name, Finishing::kOwn);
}

}  // namespace zedero
