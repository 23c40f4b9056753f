#include "run/act/replacement.h"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <string>

#include "data/commit_record.h"
#include "data/file_contents.h"
#include "platform/failure.h"
#include "platform/file.h"
#include "platform/file_names.h"
#include "platform/interrupts.h"
#include "platform/system_calls.h"
#include "run/act/commit.h"
#include "run/act/latest_renumbering.h"

namespace zedero {
namespace {

// What the run that committed just now knows of what it made: each temporary's identity once
// written, and the latest list as it read it.
struct OwnCommit {
  const std::array<data::FileIdentity, kFileCount>& temporaries;
  const LatestList& latest;
  // Which data files' times could not tell a change from the run's first look on.
  const std::array<std::optional<data::Pages>, kFileCount>& held;
};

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
  platform::File temporary;             // not open when the data file needs no copy
  data::FileIdentity judged;            // the data file as judged
  data::FileIdentity temporary_judged;  // the temporary as judged, when open
  bool copy = false;
  bool missing = false;  // gone, and to be made anew by a replacement a person wants finished
  // What it held as judged, when its times cannot tell a change by another program.
  std::optional<data::Pages> held;
};

// A copy that came out wrong is cut to nothing: a copy cut short at its start, which the next
// run copies again. What it held is not needed: the temporary holds the committed new contents.
[[noreturn]] void reject_copy(Target& target, const std::string& what) {
  target.data.truncate(0);
  target.data.sync();
  throw Failure{code::kReplacement, "check the copy to", target.data_name, 0, what};
}

// The data file now holds exactly what its temporary holds, and is on disk: the temporary is no
// longer the only complete copy. Compared through the run's own handles, the temporary's being the
// very file the run wrote, or checked against the record (the same bytes as a checksum would
// show, at a fraction of the cost). Returns the file as verified.
data::FileIdentity verify_copy(Target& target, const data::Seal& sealed) {
  const data::FileIdentity copied = data::identity_of(target.data);
  if (!data::same_contents(target.data, target.temporary, sealed.length)) {
    // Changed since cp ended, while it was read back, or longer than the copy and changed since
    // it was judged: another program wrote to it after cp, and what it wrote is kept. Untouched,
    // it is what a cp that did nothing left.
    const data::FileIdentity now = data::identity_of(target.data);
    if (now != copied || (copied.length > sealed.length && copied != target.judged)) {
      throw changed_during_copies(target.data_name);
    }
    reject_copy(target, copied.length != sealed.length
                            ? "wrong length after cp"
                            : "does not hold " + target.temporary_name + "'s contents after cp");
  }
  target.data.sync();
  const data::FileIdentity verified = data::identity_of(target.data);
  if (verified != copied) throw changed_during_copies(target.data_name);
  // The temporary as judged to the end: whoever may write it must not have its bytes copied.
  if (data::identity_of(target.temporary) != target.temporary_judged) {
    throw changed_during_copies(target.temporary_name);
  }
  return verified;
}

// The temporary of an interrupted run, checked through the very handle the copy will read.
void check_temporary(const data::CommitRecord::DataFile& entry, Target& target,
                     const Makers& makers, const platform::Listing& listing) {
  auto name = listing.find(target.temporary_name);
  if (!name) throw unfinished::temporary_missing(target.temporary_name, target.data_name);
  target.temporary_name = *name;
  target.temporary = platform::File::open_for_reading(*name);
  const std::uint64_t owner = target.temporary.status().owner;
  if (!made_by_a_run(owner, makers)) throw unfinished::not_made_by_a_run(*name, owner);
  target.temporary_judged = data::identity_of(target.temporary);
  // Its length first: a temporary of another length is no match, and is never read.
  if (target.temporary_judged.length != entry.temporary.length ||
      data::seal_of(target.temporary) != entry.temporary ||
      data::identity_of(target.temporary) != target.temporary_judged) {
    throw unfinished::temporary_differs(*name);
  }
}

// What a data file needs, decided before anything is changed. A run that committed just now
// knows its temporaries by their identity; a later run knows them only by their contents.
void judge(const data::CommitRecord::DataFile& entry, Target& target, const OwnCommit* own,
           bool forced, std::size_t i, const platform::Listing& listing, const Makers& makers) {
  const platform::FileStatus status = target.data.status();
  target.judged = data::identity_of(status);
  if (own) {
    if (target.judged != entry.before) throw changed_during_run(target.data_name);
    target.temporary = platform::File::open_for_reading(target.temporary_name);
    target.temporary_judged = data::identity_of(target.temporary);
    if (target.temporary_judged != own->temporaries[i]) {
      throw changed_during_run(target.temporary_name);
    }
    target.copy = true;
    return;
  }
  const DataFileLook look{
      target.data_name,
      [&] { return target.judged == entry.before; },
      [&] { return data::copy_state(target.data, entry.temporary) == data::CopyState::kDone; },
      [&] { check_temporary(entry, target, makers, listing); },
      [&] {
        return data::copy_state(target.data, target.temporary, entry.temporary,
                                {entry.pages, entry.tail});
      },
      [&] { return data::holds(target.data, entry.pages); }};
  target.copy = (forced ? judge_finish(look) : judge_data_file(look)) == FileAction::kCopy;
}

// The replacement as it goes, from the judging to the end of the cleaning up.
class Replacement {
 public:
  Replacement(RunState& state, const data::CommitRecord& record, const OwnCommit* own, bool forced)
      : state_(state), record_(record), own_(own), forced_(forced) {}

