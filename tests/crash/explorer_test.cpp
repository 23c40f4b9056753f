// Crashes of the machine at every point of a rewriting run, in the manner of ALICE and
// CrashMonkey. One run is recorded in process, effect by effect; every state a crash could leave
// on disk at every point is built from that record, put in place in the very directory the run
// used, and one plain run of the real binary must then exit 0 and leave exactly the new database
// (or the old one, where the crash left the old one whole), with no temporary, commit record or
// log left. A plain run on the old database rewrites it, so the old one never comes out today.
//
// The model of the disk (crash_states.h has it in full): a file holds what it held at its last
// flush, plus any prefix of its later writes, the last one possibly cut to half; cp of a
// temporary over a data file is a cut to nothing and unflushed writes of 16 KiB pieces; the
// directory holds its entries as of its last flush, plus any subset of the later creations and
// removals; flushing a file does not make its name durable, and a file whose creation was lost is
// absent whatever was written to it.
//
// Putting a state in place keeps the data files' inodes (their contents are rewritten in place,
// and a second name outside the directory keeps each inode alive should a recovery remove one)
// and gives the files that the state says are untouched their modification time from before the
// run, so that the identity a commit record holds (device, inode, length, modification time) sees
// what a real crash would leave.
//
// The explorer is only worth something if it finds the state a missing flush leaves: the same
// recorded runs, each with one of the flushes the protocol needs left out, must each show a state
// that recovers wrongly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "data/commit_record.h"
#include "tests/crash/crash_states.h"
#include "tests/platform/fault_injector.h"
#include "tests/support/database.h"
#include "tests/support/scratch.h"

namespace zedero::testing {
namespace {

namespace fs = std::filesystem;
using platform::EffectKind;

constexpr char kRecordName[] = "ZE-DERO.JNL";
constexpr char kFinishedNote[] = "ze-dero: finished the replacement an interrupted run began\n";
constexpr int kCounting = 60;

// Under AddressSanitizer every run is a few times slower, and a recovery of each crash state with
// every crash within it passes the test's time limit; that build recovers every fourth crash state
// (the others are each still judged), since what it is for is the memory errors of the paths those
// recoveries take. The normal build recovers every one.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kRecoverEvery = 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr std::size_t kRecoverEvery = 4;
#else
constexpr std::size_t kRecoverEvery = 1;
#endif
#else
constexpr std::size_t kRecoverEvery = 1;
#endif

// Titles in scrambled order; every sixth review is marked deleted.
std::vector<Bytes> scrambled_titles() {
  std::vector<Bytes> titles;
  for (int i = 1; i <= kCounting; ++i) {
    Bytes title = "Review of book " + std::to_string((i * 37) % 61);
    titles.push_back(i % 6 == 0 ? "," + title : title);
  }
  return titles;
}

// Entries naming moved reviews, dropped ones (12, 18) and reviews past the tenth entry, which
// the renumbering leaves alone.
const std::vector<std::string> kLatestNumbers = {"5",  "12", "1", "60", "33", "7",
                                                 "18", "44", "2", "59", "3",  "9"};

struct Variant {
  const char* name;
  Files (*database)();
};

Files with_latest_list() {
  Files files = file_set(scrambled_titles());
  files["LATEST.BVX"] = latest_list(kLatestNumbers);
  return files;
}

Files without_latest_list() {
  return file_set(scrambled_titles());
}

// The last entry is cut inside its number field, which still names review 44.
Files with_partial_last_entry() {
  Files files = file_set(scrambled_titles());
  const std::vector<std::string> first(kLatestNumbers.begin(), kLatestNumbers.begin() + 6);
  files["LATEST.BVX"] = latest_list(first) + latest_entry("cut short", " 44  ").substr(0, 61);
  return files;
}

void PrintTo(const Variant& variant, std::ostream* out) {
  *out << variant.name;
}

const Variant kVariants[] = {
    {"LatestList", with_latest_list},
    {"NoLatestList", without_latest_list},
    {"PartialLastEntry", with_partial_last_entry},
};

// A file as it stood before the run: what must stay the same for it to count as untouched.
struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t length = 0;
  timespec modified{};
};

Identity identity_of(const std::string& path) {
  struct stat s {};
  if (::stat(path.c_str(), &s) != 0) throw std::runtime_error("cannot stat " + path);
  return {s.st_dev, s.st_ino, s.st_size, s.st_mtim};
}

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// One recorded rewriting run, in the directory where it ran.
struct Recording {
  Files before;
  // Each file from before the run; a file brought back as a new one (put_in_place) takes its new
  // device and inode here.
  mutable std::map<std::string, Identity> originals;
  std::vector<RecordedEffect> effects;
  Files after;
  int exit_status = -1;
  Bytes record;  // the commit record as written
};

// Runs the program in process on `dir` as it stands, recording what it does to the disk.
std::vector<RecordedEffect> recorded_run(const ScratchDir& dir, int& exit_status) {
  // The screen and the note of a finished replacement go nowhere; the recovery runs of the real
  // binary are where the output is checked.
  std::fflush(stdout);
  std::fflush(stderr);
  const int saved_out = ::dup(1);
  const int saved_err = ::dup(2);
  const int null_fd = ::open("/dev/null", O_WRONLY);
  ::dup2(null_fd, 1);
  ::dup2(null_fd, 2);
  clear_fault_plan();
  start_recording_effects();
  exit_status = run_in_process(dir.path());
  std::vector<RecordedEffect> effects = stop_recording_effects();
  ::dup2(saved_out, 1);
  ::dup2(saved_err, 2);
  ::close(saved_out);
  ::close(saved_err);
  ::close(null_fd);
  return effects;
}

void record_run(const ScratchDir& dir, const Files& before, Recording& recording) {
  recording.before = before;
  write_files(dir, before);
  for (const auto& [name, content] : before) {
    recording.originals[name] = identity_of(dir.file(name));
  }
  recording.effects = recorded_run(dir, recording.exit_status);
  recording.after = read_files(dir);
  for (const RecordedEffect& effect : recording.effects) {
    if (effect.kind == EffectKind::kWrite && effect.name == kRecordName) {
      recording.record += effect.bytes;
    }
  }
}

// What one clean run of the binary leaves, on a copy.
Files clean_result(const Files& before) {
  ScratchDir dir;
  write_files(dir, before);
  RunResult run = run_binary(dir.path());
  if (run.exit_status != 0) throw std::runtime_error("the clean run failed: " + run.errors);
  return read_files(dir);
}

void write_all(int fd, const Bytes& bytes, const std::string& path) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (put <= 0) throw std::runtime_error("cannot write " + path);
    done += static_cast<std::size_t>(put);
  }
}

