/*
 * Decides, from what is found on disk, how an interrupted replacement can be settled, and builds
 * the failure when it can't be. Each judge function compares a data file, temporary or latest list
 * with what the commit record holds and returns an action or a yes or no, or throws a failure from
 * the unfinished namespace. leftovers_in_use returns its failure instead of throwing it. The
 * caller carries out the actions, so every file has to be judged before the first one is written.
 */
#include "run/plan/replacement_rules.h"

#include <algorithm>
#include <cstdint>

#include "data/file_layouts.h"

namespace zedero {

namespace unfinished {
namespace {

// The log's description has room for about a hundred bytes: these stay short.
Failure cannot_finish(const std::string& file, const std::string& what) {
  // The ending promises that nothing was changed, so these failures fit only before the first
  // write.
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

Failure refused(const std::string& file, const std::string& why) {
  return Failure{code::kCannotFinish, "", file, 0, why + "; nothing changed"};
}

Failure not_made_by_a_run(const std::string& file, std::uint64_t owner) {
  const std::string number = std::to_string(owner);
  const std::optional<std::string> name = platform::user_name(owner);
  // With a known name this reads "ann (1000)", otherwise "user 1000"; the advice below likewise
  // falls back to "that user".
  const std::string who = name ? *name + " (" + number + ")" : "user " + number;
  return cannot_finish(file, "owned by " + who + ", not this user or root: run ze-dero as " +
                                 (name ? *name : "that user") + ", or use --abandon");
}

}  // namespace unfinished

// The order of the questions matters: a file that already holds its new contents is kept before
// its temporary is asked for, so a temporary that is gone by then does not stop the run.
FileAction judge_data_file(DataFileLook& look) {
  // Untouched since the record was written, by its status and its old contents both: where the
  // times are whole seconds, another program's edit within the second leaves the status as it was.
  if (look.untouched() && look.holds_old()) {
    look.check_temporary();
    return FileAction::kCopy;
  }
  if (look.holds_new()) return FileAction::kKeep;
  look.check_temporary();
  // Neither wholly old nor wholly new: the temporary tells a copy that was cut off, which can be
  // copied again from the start, from contents that belong to neither.
  switch (look.against_temporary()) {
    case data::CopyState::kDone:
      return FileAction::kKeep;
    case data::CopyState::kOnTheWay:
      return FileAction::kCopy;
    case data::CopyState::kOther:
      break;
  }
  throw unfinished::data_file_changed(look.name());
}

// Unlike judge_data_file this never asks about the old contents, so a data file changed since the
// record was written is copied over too.
FileAction judge_finish(DataFileLook& look) {
  if (look.holds_new()) return FileAction::kKeep;
  look.check_temporary();
  return FileAction::kCopy;
}

bool judge_abandon(DataFileContents& look) {
  // By its contents: a status as recorded may hide an edit within the second (see above).
  if (look.holds_old()) return true;
  if (look.holds_new()) return false;
  throw unfinished::refused(look.name(),
                            "holds neither its old contents nor its new ones whole; "
                            "only --finish or a backup can make it whole");
}

void judge_abandoned_set(const std::vector<std::pair<std::string, bool>>& old_by_file,
                         bool latest_renumbered) {
  if (old_by_file.empty()) return;
  const bool first_old = old_by_file.front().second;
  // Whichever way the mix lies, the file named is one with new contents: for old, new it is the
  // second, for new, old the first.
  for (const auto& [name, old] : old_by_file) {
    if (old == first_old) continue;
    throw unfinished::refused(first_old ? name : old_by_file.front().first,
                              "holds its new contents while another data file holds its old: "
                              "the files would not be parallel; use --finish");
  }
  // When all data files are old, the state of the latest list does not matter here.
  if (!first_old && !latest_renumbered) {
    throw unfinished::refused(data::kLatestFile,
                              "is not renumbered while the data files are new; use --finish");
  }
}

bool latest_renumbered(const data::CommitRecord& record, const std::string* start) {
  if (record.latest_existed && record.latest_after == record.latest_before) return true;
  // With no list on disk, it counts as renumbered only if there was none before and the
  // replacement would leave it empty.
  if (!start) return record.latest_after.empty() && !record.latest_existed;
  return *start == record.latest_after;
}

LatestAction judge_latest(const data::CommitRecord& record, bool exists, std::uint64_t length,
                          std::string_view start, const std::string& name) {
  if (!exists) {
    if (record.latest_existed) throw unfinished::missing(data::kLatestFile);
    return LatestAction::kCreate;
  }
  if (!latest_fits(record, length, start)) throw unfinished::latest_changed(name);
  if (record.latest_existed && record.latest_after == record.latest_before) {
    return LatestAction::kLeave;
  }
  // A list that did not exist before is created even when a file is there already, since
  // latest_fits has shown it to be a start of the intended contents.
  return record.latest_existed ? LatestAction::kWrite : LatestAction::kCreate;
}

bool latest_fits(const data::CommitRecord& record, std::uint64_t length, std::string_view start) {
  const std::string& before = record.latest_before;
  const std::string& after = record.latest_after;
  if (!record.latest_existed) {
    return length <= after.size() && after.compare(0, start.size(), start) == 0;
  }
  // A partial write can lengthen the list but not shorten it: with 8 bytes before and 12 after,
  // lengths 8 to 12 pass.
  const std::uint64_t longest = std::max<std::uint64_t>(record.latest_length, after.size());
  if (length < record.latest_length || length > longest) return false;
  // The one write puts the renumbered list down from its start: cut off, it leaves a start of the
  // renumbered list, then the rest of the old one.
  std::size_t renumbered = 0;
  while (renumbered < start.size() && renumbered < after.size() &&
         start[renumbered] == after[renumbered]) {
    ++renumbered;
  }
  // For example, old AAAA and renumbered BBBB with BBAA on disk: two bytes match the new list, and
  // the rest, AA, must equal the old list from its third byte.
  const std::string_view rest = start.substr(renumbered);
  // The min keeps substr from throwing when the renumbered part runs past the end of the old list.
  return std::string_view(before)
             .substr(std::min(renumbered, before.size()))
             .substr(0, rest.size()) == rest;
}

void judge_temporary(const TemporaryFound& temporary, const std::string& data_file,
                     const Makers& makers) {
  // The order is needed: the owner can be read only from a file that is there, and the contents
  // are compared only once the owner is accepted.
  if (!temporary.there) throw unfinished::temporary_missing(temporary.name, data_file);
  const std::uint64_t owner = temporary.owner();
  if (!made_by_a_run(owner, makers)) throw unfinished::not_made_by_a_run(temporary.name, owner);
  if (!temporary.matches()) throw unfinished::temporary_differs(temporary.name);
}

bool made_by_a_run(std::uint64_t owner, const Makers& makers) {
  if (owner == makers.user || owner == 0) return true;
  // Another owner passes only where the medium sets the owners and the directory has that same
  // owner.
  if (!makers.owners_are_the_mediums || makers.directory.owner != owner) return false;
  // Write bits only: a 0775 directory gives 0220, so a 0644 file (0200) fails and a 0664 file
  // passes.
  const unsigned directory_writers = makers.directory.mode & 0222;
  return std::all_of(makers.files.begin(), makers.files.end(), [&](const platform::FileStatus& f) {
    return f.owner == owner && (f.mode & directory_writers) == directory_writers;
  });
}

std::optional<Failure> leftovers_in_use(const std::vector<platform::FileStatus>& leftovers,
                                        const std::vector<platform::FileStatus>& data_files,
                                        std::int64_t now) {
  if (leftovers.empty()) return std::nullopt;
  constexpr std::int64_t kSecond = 1'000'000'000;
  std::int64_t newest = INT64_MIN;
  for (const auto* files : {&leftovers, &data_files}) {
    for (const platform::FileStatus& status : *files) {
      // A run at work writes something all the time: its temporaries, then the data files.
      newest = std::max(newest, status.modified_seconds * kSecond + status.modified_nanoseconds);
    }
  }
  // Exactly 300 seconds counts as quiet, 299 does not. A time ahead of this clock gives a negative
  // difference and so counts as in use.
  if (now - newest >= kLeftoversQuiet) return std::nullopt;
  return Failure{code::kLocked, "use", "what an earlier run left", 0,
                 "it changed less than 5 minutes ago, and another run through another mount, "
                 "which the lock does not keep out here, may still be writing it; nothing was "
                 "changed"};
}

}  // namespace zedero