  // Phase 3 up to the latest list: everything judged first, then each copy. A run that committed
  // just now finds everything as it left it, or another program changed it: then the commit is
  // undone (code 93).
  void judge_all() {
    const platform::Listing listing;
    const Makers makers = own_ ? Makers{} : makers_here(listing);
    for (std::size_t i = 0; i < kFileCount; ++i) {
      auto data_name = listing.find(kFileSet[i].name);
      auto temporary = listing.find(kFileSet[i].temporary);
      Target& target = targets_[i];
      target.temporary_name = temporary.value_or(platform::upper_case_name(kFileSet[i].temporary));
      if (!data_name && forced_) {
        judge_missing(record_.files[i], target, kFileSet[i].name, listing, makers);
        continue;
      }
      if (!data_name) throw missing(kFileSet[i].name);
      target.data_name = *data_name;
      // A run that committed just now opens its files for writing only once every one is judged
      // (open_for_writing); a later run judges by contents, which no open changes.
      target.data =
          own_ ? platform::File::open_for_reading(*data_name) : platform::File::open(*data_name);
      // The time before the look: a file modified since then is one its times may hide.
      const std::int64_t looked_at = platform::clock_now();
      judge(record_.files[i], target, own_, forced_, i, listing, makers);
      // A run that committed just now judges by the identity of its first look, and what the
      // times can tell is what they could tell then.
      if (own_ ? own_->held[i].has_value() : !times_tell(target.judged, looked_at)) {
        target.held = own_ ? record_.files[i].pages : data::pages_of(target.data);
      }
    }
    if (own_) {
      latest_ = own_latest(listing);
    } else {
      latest_ = judge_latest_list(record_, listing, forced_);
    }
    // A latest list that has to be created is no more open than the reviews.
    Target& reviews = targets_[kCounting];
    audience_ = (reviews.data.is_open() ? reviews.data : reviews.temporary).audience();
  }

  // The files of a run that committed just now, opened for writing only now that each is about
  // to be written, all of them before the first copy, so that one that may not be written still
  // undoes the commit. On some file systems that open is a change in itself (overlayfs copies a
  // lower layer's file up, with a new status change time): what such a copy keeps, the length,
  // the modification time and the contents, tells whether another program changed the file.
  void open_for_writing() {
    if (!own_) return;
    for (std::size_t i = 0; i < kFileCount; ++i) {
      Target& target = targets_[i];
      reopen(target.data, target.judged,
             [&] { return data::holds(target.data, record_.files[i].pages); });
    }
    if (latest_.file.is_open()) {
      reopen(latest_.file, latest_.judged, [&] {
        return data::read_start(latest_.file, data::kLatestRegion) == own_->latest.before;
      });
    }
  }

