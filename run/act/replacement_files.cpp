#include "run/act/replacement_files.h"

#include "run/act/commit.h"

namespace zedero {
namespace {

// A copy that came out wrong is cut to nothing: a copy cut short at its start, which the next
// run copies again. What it held is not needed: the temporary holds the committed new contents.
[[noreturn]] void reject_copy(Target& target, const std::string& what) {
  target.data.truncate(0);
  target.data.sync();
  throw Failure{code::kReplacement, "check the copy to", target.data_name, 0, what};
}

// Where the times cannot tell (a share's server sets them a while after the run's own writes), a
// temporary is the run's by what it holds: the seal its writing left.
bool sealed_where_times_cannot_tell(Target& target, const data::Seal& sealed) {
  return target.time_resolution != platform::kTimesFromElsewhere ||
         data::seal_of(target.temporary) == sealed;
}

// The temporary is still what was judged.
bool temporary_as_judged(Target& target, const data::Seal& sealed) {
  return data::same_status(data::identity_of(target.temporary), target.temporary_judged,
                           target.time_resolution) &&
         sealed_where_times_cannot_tell(target, sealed);
}

}  // namespace

Failure changed_during_copies(const std::string& file) {
  return Failure{code::kCannotFinish, "", file, 0,
                 "changed by another program during the copies; stopped"};
}

data::FileIdentity verify_copy(Target& target, const data::Seal& sealed) {
  const data::FileIdentity copied = data::identity_of(target.data);
  if (!data::same_contents(target.data, target.temporary, sealed.length)) {
    // Changed since cp ended, while it was read back, or longer than the copy and changed since
    // it was judged: another program wrote to it after cp, and what it wrote is kept. Untouched,
    // it is what a cp that did nothing left.
    const data::FileIdentity now = data::identity_of(target.data);
    if (!data::same_status(now, copied, target.time_resolution) ||
        (copied.length > sealed.length && !as_judged(target))) {
      throw changed_during_copies(target.data_name);
    }
    reject_copy(target, copied.length != sealed.length
                            ? "wrong length after cp"
                            : "does not hold " + target.temporary_name + "'s contents after cp");
  }
  target.data.sync();
  const data::FileIdentity verified = data::identity_of(target.data);
  if (!data::same_status(verified, copied, target.time_resolution)) {
    throw changed_during_copies(target.data_name);
  }
  // The temporary as judged to the end: whoever may write it must not have its bytes copied.
  if (!temporary_as_judged(target, sealed)) throw changed_during_copies(target.temporary_name);
  return verified;
}

bool as_judged(Target& target) {
  return data::same_status(data::identity_of(target.data), target.judged, target.time_resolution) &&
         (!target.held || data::holds(target.data, *target.held));
}

void check_temporary(const data::CommitRecord::DataFile& entry, Target& target,
                     const Makers& makers, const platform::Listing& listing) {
  const auto name = listing.find(target.temporary_name);
  auto open = [&] {
    target.temporary_name = *name;
    target.temporary = platform::File::open_for_reading(*name);
    return target.temporary.status().owner;
  };
  // Its length first: a temporary of another length is no match, and is never read.
  auto matches = [&] {
    target.temporary_judged = data::identity_of(target.temporary);
    return target.temporary_judged.length == entry.temporary.length &&
           data::seal_of(target.temporary) == entry.temporary &&
           data::same_status(data::identity_of(target.temporary), target.temporary_judged,
                             target.time_resolution);
  };
  judge_temporary({name.value_or(target.temporary_name), name.has_value(), open, matches},
                  target.data_name, makers);
}

void judge_missing(const data::CommitRecord::DataFile& entry, Target& target,
                   const std::string& name, const platform::Listing& listing,
                   const Makers& makers) {
  target.data_name = platform::upper_case_name(name);
  target.missing = true;
  target.copy = true;
  check_temporary(entry, target, makers, listing);
}

void make_anew(Target& target) {
  const platform::Audience audience = target.temporary.audience();
  target.data = platform::File::create(target.data_name, audience);
  target.data.give_audience(audience);
  target.judged = data::identity_of(target.data);
}

namespace {

// A data file of an interrupted replacement, judged by what it holds; its temporary is checked
// through the handle the copy will read.
class TargetLook final : public DataFileLook, public RecordedDataFile {
 public:
  TargetLook(const data::CommitRecord::DataFile& entry, Target& target, const Makers& makers,
             const platform::Listing& listing)
      : RecordedDataFile(target.data_name, target.data, target.judged, entry),
        entry_(entry),
        target_(target),
        makers_(makers),
        listing_(listing) {}
  void check_temporary() override { zedero::check_temporary(entry_, target_, makers_, listing_); }
  data::CopyState against_temporary() override { return against(target_.temporary); }

 private:
  const data::CommitRecord::DataFile& entry_;
  Target& target_;
  const Makers& makers_;
  const platform::Listing& listing_;
};

}  // namespace

void judge(const data::CommitRecord::DataFile& entry, Target& target, const ReplacementMode& mode,
           std::size_t i, const platform::Listing& listing, const Makers& makers) {
  const platform::FileStatus status = target.data.status();
  target.judged = data::identity_of(status);
  if (const OwnCommit* own = std::get_if<OwnCommit>(&mode)) {
    if (!data::same_status(target.judged, entry.before, target.time_resolution)) {
      throw changed_during_run(target.data_name);
    }
    target.temporary = platform::File::open_for_reading(target.temporary_name);
    target.temporary_judged = data::identity_of(target.temporary);
    if (!data::same_status(target.temporary_judged, own->temporaries[i], target.time_resolution) ||
        !sealed_where_times_cannot_tell(target, entry.temporary)) {
      throw changed_during_run(target.temporary_name);
    }
    target.copy = true;
    return;
  }
  TargetLook look(entry, target, makers, listing);
  const bool as_decided = std::holds_alternative<AsDecided>(mode);
  target.copy = (as_decided ? judge_finish(look) : judge_data_file(look)) == FileAction::kCopy;
}

}  // namespace zedero