// Makes the directory hold exactly `image`: entries it lacks are removed, the others written,
// the files from before the run in place (same inode), with their old modification time when
// untouched and a later one when not.
void put_in_place(const ScratchDir& dir, const CrashImage& image, const Recording& recording) {
  const std::map<std::string, Identity>& originals = recording.originals;
  for (const std::string& name : dir.names()) {
    if (!image.count(name)) fs::remove_all(dir.file(name));
  }
  for (const auto& [name, file] : image) {
    const std::string path = dir.file(name);
    auto original = originals.find(name);
    const bool existed = original != originals.end();
    // A file from before that a state lacks, or a recovery removed (a review file emptied by a
    // bad state), comes back as a new file: a second name kept to bring back its inode would be
    // a second name the run refuses. Its contents tell what it holds all the same.
    const bool brought_back = existed && !dir.exists(name);
    const int fd =
        ::open(path.c_str(),
               O_WRONLY | O_TRUNC | O_CLOEXEC | (existed && !brought_back ? 0 : O_CREAT), 0644);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    write_all(fd, file.content, path);
    if (existed) {
      // A change a crash kept came later than the run's start; a second later, so that a coarse
      // clock cannot make it look untouched.
      timespec modified = original->second.modified;
      if (!file.untouched) modified.tv_sec += 1;
      const timespec times[2] = {{0, UTIME_OMIT}, modified};
      if (::futimens(fd, times) != 0) throw std::runtime_error("cannot set the time of " + path);
    }
    ::close(fd);
    if (!existed) continue;
    const Identity now = identity_of(path);
    const Identity& was = original->second;
    if (brought_back) {
      recording.originals[name].device = now.device;
      recording.originals[name].inode = now.inode;
    } else if (now.device != was.device || now.inode != was.inode) {
      throw std::runtime_error(name + " is no longer the same file");
    }
    if (file.untouched != (now.length == was.length && same_time(now.modified, was.modified))) {
      throw std::runtime_error(name + " does not show whether it is untouched");
    }
  }
}