  void copy_all() {
    for (std::size_t i = 0; i < kFileCount; ++i) {
      Target& target = targets_[i];
      if (!target.copy) {
        verified_[i] = target.judged;
        verified_at_[i] = 0;  // done before this run: judged by contents after the last copy too
        target.data.sync();
        continue;
      }
      if (target.missing) make_anew(target);
      look_at_latest();
      // A change by another program since the judging is not copied over: looked for here,
      // while the commit can still be undone, and once more as close to cp's opening of the file
      // as it can be, where it still can be undone when no copy has begun before.
      auto look = [&] {
        if (data::identity_of(target.data) != target.judged) throw changed(target.data_name);
      };
      look();
      const bool first_change = !changing_;
      begin_changing();
      auto last_look = [&] {
        if (data::identity_of(target.data) == target.judged &&
            (!target.held || data::holds(target.data, *target.held))) {
          return;
        }
        // Before the first copy nothing is changed yet, whatever the phase says already.
        if (first_change) changing_ = false;
        throw changed(target.data_name);
      };
      for (const std::optional<Failure>& outcome :
           platform::copy_files({{&target.temporary, &target.data, last_look}}, state_.lock)) {
        if (outcome) throw *outcome;
      }
      verified_at_[i] = platform::clock_now();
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
      // Just copied, its times tell little on most media: then its contents must be the copy's.
      if (!times_tell(verified_[i], verified_at_[i]) &&
          data::copy_state(target.data, record_.files[i].temporary) != data::CopyState::kDone) {
        throw changed(target.data_name);
      }
    }
    look_at_latest();
    if (latest_.file.is_open() && !latest_unchanged()) throw changed(latest_.file.name());
    begin_changing();
  }

  void write_latest_list() { zedero::write_latest_list(record_, latest_, audience_, forced_); }

  void close_all() {
    for (Target& target : targets_) {
      target.data.close();
      if (target.temporary.is_open()) target.temporary.close();
    }
  }

 private:
  // A data file a person wants the replacement finished for, though another program removed it:
  // its temporary, made by this user or root, is all it will hold.
  static void judge_missing(const data::CommitRecord::DataFile& entry, Target& target,
                            const std::string& name, const platform::Listing& listing,
                            const Makers& makers) {
    target.data_name = platform::upper_case_name(name);
    target.missing = true;
    target.copy = true;
    check_temporary(entry, target, makers, listing);
  }

  // Made only now that everything is judged, for those its temporary is for.
  static void make_anew(Target& target) {
    const platform::Audience audience = target.temporary.audience();
    target.data = platform::File::create(target.data_name, audience);
    target.data.give_audience(audience);
    target.judged = data::identity_of(target.data);
  }

  void reopen(platform::File& file, data::FileIdentity& judged,
              const std::function<bool()>& holds_as_judged) {
    file.reopen_for_writing();
    const data::FileIdentity now = data::identity_of(file);
    if (now == judged) return;
    if (now.length != judged.length || now.modified_seconds != judged.modified_seconds ||
        now.modified_nanoseconds != judged.modified_nanoseconds || !holds_as_judged()) {
      throw changed(file.name());
    }
    judged = now;
  }

  Failure missing(const std::string& file) const {
    return own_ ? changed_during_run(file) : unfinished::missing(file);
  }

  // The latest list of a run that committed just now: as that run read it.
  OpenLatest own_latest(const platform::Listing& listing) const {
    const LatestList& seen = own_->latest;
    auto name = listing.find(data::kLatestFile);
    if (name.has_value() != seen.existed) throw changed_during_run(data::kLatestFile);
    OpenLatest latest;
    if (!name) return latest;
    latest.file = platform::File::open_for_reading(*name);
    latest.judged = data::identity_of(latest.file);
    if (latest.judged != seen.seen) throw changed_during_run(*name);
    latest.held = data::read_start(latest.file, data::kLatestRegion);
    if (latest.held != seen.before) throw changed_during_run(*name);
    return latest;
  }

  // A change another program made to `file`: 93 while nothing is changed yet and the commit is
  // this run's own, 94 otherwise.
  Failure changed(const std::string& file) {
    if (changing_) return changed_during_copies(file);
    // Nothing is changed yet: whatever the trap was told to keep or remove, it is the phase
    // before the copies again.
    if (own_) {
      state_.leftovers.phase = Phase::kCommitted;
      return changed_during_run(file);
    }
    state_.leftovers.phase = Phase::kNone;
    return unfinished::data_file_changed(file);
  }

  // The latest list is written last: a change to it is looked for once more while the commit
  // can still be undone.
  void look_at_latest() {
    if (changing_) return;
    if (latest_.file.is_open() && !latest_unchanged()) throw changed(latest_.file.name());
  }

