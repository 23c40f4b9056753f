#include "run/act/replacement.h"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "data/commit_record.h"
#include "data/file_contents.h"
#include "platform/failure.h"
#include "platform/file.h"
#include "platform/file_names.h"
#include "platform/interrupts.h"
#include "platform/system_calls.h"
#include "run/act/commit.h"
#include "run/act/latest_renumbering.h"
#include "run/act/phase.h"
#include "run/act/replacement_files.h"
#include "run/plan/leftovers_plan.h"
#include "run/plan/plan.h"
#include "run/survey/survey.h"

namespace zedero {
namespace {

// The replacement as it goes, from the judging to the end of the cleaning up.
class Replacement {
 public:
  Replacement(RunState& state, const data::CommitRecord& record, const ReplacementMode& mode,
              std::int64_t time_resolution)
      : state_(state), record_(record), mode_(mode), time_resolution_(time_resolution) {}

  // Phase 3 up to the latest list: everything judged first, then each copy. A run that committed
  // just now finds everything as it left it, or another program changed it: then the commit is
  // undone (code 93).
  void judge_all() {
    const platform::Listing listing;
    const Makers makers = own() ? Makers{} : makers_here(listing);
    for (std::size_t i = 0; i < kFileCount; ++i) {
      auto data_name = listing.find(kFileSet[i].name);
      auto temporary = listing.find(kFileSet[i].temporary);
      Target& target = targets_[i];
      target.time_resolution = time_resolution_;
      target.temporary_name = temporary.value_or(platform::upper_case_name(kFileSet[i].temporary));
      if (!data_name && as_decided()) {
        judge_missing(record_.files[i], target, kFileSet[i].name, listing, makers);
        keep_to_plan(i);
        continue;
      }
      if (!data_name) throw missing(kFileSet[i].name);
      target.data_name = *data_name;
      // A run that committed just now opens its files for writing only once every one is judged
      // (open_for_writing); a later run judges by contents, which no open changes.
      target.data =
          own() ? platform::File::open_for_reading(*data_name) : platform::File::open(*data_name);
      // The time before the look: a file modified since then is one its times may hide.
      const std::int64_t looked_at = platform::clock_now();
      judge(record_.files[i], target, mode_, i, listing, makers);
      keep_to_plan(i);
      // A run that committed just now judges by the identity of its first look, and what the
      // times can tell is what they could tell then.
      if (own() ? own()->held[i].has_value() : !times_tell(target.judged, looked_at)) {
        target.held = own() ? record_.files[i].pages : data::pages_of(target.data);
      }
    }
    if (own()) {
      latest_ = own_latest(listing);
    } else {
      latest_ = judge_latest_list(record_, listing, as_decided());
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
    if (!own()) return;
    for (std::size_t i = 0; i < kFileCount; ++i) {
      Target& target = targets_[i];
      reopen(target.data, target.judged,
             [&] { return data::holds(target.data, record_.files[i].pages); });
    }
    if (latest_.file.is_open()) {
      reopen(latest_.file, latest_.judged, [&] {
        return data::read_start(latest_.file, data::kLatestRegion) == own()->latest.before;
      });
    }
  }

  // The copies, all at once: each command starts right after its own last look, and each copy
  // is verified against its temporary once all have ended, in the files' order, so that a
  // failure names the first file that failed. The others are left as their commands left them,
  // for the next run to judge each on its own, as after a crash.
  void copy_all() {
    std::vector<std::size_t> copying;
    for (std::size_t i = 0; i < kFileCount; ++i) {
      Target& target = targets_[i];
      if (!target.copy) {
        verified_[i] = target.judged;
        verified_at_[i] = 0;  // done before this run: judged by contents after the last copy too
        target.data.sync();
        continue;
      }
      if (target.missing) make_anew(target);
      copying.push_back(i);
    }
    if (copying.empty()) return;
    // A change by another program since the judging is not copied over: looked for here, while
    // the commit can still be undone, and once more as close to cp's opening of each file as it
    // can be, where it still can be undone before the first command has started.
    look_at_latest();
    for (std::size_t i : copying) {
      if (!as_judged(targets_[i])) throw changed(targets_[i].data_name);
    }
    begin_changing();
    std::vector<platform::FileCopy> copies;
    for (std::size_t i : copying) {
      copies.push_back({&targets_[i].temporary, &targets_[i].data,
                        [this, &target = targets_[i], first = copies.empty()] {
                          if (as_judged(target)) return;
                          // Before the first command nothing is changed yet.
                          if (first) changing_ = false;
                          throw changed(target.data_name);
                        }});
    }
    verify_copies(copying, platform::copy_files(copies, state_.lock));
  }

  // Each copy whose command succeeded, verified and flushed; one that came out wrong is cut to
  // nothing even when an earlier one failed, so that a copy command that spoils every file
  // leaves each for the next run to copy again. The first failure, in the files' order, is the
  // run's.
  void verify_copies(const std::vector<std::size_t>& copying,
                     const std::vector<std::optional<Failure>>& outcomes) {
    std::optional<Failure> first_failure;
    for (std::size_t k = 0; k < outcomes.size(); ++k) {
      const std::size_t i = copying[k];
      try {
        if (outcomes[k]) throw *outcomes[k];
        verified_at_[i] = platform::clock_now();
        verified_[i] = verify_copy(targets_[i], record_.files[i].temporary);
      } catch (const Failure& failure) {
        if (!first_failure) first_failure = failure;
      }
    }
    if (first_failure) throw *first_failure;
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
      if (!same_file ||
          !data::same_status(data::identity_of(target.data), verified_[i], time_resolution_)) {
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

  void write_latest_list() { zedero::write_latest_list(record_, latest_, audience_, as_decided()); }

  void close_all() {
    for (Target& target : targets_) {
      target.data.close();
      if (target.temporary.is_open()) target.temporary.close();
    }
  }

 private:
  void reopen(platform::File& file, data::FileIdentity& judged,
              const std::function<bool()>& holds_as_judged) {
    file.reopen_for_writing();
    const data::FileIdentity now = data::identity_of(file);
    if (now == judged) return;
    // Where the times come from elsewhere, the open itself may move them too.
    const bool times_count = time_resolution_ != platform::kTimesFromElsewhere;
    if (now.length != judged.length ||
        (times_count && (now.modified_seconds != judged.modified_seconds ||
                         now.modified_nanoseconds != judged.modified_nanoseconds)) ||
        !holds_as_judged()) {
      throw changed(file.name());
    }
    judged = now;
  }

  // What the run that committed it knows, when it is that run's own.
  const OwnCommit* own() const { return std::get_if<OwnCommit>(&mode_); }
  bool as_decided() const { return std::holds_alternative<AsDecided>(mode_); }

  // The plan's actions, for a replacement a later run finishes; none for a run's own.
  const PlannedActions* planned() const {
    if (const auto* interrupted = std::get_if<Interrupted>(&mode_)) return &interrupted->planned;
    if (const auto* decided = std::get_if<AsDecided>(&mode_)) return &decided->planned;
    return nullptr;
  }

  // The look while acting decides as the plan did, or another program changed the file since
  // the plan's look: nothing is changed yet, and the decision is to be made again.
  void keep_to_plan(std::size_t i) const {
    const PlannedActions* planned = this->planned();
    if (!planned) return;
    const Target& target = targets_[i];
    if (target.copy != ((*planned)[i] == FileAction::kCopy)) {
      throw changed_during_run(target.data_name);
    }
  }

  Failure missing(const std::string& file) const {
    return own() ? changed_during_run(file) : unfinished::missing(file);
  }

  // The latest list of a run that committed just now: as that run read it.
  OpenLatest own_latest(const platform::Listing& listing) const {
    const LatestList& seen = own()->latest;
    auto name = listing.find(data::kLatestFile);
    if (name.has_value() != seen.existed) throw changed_during_run(data::kLatestFile);
    OpenLatest latest;
    if (!name) return latest;
    latest.file = platform::File::open_for_reading(*name);
    latest.judged = data::identity_of(latest.file);
    if (!data::same_status(latest.judged, seen.seen, time_resolution_)) {
      throw changed_during_run(*name);
    }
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
    if (own()) {
      change_phase(state_.leftovers, Phase::kCommitted);
      return changed_during_run(file);
    }
    change_phase(state_.leftovers, Phase::kNone);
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
    return data::same_status(data::identity_of(latest_.file), latest_.judged, time_resolution_) &&
           data::read_start(latest_.file, data::kLatestRegion) == latest_.held;
  }

  // Whether a file's times, as `seen` by a look at `looked_at`, tell a change by another program
  // since that look.
  bool times_tell(const data::FileIdentity& seen, std::int64_t looked_at) const {
    return data::times_tell_changes(seen, looked_at, time_resolution_);
  }

  // From the first change on, running again finishes what is left.
  void begin_changing() {
    changing_ = true;
    change_phase(state_.leftovers, Phase::kCopying);
  }

  RunState& state_;
  const data::CommitRecord& record_;
  ReplacementMode mode_;
  std::int64_t time_resolution_;  // how far apart times may be and still stand for one moment
  std::array<Target, kFileCount> targets_;
  std::array<data::FileIdentity, kFileCount> verified_{};
  std::array<std::int64_t, kFileCount> verified_at_{};  // the time before each was verified
  OpenLatest latest_;
  platform::Audience audience_;
  bool changing_ = false;
};

// Phases 3 and 4 for `record`, found under `record_name`, as `mode` says.
void finish(RunState& state, const data::CommitRecord& record, const std::string& record_name,
            const ReplacementMode& mode, std::int64_t time_resolution) {
  platform::hold_interrupts();
  Replacement replacement(state, record, mode, time_resolution);
  replacement.judge_all();
  replacement.open_for_writing();
  replacement.copy_all();
  replacement.look_again();
  replacement.write_latest_list();
  replacement.close_all();
  change_phase(state.leftovers, Phase::kCleaningUp);

  const platform::Listing listing;
  for (const FileSetRow& row : kFileSet) {
    if (auto name = listing.find(row.temporary)) platform::remove(*name);
  }
  platform::sync_directory();
  platform::remove(record_name);
  platform::sync_directory();
  change_phase(state.leftovers, Phase::kNone);
  try {
    platform::release_interrupts();
  } catch (Failure& failure) {
    failure.detail += ", once the replacement was complete";
    throw;
  }
}

}  // namespace

bool recover_interrupted_run(RunState& state, std::int64_t time_resolution) {
  state.step = step::kRecovery;
  // Nothing an earlier run leaves is here under any spelling: nothing to look at more closely.
  const platform::Listing listing;
  const bool left = listing.find(data::kCommitRecord) ||
                    std::any_of(std::begin(kFileSet), std::end(kFileSet),
                                [&](const FileSetRow& row) { return listing.find(row.temporary); });
  if (!left) return false;
  // What is done with it is what the lister foretells: the plan over a survey of the directory.
  const Survey survey = take_survey(true);
  Plan plan;
  plan_recovery(survey, plan);
  if (plan.stop) {
    state.step = plan.stop->step;
    throw plan.stop->failure;
  }
  if (plan.recovery == Recovery::kNothing) return false;
  state.lock.require();
  if (plan.recovery == Recovery::kRemoves) {
    remove_stale_files(plan.stale);
    return false;
  }
  PlannedActions planned{};
  for (std::size_t i = 0; i < kFileCount; ++i) planned[i] = plan.finishing[i].action;
  finish(state, *survey.record, survey.commit.name, Interrupted{planned}, time_resolution);
  return true;
}

void finish_as_decided(RunState& state, const data::CommitRecord& record,
                       const std::string& record_name, std::int64_t time_resolution,
                       const std::array<FileAction, kFileCount>& planned) {
  finish(state, record, record_name, AsDecided{planned}, time_resolution);
}

void replace_data_files(RunState& state, const OpenedSet& opened, const Rewritten& rewritten,
                        const std::vector<int>& new_numbers,
                        const std::optional<Failure>& before_commit) {
  state.step = step::kReplace;
  state.files.close_all();
  const LatestList latest = prepare_latest_renumbering(state, new_numbers);
  const data::CommitRecord record = prepare_commit(opened, rewritten, latest);
  // The record holds the latest list's entries as well as what the reviews hold.
  const platform::Audience audience =
      latest.existed ? platform::common_audience(opened.database_audience, latest.audience)
                     : opened.database_audience;
  const std::string name = platform::upper_case_name(data::kCommitRecord);
  // What the plan says keeps the replacement from being carried out (the commit record in the way,
  // copies that could not be handed the files, no cp) would stop it every time: refused before the
  // commit, once the files are known to be as the run read them.
  if (before_commit) throw *before_commit;
  // So would a copy on a medium that cannot overwrite a file. Asked only where the times come
  // from elsewhere (FUSE among them), so that a run on a local disk makes no call for it.
  if (opened.time_resolution == platform::kTimesFromElsewhere) {
    if (auto refused = platform::overwrite_refused()) throw cannot_overwrite(*refused).failure;
  }
  platform::hold_interrupts();
  write_commit_record(state, record, name, audience);
  finish(state, record, name, OwnCommit{rewritten.temporary_identities, latest, opened.held},
         opened.time_resolution);
}

}  // namespace zedero