// A record that decodes is committed, whichever run wrote it: a recovery that ran the whole run
// again writes one of its own.
bool whole_record(const std::string& content) {
  return data::decode(content).has_value();
}

enum class Outcome { kOld, kNew, kBad };

struct Verdict {
  Outcome outcome = Outcome::kBad;
  std::string why;
};

// What a crash image holds, before the recovery: a whole commit record, the old database, the
// new one, or neither.
std::string kind_of(const CrashImage& image, const Recording& recording, const Files& clean) {
  auto found = image.find(kRecordName);
  if (found != image.end() && whole_record(found->second.content)) return "committed";
  bool old_data = true;
  bool new_data = true;
  for (const Files* files : {&recording.before, &clean}) {
    bool& same = files == &recording.before ? old_data : new_data;
    for (const auto& [name, content] : *files) {
      auto in_image = image.find(name);
      same = same && in_image != image.end() && in_image->second.content == content;
    }
    for (const auto& [name, file] : image) {
      const bool temporary = name.size() > 4 && name.substr(name.size() - 4) == ".TMP";
      if (!temporary && name != kRecordName) same = same && files->count(name) > 0;
    }
  }
  return old_data ? "old database" : new_data ? "new database" : "mixed";
}

Verdict recover(const ScratchDir& dir, const CrashImage& image, const Recording& recording,
                const Files& clean) {
  put_in_place(dir, image, recording);
  const RunResult run = run_binary(dir.path());
  const Files after = read_files(dir);
  auto found = image.find(kRecordName);
  const bool committed = found != image.end() && whole_record(found->second.content);
  const std::string expected_errors = committed ? kFinishedNote : "";
  if (run.exit_status != 0 || run.errors != expected_errors || run.output != kPlainScreen) {
    return {Outcome::kBad, "exit " + std::to_string(run.exit_status) + ", stderr \"" + run.errors +
                               "\"; left: " + differences(after, clean)};
  }
  if (after == clean) return {Outcome::kNew, ""};
  // The old database is a fair answer only where the crash left it whole.
  if (after == recording.before && kind_of(image, recording, clean) == "old database") {
    return {Outcome::kOld, ""};
  }
  return {Outcome::kBad, "neither the old nor the new database: " + differences(after, clean)};
}

std::string effect_text(const RecordedEffect& effect) {
  switch (effect.kind) {
    case EffectKind::kCreate:
      return "create " + effect.name;
    case EffectKind::kWrite:
      return "write " + effect.name + " at " + std::to_string(effect.offset) + ", " +
             std::to_string(effect.bytes.size()) + " bytes";
    case EffectKind::kTruncate:
      return "truncate " + effect.name + " to " + std::to_string(effect.offset);
    case EffectKind::kSync:
      return "flush " + effect.name;
    case EffectKind::kSyncDirectory:
      return "flush the directory";
    case EffectKind::kRemove:
      return "remove " + effect.name;
    case EffectKind::kCommand:
      return "run " + effect.name;
  }
  return "?";
}

// Each file of the image against the old and the new database.
std::string account(const CrashImage& image, const Recording& recording, const Files& clean) {
  std::string text;
  for (const auto& [name, file] : image) {
    std::string what = std::to_string(file.content.size()) + " bytes";
    auto old_file = recording.before.find(name);
    auto new_file = clean.find(name);
    if (old_file != recording.before.end() && file.content == old_file->second) {
      what = file.untouched ? "old" : "old contents, new time";
    } else if (new_file != clean.end() && file.content == new_file->second) {
      what = "new";
    } else if (new_file != clean.end() &&
               new_file->second.compare(0, file.content.size(), file.content) == 0) {
      what = "start of the new, " + what;
    } else if (name == kRecordName && whole_record(file.content)) {
      what = "whole";
    }
    text += "\n    " + name + ": " + what;
  }
  return text;
}