  bool latest_unchanged() {
    // Entries 1 to 10 are all a write changes, and few bytes: looked at whatever the times say.
    return data::identity_of(latest_.file) == latest_.judged &&
           data::read_start(latest_.file, data::kLatestRegion) == latest_.held;
  }

  // Whether a file's times, as `seen` by a look at `looked_at`, tell a change by another program
  // since that look.
  bool times_tell(const data::FileIdentity& seen, std::int64_t looked_at) const {
    return data::times_tell_changes(seen, looked_at, state_.time_resolution);
  }

  // From the first change on, running again finishes what is left.
  void begin_changing() {
    changing_ = true;
    state_.leftovers.phase = Phase::kCopying;
  }

  RunState& state_;
  const data::CommitRecord& record_;
  const OwnCommit* own_;  // the run that committed it, or nothing: a later one finishing it
  bool forced_;           // finished as a person decided, whatever the data files hold
  std::array<Target, kFileCount> targets_;
  std::array<data::FileIdentity, kFileCount> verified_{};
  std::array<std::int64_t, kFileCount> verified_at_{};  // the time before each was verified
  OpenLatest latest_;
  platform::Audience audience_;
  bool changing_ = false;
};

// Phases 3 and 4 for `record`, found under `record_name`; `own` for the run that committed it.
void finish(RunState& state, const data::CommitRecord& record, const std::string& record_name,
            const OwnCommit* own, bool forced = false) {
  platform::hold_interrupts();
  Replacement replacement(state, record, own, forced);
  replacement.judge_all();
  replacement.open_for_writing();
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

}  // namespace

void recover_interrupted_run(RunState& state) {
  state.step = step::kRecovery;
  const platform::Listing listing;
  if (!platform::lock_reaches_other_mounts()) {
    std::vector<platform::FileStatus> leftovers;
    std::vector<platform::FileStatus> data_files;
    auto add = [&](std::string_view name, std::vector<platform::FileStatus>& to) {
      if (auto found = listing.find(name)) {
        if (auto status = platform::look_up(*found)) to.push_back(*status);
      }
    };
    add(data::kCommitRecord, leftovers);
    for (const DataFile& row : kFileSet) {
      add(row.temporary, leftovers);
      add(row.name, data_files);
    }
    if (auto in_use = leftovers_in_use(leftovers, data_files, platform::clock_now())) {
      throw *in_use;
    }
  }
  auto name = listing.find(data::kCommitRecord);
  if (name) {
    auto status = platform::look_up(*name);
    if (!status || status->kind != platform::FileKind::kRegular) {
      name.reset();  // not ours; the commit refuses it when it needs the name
    } else if (auto record = read_commit_record(*name)) {
      state.lock.require();
      if (auto hidden = platform::why_copies_cannot_see_open_files()) throw *hidden;
      state.finished_interrupted = true;
      finish(state, *record, *name, nullptr);
      return;
    }
  }
  // A record that fails its checksum was never committed.
  if (name || std::any_of(std::begin(kFileSet), std::end(kFileSet),
                          [&](const DataFile& row) { return listing.find(row.temporary); })) {
    state.lock.require();
  }
  remove_stale_files(name ? &*name : nullptr, listing);
}

void finish_as_decided(RunState& state, const data::CommitRecord& record,
                       const std::string& record_name) {
  finish(state, record, record_name, nullptr, true);
}

void replace_data_files(RunState& state, const OpenedSet& opened, const Rewritten& rewritten) {
  state.step = step::kReplace;
  state.files.close_all();
  const LatestList latest = prepare_latest_renumbering(state, rewritten);
  const data::CommitRecord record = prepare_commit(opened, rewritten, latest);
  // The record holds the latest list's entries as well as what the reviews hold.
  const platform::Audience audience =
      latest.existed ? platform::common_audience(opened.database_audience, latest.audience)
                     : opened.database_audience;
  const std::string name = platform::upper_case_name(data::kCommitRecord);
  // A copy that could not be handed the files would fail every time: refused before the commit.
  if (auto hidden = platform::why_copies_cannot_see_open_files()) throw *hidden;
  platform::hold_interrupts();
  write_commit_record(state, record, name, audience);
  const OwnCommit own{rewritten.temporaries, latest, opened.held};
  finish(state, record, name, &own);
}

}  // namespace zedero
