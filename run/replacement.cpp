#include "run/replacement.h"

#include <algorithm>
#include <cerrno>
#include <string>

#include "data/commit_record.h"
#include "data/file_contents.h"
#include "platform/failure.h"
#include "platform/file_names.h"
#include "platform/interrupts.h"
#include "platform/shell_quote.h"
#include "platform/system_calls.h"
#include "run/latest_renumbering.h"

namespace zedero {
namespace {

// What the log and the screen say before the failure once the replacement is committed.
constexpr char kUnfinishedNote[] = "unfinished, run ze-dero again: ";
// No commit record is anywhere near this long; a file that is, is not one.
constexpr std::uint64_t kLongestRecord = 64 * 1024;

// Whether this is the run that committed the replacement, or a later one finishing it.
enum class Finishing { kOwn, kInterrupted };

struct Names {
  std::string data;
  std::string temporary;
};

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

// A copy that came out wrong is cut to nothing: a copy cut short at its start, which the next
// run copies again. What it held is not needed: the temporary holds the committed new contents.
[[noreturn]] void reject_copy(const Names& names, const std::string& what) {
  data::empty_file(names.data);
  throw Failure{code::kReplacement, "check the copy to", names.data, 0, what};
}

// The data file now equals its temporary, and is on disk: the temporary is no longer the only
// complete copy.
void verify_copy(const Names& names, const data::FileIdentity& before_copy) {
  const std::uint64_t length = data::status_now(names.temporary).length;
  const data::FileIdentity copied = data::identity_now(names.data);
  // Longer than the copy and holding it, or otherwise changed: another program wrote to it after
  // cp, and what it wrote is kept. Untouched, it is what a cp that did nothing left.
  if (copied.length > length && copied != before_copy) throw changed_during_copies(names.data);
  if (copied.length != length) reject_copy(names, "wrong length after cp");
  if (!data::same_start(names.temporary, names.data, length)) {
    reject_copy(names, "differs from " + names.temporary + " after cp");
  }
  data::flush_file(names.data);
}

// A data file that already holds its temporary, whose temporary may be gone already.
void verify_sealed(const std::string& data_name, const data::Seal& seal) {
  if (data::seal_of(data_name) != seal) {
    throw Failure{code::kReplacement, "check", data_name, 0, "does not hold its new contents"};
  }
  data::flush_file(data_name);
}

std::string cp_failure(int status) {
  if (status == 127) return "cp not found (status 127)";
  if (status == 126) return "cp cannot be run (status 126)";
  if (status > 128) return "cp was killed by signal " + std::to_string(status - 128);
  return "cp failed with status " + std::to_string(status);
}

void copy_over(const Names& names, int lock) {
  // exec: the shell becomes cp instead of waiting for it.
  const std::string command =
      "exec cp " + platform::shell_quote(names.temporary) + " " + platform::shell_quote(names.data);
  int status = 0;
  try {
    status = platform::run_command(command, lock);
  } catch (const Failure& failure) {
    throw Failure{code::kReplacement, "run", "/bin/sh", failure.system_error, failure.reason()};
  }
  if (status != 0) {
    throw Failure{code::kReplacement, "copy", names.temporary + " to " + names.data, 0,
                  cp_failure(status)};
  }
}

void check_temporary(const data::CommitRecord::DataFile& entry, const Names& names) {
  auto status = platform::look_up(names.temporary);
  if (!status || status->kind != platform::FileKind::kRegular) {
    throw unfinished::temporary_missing(names.temporary, names.data);
  }
  if (data::seal_of(names.temporary) != entry.temporary) {
    throw unfinished::temporary_differs(names.temporary);
  }
}

enum class Plan { kCopy, kDone };

// What a data file needs, decided before anything is changed.
Plan judge(const data::CommitRecord::DataFile& entry, const Names& names,
           const data::FileIdentity& now, Finishing finishing) {
  if (now.unchanged_since(entry.before)) {
    if (finishing == Finishing::kInterrupted) check_temporary(entry, names);
    return Plan::kCopy;
  }
  if (finishing == Finishing::kInterrupted) {
    if (now.length == entry.temporary.length && data::seal_of(names.data) == entry.temporary) {
      return Plan::kDone;
    }
    // A copy cut short leaves the file holding the start of its temporary.
    if (now.length < entry.temporary.length) {
      check_temporary(entry, names);
      if (data::same_start(names.data, names.temporary, now.length)) return Plan::kCopy;
    }
  }
  throw unfinished::data_file_changed(names.data);
}

// The latest list must be as it was, renumbered, or on the way between the two.
void judge_latest(const data::CommitRecord& record, const platform::Listing& listing) {
  auto name = listing.find(data::kLatestFile);
  if (!name) {
    if (record.latest_existed) throw unfinished::missing(data::kLatestFile);
    return;
  }
  const std::uint64_t length = data::identity_now(*name).length;
  const bool fits =
      unfinished::latest_fits(record, length, data::read_start(*name, data::kLatestRegion));
  if (!fits) throw unfinished::latest_changed(*name);
}

// One write: the list is either as it was or wholly renumbered, and a crash cuts it at worst.
void write_latest(const data::CommitRecord& record, unsigned mode) {
  if (record.latest_existed && record.latest_after == record.latest_before) return;
  auto name = platform::find_on_disk(data::kLatestFile);
  const std::string on_disk = name.value_or(platform::upper_case_name(data::kLatestFile));
  const int fd = name ? platform::open_existing(on_disk) : platform::create_new(on_disk, mode);
  try {
    // A list this replacement created has the reviews' mode, even when a run that created it
    // was stopped before it could set it.
    if (!record.latest_existed) platform::change_mode(fd, mode, on_disk);
    const std::string& after = record.latest_after;
    if (!after.empty()) platform::write_at(fd, after.data(), after.size(), 0, on_disk);
    platform::sync(fd, on_disk);
  } catch (...) {
    platform::close_quietly(fd);
    throw;
  }
  platform::close(fd, on_disk);
}

// Phases 3 and 4 for `record`, found under `record_name`.
void finish(RunState& state, const data::CommitRecord& record, const std::string& record_name,
            Finishing finishing) {
  platform::hold_interrupts();
  // Until the first copy a run's own commit can still be undone: a change found by `check` then
  // fails as one found before the commit (code 93), and the trap removes the record and the
  // temporaries.
  auto undoing_own_commit = [&](const auto& check) {
    try {
      check();
    } catch (const Failure& failure) {
      if (finishing == Finishing::kOwn && failure.code == code::kCannotFinish) {
        throw changed_during_run(failure.file);
      }
      throw;
    }
  };

  // Everything is judged before anything changes.
  std::array<Names, kFileCount> names;
  std::array<Plan, kFileCount> plans{};
  std::array<data::FileIdentity, kFileCount> judged{};
  undoing_own_commit([&] {
    const platform::Listing listing;
    for (std::size_t i = 0; i < kFileCount; ++i) {
      auto data_name = listing.find(kFileSet[i].name);
      if (!data_name) throw unfinished::missing(kFileSet[i].name);
      auto temporary = listing.find(kFileSet[i].temporary);
      names[i] = {*data_name, temporary.value_or(platform::upper_case_name(kFileSet[i].temporary))};
      judged[i] = data::identity_now(names[i].data);
      plans[i] = judge(record.files[i], names[i], judged[i], finishing);
    }
    judge_latest(record, listing);
  });
  // A latest list that has to be created is no more open than the reviews.
  state.database_mode = data::status_now(names[kReviews].data).mode;

  // The latest list is written last: a change to it is looked for once more while the commit
  // can still be undone. From the first change on, running again finishes what is left.
  bool changing = false;
  auto check_latest_before_changing = [&] {
    if (!changing) undoing_own_commit([&] { judge_latest(record, platform::Listing()); });
  };
  auto begin_changing = [&] {
    changing = true;
    state.leftovers.remove.clear();
    state.leftovers.note = kUnfinishedNote;
  };
  try {
    for (std::size_t i = 0; i < kFileCount; ++i) {
      if (plans[i] == Plan::kDone) {
        verify_sealed(names[i].data, record.files[i].temporary);
        continue;
      }
      check_latest_before_changing();
      // A change by another program since the judging is not copied over.
      if (data::identity_now(names[i].data) != judged[i]) {
        if (!changing && finishing == Finishing::kOwn) throw changed_during_run(names[i].data);
        throw changed_during_copies(names[i].data);
      }
      begin_changing();
      copy_over(names[i], state.lock);
      verify_copy(names[i], judged[i]);
    }
    check_latest_before_changing();
    begin_changing();
    try {
      judge_latest(record, platform::Listing());
    } catch (const Failure& failure) {
      if (failure.code != code::kCannotFinish) throw;
      throw changed_during_copies(data::kLatestFile);
    }
  } catch (const Failure& failure) {
    // Another program's change stops the run for good: the log must not say to run again.
    if (failure.code == code::kCannotFinish) state.leftovers.note.clear();
    throw;
  }
  write_latest(record, state.database_mode);

  for (const Names& file : names) platform::remove(file.temporary);
  platform::sync_directory();
  platform::remove(record_name);
  platform::sync_directory();
  state.leftovers.note.clear();
  try {
    platform::release_interrupts();
  } catch (Failure& failure) {
    failure.detail += ", once the replacement was complete";
    throw;
  }
}

// A failure before the commit record's name is on disk: no data file has been touched.
void check_unchanged(const RunState& state) {
  const platform::Listing listing;
  for (std::size_t i = 0; i < kFileCount; ++i) {
    auto name = listing.find(kFileSet[i].name);
    if (!name || data::identity_now(*name) != state.seen[i]) {
      throw changed_during_run(kFileSet[i].name);
    }
  }
  const LatestList& latest = state.latest;
  auto name = listing.find(data::kLatestFile);
  if (name.has_value() != latest.existed || (name && data::identity_now(*name) != latest.seen)) {
    throw changed_during_run(data::kLatestFile);
  }
}

void write_commit_record(RunState& state, const data::CommitRecord& record,
                         const std::string& name) {
  // Under any spelling: two entries for one record would stop every later run (code 95). What
  // is there now is no record of ours: a torn one was removed at the start.
  if (auto in_the_way = platform::find_on_disk(name)) {
    throw Failure{code::kInTheWay, "create", name, EEXIST, *in_the_way + " is in the way"};
  }
  const std::string bytes = data::encode(record);
  int fd = -1;
  try {
    fd = platform::create_private(name);
  } catch (Failure& failure) {
    if (failure.system_error == EEXIST) {
      failure.code = code::kInTheWay;
      failure.detail = name + " is in the way";
    }
    throw;
  }
  // Gone first if the trap has to undo the commit: temporaries without a record are harmless.
  state.leftovers.remove.insert(state.leftovers.remove.begin(), name);
  try {
    platform::change_mode(fd, state.database_mode, name);
    platform::write_at(fd, bytes.data(), bytes.size(), 0, name);
    platform::sync(fd, name);
  } catch (...) {
    platform::close_quietly(fd);
    throw;
  }
  platform::close(fd, name);
  platform::sync_directory();
}

std::optional<data::CommitRecord> read_commit_record(const std::string& name) {
  auto record = data::decode(data::read_start(name, kLongestRecord));
  if (record && record->files.size() != kFileCount) return std::nullopt;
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

namespace unfinished {
namespace {

// The log's description has room for about a hundred bytes: these stay short.
Failure cannot_finish(const std::string& file, const std::string& what) {
  return Failure{code::kCannotFinish, "", file, 0, what + "; nothing changed"};
}

}  // namespace

Failure missing(const std::string& file) {
  return cannot_finish(file, "missing");
}

Failure temporary_missing(const std::string& temporary, const std::string& data_file) {
  return cannot_finish(temporary, "missing, " + data_file + " not yet replaced");
}

Failure temporary_differs(const std::string& temporary) {
  return cannot_finish(temporary, std::string("does not match ") + data::kCommitRecord);
}

Failure data_file_changed(const std::string& data_file) {
  return cannot_finish(data_file, "neither as it was nor (the start of) its new contents");
}

Failure latest_changed(const std::string& latest) {
  return cannot_finish(latest, "neither as it was nor renumbered");
}

bool latest_fits(const data::CommitRecord& record, std::uint64_t length, std::string_view start) {
  const std::string& before = record.latest_before;
  const std::string& after = record.latest_after;
  if (!record.latest_existed) {
    return length <= after.size() && after.compare(0, start.size(), start) == 0;
  }
  const std::uint64_t longest = std::max<std::uint64_t>(record.latest_length, after.size());
  if (length < record.latest_length || length > longest) return false;
  for (std::size_t i = 0; i < start.size(); ++i) {
    const bool was = i < before.size() && start[i] == before[i];
    const bool becomes = i < after.size() && start[i] == after[i];
    if (!was && !becomes) return false;
  }
  return true;
}

}  // namespace unfinished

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
    record.files.push_back({state.sealed[i], state.seen[i]});
  }
  record.latest_existed = state.latest.existed;
  record.latest_length = state.latest.length;
  record.latest_before = state.latest.before;
  record.latest_after = state.latest.after;

  check_unchanged(state);
  const std::string name = platform::upper_case_name(data::kCommitRecord);
  platform::hold_interrupts();
  write_commit_record(state, record, name);
  finish(state, record, name, Finishing::kOwn);
}

}  // namespace zedero