struct Exploration {
  CrashStates states;
  std::size_t explored = 0;  // recoveries run (states not already judged)
  std::size_t to_old = 0;
  std::size_t to_new = 0;
  std::map<std::string, std::size_t> kinds;  // what the crash images held
  std::vector<std::string> bad;
};

using Judged = std::unordered_map<std::uint64_t, Outcome>;

// Recovers each of `states` (the crash states of `effects`) not judged before. Stops at the
// first bad state when asked to.
Exploration explore(const ScratchDir& dir, const Recording& recording, CrashStates states,
                    const std::vector<RecordedEffect>& effects, const Files& clean, Judged& judged,
                    bool stop_at_bad) {
  Exploration exploration;
  exploration.states = std::move(states);
  for (const CrashState& state : exploration.states.distinct) {
    const std::uint64_t hash = image_hash(state.image);
    auto known = judged.find(hash);
    Outcome outcome;
    if (known != judged.end()) {
      outcome = known->second;
    } else {
      const Verdict verdict = recover(dir, state.image, recording, clean);
      ++exploration.explored;
      outcome = judged[hash] = verdict.outcome;
      if (outcome == Outcome::kBad) {
        const std::string after = state.point == 0
                                      ? "before the first effect"
                                      : "after effect " + std::to_string(state.point) + " (" +
                                            effect_text(effects[state.point - 1]) + ")";
        exploration.bad.push_back("crash " + after + ", leaving:" +
                                  account(state.image, recording, clean) + "\n  " + verdict.why);
      }
    }
    ++exploration.kinds[kind_of(state.image, recording, clean)];
    if (outcome == Outcome::kOld) ++exploration.to_old;
    if (outcome == Outcome::kNew) ++exploration.to_new;
    if (outcome == Outcome::kBad && stop_at_bad) break;
  }
  return exploration;
}

// The longest of a variant's explorations run in parts, each a test of its own, so that a busy
// machine runs them side by side and none comes near the suite's time limit for one test: part k
// of kParts recovers every kParts-th crash state from the k-th on. Together they recover each.
constexpr std::size_t kParts = 4;

struct Part {
  Variant variant;
  std::size_t index;  // from 0
};

void PrintTo(const Part& part, std::ostream* out) {
  *out << part.variant.name << ", part " << part.index + 1;
}

std::vector<Part> parts_of_every_variant() {
  std::vector<Part> parts;
  for (const Variant& variant : kVariants) {
    for (std::size_t index = 0; index < kParts; ++index) parts.push_back({variant, index});
  }
  return parts;
}

const Variant& variant_of(const Variant& variant) {
  return variant;
}
const Variant& variant_of(const Part& part) {
  return part.variant;
}

template <typename Param>
class Explorer : public ::testing::TestWithParam<Param> {
 protected:
  const Variant& variant() const { return variant_of(this->GetParam()); }

  void SetUp() override {
    before_ = variant().database();
    const ExpectedRun expected = expected_run(before_);
    ASSERT_TRUE(expected.rewritten) << "the database must make the run rewrite";
    clean_ = clean_result(before_);
    ASSERT_EQ(differences(clean_, expected.files), "");
    record_run(dir_, before_, recording_);
    ASSERT_EQ(recording_.exit_status, 0);
    ASSERT_EQ(differences(recording_.after, clean_), "");
    ASSERT_TRUE(data::decode(recording_.record)) << "the run must leave a whole commit record";
    std::size_t copies = 0;
    for (const RecordedEffect& effect : recording_.effects) {
      copies += effect.kind == EffectKind::kCommand;
    }
    ASSERT_EQ(copies, 3u) << "the run must copy each data file";
  }

  // Every crash state of the recorded run, recovered; each file varied alone past
  // `most_combinations` at one point.
  Exploration explore_run(Judged& judged, std::size_t most_combinations = kMostCombinations) {
    return explore(dir_, recording_,
                   build_crash_states(before_, recording_.effects, most_combinations),
                   recording_.effects, clean_, judged, /*stop_at_bad=*/false);
  }

  ScratchDir dir_;
  Files before_;
  Files clean_;
  Recording recording_;
};

class CrashStateExplorer : public Explorer<Variant> {};

