// What may happen to a directory between a run stopped past its commit and the next run: copied
// elsewhere, a latest list or a temporary edited by another program, the latest list deleted, a
// commit record whose idea of a data file differs in one part of its identity. The next run
// finishes what can only be the stopped run's work and refuses (code 94, nothing changed)
// anything else.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "data/commit_record.h"
#include "tests/crash/crash_support.h"

namespace zedero::testing {
namespace {

using ::testing::StartsWith;

// The next run refused to finish because of `file` and changed nothing: what a person must look
// at is all still there.
void expect_refused(const ScratchDir& dir, const Files& before, const RunResult& result,
                    const std::string& file, const std::string& why) {
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_THAT(result.errors, StartsWith("ze-dero: error 94 at step 845: " + file + ": " + why +
                                        "; nothing changed"));
  const Files after = read_files(dir);
  EXPECT_EQ(logged_message(after), "Error 94 in line 845");
  EXPECT_EQ(differences(without_log(after), without_log(before)), "");
}

void expect_finished(const ScratchDir& dir, const RunResult& result) {
  EXPECT_EQ(result.exit_status, 0) << result.errors;
  EXPECT_EQ(result.errors, kFinishedLine);
  EXPECT_EQ(differences(read_files(dir), clean_result()), "");
}

// ---- The directory copied -----------------------------------------------------------------

// How the stopped run's directory is copied to another on the same file system: every file gets
// a new inode and status change time; `cp -a` keeps the modification times, `cp -r` does not.
struct CopyCommand {
  const char* name;
  const char* options;
};

void PrintTo(const CopyCommand& command, std::ostream* out) {
  *out << command.name;
}

class CopiedDirectory : public ::testing::TestWithParam<std::tuple<StopPoint, CopyCommand>> {};

// No file of the copy is the one the record knows, so each is judged by its contents: the copy
// is finished exactly as the original would have been.
TEST_P(CopiedDirectory, IsFinishedByTheNextRunInTheCopy) {
  const auto& [point, command] = GetParam();
  ScratchDir original;
  stop_past_the_commit(original, point);
  const Files stopped = read_files(original);
  ScratchDir copy;
  const std::string line =
      std::string("cp ") + command.options + " '" + original.path() + "/.' '" + copy.path() + "/'";
  ASSERT_EQ(std::system(line.c_str()), 0) << line;
  ASSERT_EQ(differences(read_files(copy), stopped), "");

  expect_finished(copy, run(kProgram, copy.path()));
}

INSTANTIATE_TEST_SUITE_P(
    StopsAndCopies, CopiedDirectory,
    ::testing::Combine(::testing::Values(kBeforeTheCopies, kReviewsCopied, kIndexHalfCopied,
                                         kAllCopied, kLatestWritten, kReviewTemporaryRemoved),
                       ::testing::Values(CopyCommand{"cp_a", "-a"}, CopyCommand{"cp_r", "-r"})),
    [](const ::testing::TestParamInfo<std::tuple<StopPoint, CopyCommand>>& param) {
      return std::string(std::get<0>(param.param).name) + "_" + std::get<1>(param.param).name;
    });

// ---- The latest list after the stop -------------------------------------------------------

constexpr std::size_t kEntryLength = kLatestLength;
constexpr std::size_t kNumberAt = 58;  // the number field: the last 5 bytes of an entry
constexpr std::size_t kNumberLength = 5;

// A number field naming neither `old_field`'s review nor `new_field`'s.
Bytes third_number(const Bytes& old_field, const Bytes& new_field) {
  for (int n = 11;; ++n) {
    const Bytes text = std::to_string(n);
    const Bytes field = Bytes(kNumberLength - text.size(), ' ') + text;
    if (field != old_field && field != new_field) return field;
  }
}

// An edit another program makes to the latest list, in place.
struct LatestEdit {
  const char* name;
  std::size_t at;  // the first byte changed
  // The bytes put there, given the list as it was and renumbered.
  std::function<Bytes(const Bytes& old_list, const Bytes& new_list)> bytes;
};

void PrintTo(const LatestEdit& edit, std::ostream* out) {
  *out << edit.name;
}

// The number field of entry `entry` (from 1) made to name a third review.
LatestEdit number_of_entry(const char* name, std::size_t entry) {
  const std::size_t at = (entry - 1) * kEntryLength + kNumberAt;
  return {name, at, [at](const Bytes& old_list, const Bytes& new_list) {
            return third_number(old_list.substr(at, kNumberLength),
                                new_list.substr(at, kNumberLength));
          }};
}

const LatestEdit kLatestEdits[] = {
    number_of_entry("entry_1_number", 1),
    number_of_entry("entry_10_number", 10),
    // The renumbering leaves the text alone: a byte of it that is neither old nor new.
    {"entry_3_text", 2 * kEntryLength + 4, [](const Bytes&, const Bytes&) { return Bytes("#"); }},
};

class LatestEditedAfterTheStop
    : public ::testing::TestWithParam<std::tuple<StopPoint, LatestEdit>> {};

// A latest list that is neither as it was, nor renumbered, nor on the way between the two was
// changed by someone else: which of the two to keep cannot be known.
TEST_P(LatestEditedAfterTheStop, NextRunRefusesNamingTheLatestList) {
  const auto& [point, edit] = GetParam();
  ScratchDir dir;
  stop_past_the_commit(dir, point);
  const Bytes& old_list = crash_database().at("LATEST.BVX");
  const Bytes& new_list = clean_result().at("LATEST.BVX");
  ASSERT_EQ(old_list.size(), new_list.size());
  const Bytes bytes = edit.bytes(old_list, new_list);
  ASSERT_NE(old_list.substr(edit.at, bytes.size()), bytes);
  ASSERT_NE(new_list.substr(edit.at, bytes.size()), bytes);
  Bytes edited = dir.read("LATEST.BVX");
  edited.replace(edit.at, bytes.size(), bytes);
  dir.write("LATEST.BVX", edited);
  const Files before = read_files(dir);

  expect_refused(dir, before, run(kProgram, dir.path()), "LATEST.BVX",
                 "neither as it was nor renumbered");
}

INSTANTIATE_TEST_SUITE_P(
    StopsAndEdits, LatestEditedAfterTheStop,
    ::testing::Combine(::testing::Values(kBeforeTheCopies, kAllCopied, kLatestWritten),
                       ::testing::ValuesIn(kLatestEdits)),
    [](const ::testing::TestParamInfo<std::tuple<StopPoint, LatestEdit>>& param) {
      return std::string(std::get<0>(param.param).name) + "_" + std::get<1>(param.param).name;
    });

// Where the one write of the renumbered list is cut off; `mixed` when the list it leaves is
// neither the old nor the new one.
struct LatestCut {
  std::size_t at;
  bool mixed;
};

void PrintTo(const LatestCut& cut, std::ostream* out) {
  *out << "cut at " << cut.at;
}

class LatestBetweenOldAndNew : public ::testing::TestWithParam<LatestCut> {};

// The one write of the renumbered list, cut off anywhere, leaves the start of the new list and
// the rest of the old one: the next run finishes it.
TEST_P(LatestBetweenOldAndNew, IsFinished) {
  const LatestCut& cut = GetParam();
  ScratchDir dir;
  stop_past_the_commit(dir, kAllCopied);
  const Bytes& old_list = crash_database().at("LATEST.BVX");
  const Bytes& new_list = clean_result().at("LATEST.BVX");
  ASSERT_EQ(dir.read("LATEST.BVX"), old_list);
  ASSERT_LE(cut.at, new_list.size());
  const Bytes between = new_list.substr(0, cut.at) + old_list.substr(cut.at);
  ASSERT_EQ(cut.mixed, between != old_list && between != new_list);
  dir.write("LATEST.BVX", between);

  expect_finished(dir, run(kProgram, dir.path()));
}

// The list is 10 entries, 630 bytes. Entry 1 names review 3, renumbered 19, so a cut between
// the two digits leaves "   13"; entry 4 names review 30, renumbered 1, and a cut before its
// last digit leaves "    0". The cuts at 1 and 40 fall where old and new are alike.
INSTANTIATE_TEST_SUITE_P(Cuts, LatestBetweenOldAndNew,
                         ::testing::Values(LatestCut{0, false}, LatestCut{1, false},
                                           LatestCut{40, false}, LatestCut{kNumberAt + 4, true},
                                           LatestCut{kEntryLength, true},
                                           LatestCut{3 * kEntryLength + kNumberAt + 4, true},
                                           LatestCut{9 * kEntryLength, true},
                                           LatestCut{10 * kEntryLength - 1, true},
                                           LatestCut{10 * kEntryLength, false}),
                         [](const ::testing::TestParamInfo<LatestCut>& param) {
                           return "at_" + std::to_string(param.param.at);
                         });

// ---- A temporary changed after the stop ---------------------------------------------------

// A change another program makes to REVIEW.TMP.
struct TemporaryChange {
  const char* name;
  std::function<Bytes(const Bytes&)> change;
  bool still_the_same;  // the same bytes, written anew: nothing to tell it from the run's own
};

void PrintTo(const TemporaryChange& change, std::ostream* out) {
  *out << change.name;
}

Bytes flip(Bytes bytes, std::size_t at) {
  bytes[at] = static_cast<char>(bytes[at] ^ 1);
  return bytes;
}

const TemporaryChange kTemporaryChanges[] = {
    {"byte_in_the_copied_half", [](const Bytes& b) { return flip(b, 7); }, false},
    {"byte_in_the_rest", [](const Bytes& b) { return flip(b, b.size() - 3); }, false},
    {"cut_to_what_the_data_file_holds", [](const Bytes& b) { return b.substr(0, b.size() / 2); },
     false},
    {"one_more_record", [](const Bytes& b) { return b + review_record(31); }, false},
    {"rewritten_unchanged", [](const Bytes& b) { return b; }, true},
};

class TemporaryChangedAfterTheStop : public ::testing::TestWithParam<TemporaryChange> {};

// REVIEW.BVX holds the first half of REVIEW.TMP, a copy cut short; REVIEW.TMP is then changed.
// Copying it would put bytes into REVIEW.BVX that no run wrote: the next run refuses. The same
// bytes written anew are the run's own, and finished.
TEST_P(TemporaryChangedAfterTheStop, NextRunRefusesNamingTheTemporary) {
  const TemporaryChange& change = GetParam();
  ScratchDir dir;
  stop_past_the_commit(dir, kReviewHalfCopied);
  const Bytes temporary = dir.read("REVIEW.TMP");
  ASSERT_EQ(dir.read("REVIEW.BVX"), temporary.substr(0, temporary.size() / 2));
  ::unlink(dir.file("REVIEW.TMP").c_str());
  dir.write("REVIEW.TMP", change.change(temporary));
  const Files before = read_files(dir);

  const RunResult result = run(kProgram, dir.path());
  if (change.still_the_same) {
    expect_finished(dir, result);
  } else {
    expect_refused(dir, before, result, "REVIEW.TMP", "does not match ZE-DERO.JNL");
  }
}

INSTANTIATE_TEST_SUITE_P(Changes, TemporaryChangedAfterTheStop,
                         ::testing::ValuesIn(kTemporaryChanges),
                         [](const ::testing::TestParamInfo<TemporaryChange>& param) {
                           return std::string(param.param.name);
                         });

// ---- The latest list deleted after the stop -----------------------------------------------

class LatestDeletedAfterTheStop : public ::testing::TestWithParam<StopPoint> {};

// The record says a latest list existed: one that is gone was removed by someone else, and
// making it anew from the record could bring back what they meant to remove.
TEST_P(LatestDeletedAfterTheStop, NextRunRefusesAndCreatesNoList) {
  ScratchDir dir;
  stop_past_the_commit(dir, GetParam());
  ASSERT_EQ(::unlink(dir.file("LATEST.BVX").c_str()), 0);
  const Files before = read_files(dir);

  expect_refused(dir, before, run(kProgram, dir.path()), "LATEST.BVX", "missing");
  EXPECT_FALSE(dir.exists("LATEST.BVX"));
}

INSTANTIATE_TEST_SUITE_P(Stops, LatestDeletedAfterTheStop,
                         ::testing::Values(kBeforeTheCopies, kIndexHalfCopied, kAllCopied,
                                           kLatestWritten),
                         [](const ::testing::TestParamInfo<StopPoint>& param) {
                           return std::string(param.param.name);
                         });

// ---- One part of a data file's identity --------------------------------------------------

// One part of the identity the record holds for REVIEW.BVX, made to differ from the file's.
struct IdentityPart {
  const char* name;
  std::function<void(data::FileIdentity&)> change;
};

void PrintTo(const IdentityPart& part, std::ostream* out) {
  *out << part.name;
}

const IdentityPart kIdentityParts[] = {
    {"nothing", [](data::FileIdentity&) {}},
    {"modification_nanoseconds", [](data::FileIdentity& i) { i.modified_nanoseconds ^= 1; }},
    {"modification_seconds", [](data::FileIdentity& i) { i.modified_seconds -= 1; }},
    {"change_nanoseconds", [](data::FileIdentity& i) { i.changed_nanoseconds ^= 1; }},
    {"change_seconds", [](data::FileIdentity& i) { i.changed_seconds -= 1; }},
    {"inode", [](data::FileIdentity& i) { i.inode += 1; }},
    {"device", [](data::FileIdentity& i) { i.device += 1; }},
    {"length", [](data::FileIdentity& i) { i.length += 1; }},
};

class OnePartOfTheIdentity : public ::testing::TestWithParam<IdentityPart> {};

// Nothing a program can do to a file leaves its status change time as it was, so a file that
// differs in one part of its identity alone cannot be made on a live file system; the commit
// record is made to differ instead. The record is also made to remember other old contents than
// REVIEW.BVX holds, so that one judged by its contents is neither its old contents nor its
// temporary and is refused. Any part that differs, down to the nanoseconds of the modification
// time, makes the file count as touched; and an identity all as recorded is not enough either,
// since on a medium of whole seconds an edit within the second leaves it so: the old contents
// are held against the record too.
TEST_P(OnePartOfTheIdentity, DifferingMakesTheDataFileJudgedByItsContents) {
  const IdentityPart& part = GetParam();
  ScratchDir dir;
  stop_past_the_commit(dir, kBeforeTheCopies);
  auto record = data::decode(dir.read("ZE-DERO.JNL"));
  ASSERT_TRUE(record);
  data::CommitRecord::DataFile& reviews = record->files.at(0);
  ASSERT_GT(reviews.pages.checksums.size(), 1u);
  reviews.pages.checksums[1] ^= 1;
  part.change(reviews.before);
  dir.write("ZE-DERO.JNL", data::encode(*record));
  const Files before = read_files(dir);

  const RunResult result = run(kProgram, dir.path());
  expect_refused(dir, before, result, "REVIEW.BVX",
                 "neither as it was nor (the start of) its new contents");
}

INSTANTIATE_TEST_SUITE_P(Parts, OnePartOfTheIdentity, ::testing::ValuesIn(kIdentityParts),
                         [](const ::testing::TestParamInfo<IdentityPart>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
}  // namespace zedero::testing