class CrashStateExplorerInParts : public Explorer<Part> {
 protected:
  // Whether the n-th of the states a test goes through is this part's.
  bool ours(std::size_t n) const { return n % kParts == GetParam().index; }
};

TEST_P(CrashStateExplorerInParts, EveryCrashStateRecoversToTheOldOrTheNewDatabase) {
  const auto started = std::chrono::steady_clock::now();
  CrashStates states = build_crash_states(before_, recording_.effects);
  const std::size_t points = states.points;
  const std::size_t distinct = states.distinct.size();
  // What the crash images hold, of every part's states.
  std::map<std::string, std::size_t> kinds;
  std::vector<CrashState> part_states;
  for (std::size_t n = 0; n < states.distinct.size(); ++n) {
    ++kinds[kind_of(states.distinct[n].image, recording_, clean_)];
    if (ours(n)) part_states.push_back(std::move(states.distinct[n]));
  }
  states.distinct = std::move(part_states);
  const std::size_t in_this_part = states.distinct.size();
  Judged judged;
  const Exploration result = explore(dir_, recording_, std::move(states), recording_.effects,
                                     clean_, judged, /*stop_at_bad=*/false);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  std::cout << variant().name << ", part " << GetParam().index + 1 << " of " << kParts << ": "
            << points << " crash points, " << result.states.built << " states built, " << distinct
            << " distinct, " << result.explored << " of them explored here ("
            << result.states.capped_points << " points capped); recovered to the old database "
            << result.to_old << ", to the new " << result.to_new << ", wrongly "
            << result.bad.size() << "; in " << seconds << " s\n  crash images:";
  for (const auto& [kind, count] : kinds) std::cout << " " << kind << " " << count << ";";
  std::cout << "\n";

  // Every point before the commit, during the copies and during the cleaning must show up.
  EXPECT_EQ(points, recording_.effects.size() + 1);
  EXPECT_EQ(result.explored, in_this_part);
  EXPECT_GE(in_this_part, distinct / kParts);
  EXPECT_GT(kinds.count("committed"), 0u);
  EXPECT_GT(kinds.count("old database"), 0u);
  EXPECT_EQ(result.to_old + result.to_new + result.bad.size(), result.explored);
  for (std::size_t i = 0; i < result.bad.size() && i < 5; ++i) ADD_FAILURE() << result.bad[i];
  EXPECT_EQ(result.bad.size(), 0u);
}

// What each flush of the run guards, by where it stands.
struct Flush {
  std::size_t index;
  std::string what;
  bool relied_on;  // the protocol needs it: it makes durable what later effects depend on
};

// The file a copy command writes to: the last quoted word.
std::string copy_target(const std::string& command) {
  const std::size_t end = command.rfind('\'');
  const std::size_t start = command.rfind('\'', end - 1);
  return command.substr(start + 1, end - start - 1);
}

// `kept`: the names the run leaves. A file created by the run and kept needs a directory flush
// for its name.
std::vector<Flush> flushes_of(const std::vector<RecordedEffect>& effects, const Files& kept) {
  std::vector<Flush> flushes;
  std::set<std::string> written;  // files with writes since their last flush
  std::set<std::string> created;  // names made since the last directory flush
  bool record_made = false;
  bool temporaries_removed = false;
  bool record_removed = false;
  for (std::size_t i = 0; i < effects.size(); ++i) {
    const RecordedEffect& effect = effects[i];
    switch (effect.kind) {
      case EffectKind::kCreate:
        record_made = record_made || effect.name == kRecordName;
        created.insert(effect.name);
        break;
      case EffectKind::kWrite:
      case EffectKind::kTruncate:
        written.insert(effect.name);
        break;
      case EffectKind::kCommand:
        written.insert(copy_target(effect.name));
        break;
      case EffectKind::kRemove:
        if (effect.name == kRecordName) {
          record_removed = true;
        } else {
          temporaries_removed = true;
        }
        break;
      case EffectKind::kSync: {
        const bool dirty = written.erase(effect.name) > 0;
        flushes.push_back(
            {i, "flush of " + effect.name + (dirty ? " after its writes" : " (nothing written)"),
             dirty});
        break;
      }
      case EffectKind::kSyncDirectory: {
        std::string names_kept;
        for (const std::string& name : created) {
          if (kept.count(name)) names_kept += " " + name;
        }
        created.clear();
        Flush flush{i, "", !names_kept.empty()};
        if (!record_made) {
          flush = {i, "directory flush after the temporaries", true};
        } else if (!temporaries_removed) {
          flush = {i, "directory flush after the commit record", true};
        } else if (!record_removed) {
          flush.what = "directory flush after the temporaries are removed";
        } else {
          flush.what = "directory flush after the record is removed";
        }
        if (!names_kept.empty()) flush.what += " (the name of" + names_kept + ")";
        flushes.push_back(flush);
        break;
      }
    }
  }
  return flushes;
}

TEST_P(CrashStateExplorer, FindsTheStateEachMissingFlushLeaves) {
  // The states of the run with every flush are each recovered, and must recover, in
  // EveryCrashStateRecoversToTheOldOrTheNewDatabase: here they are known, not run again, and a
  // flush left out is caught by a state only it leaves.
  Judged judged;
  for (const CrashState& state : build_crash_states(before_, recording_.effects).distinct) {
    judged[image_hash(state.image)] = Outcome::kNew;
  }

  const std::vector<Flush> flushes = flushes_of(recording_.effects, clean_);
  std::size_t relied_on = 0;
  for (const Flush& flush : flushes) {
    std::vector<RecordedEffect> without = recording_.effects;
    without.erase(without.begin() + static_cast<std::ptrdiff_t>(flush.index));
    const Exploration result = explore(dir_, recording_, build_crash_states(before_, without),
                                       without, clean_, judged, /*stop_at_bad=*/true);
    const bool caught = !result.bad.empty();
    std::cout << variant().name << ": without the " << flush.what << " (effect " << flush.index + 1
              << "): " << (caught ? "caught" : "no bad state") << ", " << result.explored
              << " new states run\n";
    if (caught) std::cout << "  " << result.bad.front() << "\n";
    if (!flush.relied_on) continue;
    ++relied_on;
    EXPECT_TRUE(caught) << "no crash state shows that the run needs the " << flush.what;
  }
  // The three temporaries and the directory entries, the record and its entry, the three copies,
  // and the latest list: its contents, or the name of the one the run creates.
  EXPECT_EQ(relied_on, 10u);
}

// The recovery is itself cut short by a crash, anywhere: each crash state's recovery is recorded
// (step 845 finishing an interrupted replacement, or removing what a run left before its commit
// point and rewriting), and every state a crash during it leaves must recover. A recovery that
// redoes the copies in the run's own order leaves mostly states the run itself could leave;
// those are judged already, and only new ones are run.
TEST_P(CrashStateExplorerInParts, ACrashDuringTheRecoveryIsRecoveredToo) {
  const auto started = std::chrono::steady_clock::now();
  Judged judged;
  // The copies run at once: every mix of the three files' versions is explored above
  // (EveryCrashStateRecoversToTheOldOrTheNewDatabase); a recovery of each of them, with every
  // crash within it, is more than a test can run. Here each file's versions are taken with the
  // others' wholly kept and wholly lost, at the run's points and within each recovery: the files
  // are judged each on its own.
  const Exploration first = explore_run(judged, 1);
  ASSERT_EQ(first.bad.size(), 0u) << first.bad.front();

  std::size_t recoveries = 0;
  std::size_t points = 0;
  std::size_t built = 0;
  std::size_t distinct = 0;
  std::size_t explored = 0;
  std::vector<std::string> bad;
  for (std::size_t index = 0; index < first.states.distinct.size(); index += kRecoverEvery) {
    if (!ours(index / kRecoverEvery)) continue;
    const CrashState& state = first.states.distinct[index];
    put_in_place(dir_, state.image, recording_);
    Files image;
    for (const auto& [name, file] : state.image) image[name] = file.content;
    int exit_status = -1;
    const std::vector<RecordedEffect> effects = recorded_run(dir_, exit_status);
    ASSERT_EQ(exit_status, 0);
    ++recoveries;
    CrashStates nested = build_crash_states(image, effects, 1);
    // A file the recovery left alone is only as untouched as the crash before left it.
    for (CrashState& inner : nested.distinct) {
      for (auto& [name, file] : inner.image) {
        auto outer = state.image.find(name);
        file.untouched = file.untouched && outer != state.image.end() && outer->second.untouched;
      }
    }
    points += nested.points;
    built += nested.built;
    distinct += nested.distinct.size();
    const Exploration result =
        explore(dir_, recording_, std::move(nested), effects, clean_, judged, false);
    explored += result.explored;
    for (const std::string& why : result.bad) bad.push_back("in a recovery: " + why);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::cout << variant().name << ", part " << GetParam().index + 1 << " of " << kParts << ": "
            << recoveries << " recoveries of crash states, " << points << " crash points in them, "
            << built << " states built, " << distinct << " distinct within each recovery, "
            << explored << " not among the run's own states and explored, wrongly " << bad.size()
            << "; in " << seconds << " s\n";
  EXPECT_GT(recoveries, 0u);
  EXPECT_GT(distinct, recoveries);
  for (std::size_t i = 0; i < bad.size() && i < 5; ++i) ADD_FAILURE() << bad[i];
  EXPECT_EQ(bad.size(), 0u);
}

// Killed just after a copy or just after the latest list's write, then the machine crashes while
// the next run finishes the replacement. What the killed run wrote and never flushed is in the
// system's cache when the next run starts, so that run sees it, yet a crash may still lose it:
// the killed run's effects up to the kill and the next run's make one history, and every state a
// crash during the next run can leave in it must recover. A next run that took such a copy as
// done without flushing it, and then removed the record, would leave one that does not.
TEST_P(CrashStateExplorer, AKillThenACrashDuringTheNextRunIsRecovered) {
  Judged judged;
  std::size_t kills = 0;
  std::size_t distinct = 0;
  std::size_t explored = 0;
  std::vector<std::string> bad;
  for (std::size_t k = 1; k <= recording_.effects.size(); ++k) {
    const RecordedEffect& last = recording_.effects[k - 1];
    const bool after_a_copy = last.kind == EffectKind::kCommand;
    const bool after_the_latest_list = last.kind == EffectKind::kWrite && last.name == "LATEST.BVX";
    if (!after_a_copy && !after_the_latest_list) continue;
    std::vector<RecordedEffect> history(
        recording_.effects.begin(), recording_.effects.begin() + static_cast<std::ptrdiff_t>(k));
    put_in_place(dir_, live_image(before_, history), recording_);
    int exit_status = -1;
    const std::vector<RecordedEffect> next_run = recorded_run(dir_, exit_status);
    ASSERT_EQ(exit_status, 0) << "killed after " << effect_text(last);
    ++kills;
    history.insert(history.end(), next_run.begin(), next_run.end());
    CrashStates states = build_crash_states(before_, history);
    // A crash up to the kill leaves one of the run's own states, explored on their own.
    std::erase_if(states.distinct, [k](const CrashState& state) { return state.point <= k; });
    distinct += states.distinct.size();
    const Exploration result =
        explore(dir_, recording_, std::move(states), history, clean_, judged, false);
    explored += result.explored;
    for (const std::string& why : result.bad) {
      bad.push_back("killed after effect " + std::to_string(k) + " (" + effect_text(last) +
                    "), then a " + why);
    }
  }
  std::cout << variant().name << ": " << kills << " kills, " << distinct
            << " states a crash during the next run leaves, " << explored
            << " not judged before and explored, wrongly " << bad.size() << "\n";
  EXPECT_GE(kills, 3u) << "one kill after each copy at least";
  EXPECT_GT(explored, 0u);
  for (std::size_t i = 0; i < bad.size() && i < 5; ++i) ADD_FAILURE() << bad[i];
  EXPECT_EQ(bad.size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Databases, CrashStateExplorer, ::testing::ValuesIn(kVariants),
                         [](const ::testing::TestParamInfo<Variant>& variant_info) {
                           return std::string(variant_info.param.name);
                         });
INSTANTIATE_TEST_SUITE_P(Databases, CrashStateExplorerInParts,
                         ::testing::ValuesIn(parts_of_every_variant()),
                         [](const ::testing::TestParamInfo<Part>& part_info) {
                           return std::string(part_info.param.variant.name) + "Part" +
                                  std::to_string(part_info.param.index + 1);
                         });

}  // namespace
}  // namespace zedero::testing
