// The fault seam's short write: a write that puts down the first half of its bytes and then
// fails, as a disk that fills up in the middle of a write does. The run must end in an allowed
// state, and the directory a crash at that moment would leave (the recorded effects replayed up to
// the short write) must be one that a plain run turns into the clean result.
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "data/commit_record.h"
#include "platform/failure.h"
#include "tests/faults/fault_support.h"
#include "tests/platform/fault_injector.h"

namespace zedero::testing {
namespace {

using platform::EffectKind;

// The directory a crash right after effect `last` would leave: `original` with the effects up to
// and including it applied. A crash loses nothing that was written, the worst case for the next
// run.
Files replayed(const Files& original, const std::vector<RecordedEffect>& effects,
               std::size_t last) {
  Files files = original;
  for (std::size_t i = 0; i <= last && i < effects.size(); ++i) {
    const RecordedEffect& effect = effects[i];
    switch (effect.kind) {
      case EffectKind::kCreate:
        files[effect.name] = "";
        break;
      case EffectKind::kWrite: {
        Bytes& content = files[effect.name];
        const auto end = static_cast<std::size_t>(effect.offset) + effect.bytes.size();
        if (content.size() < end) content.resize(end, '\0');
        content.replace(static_cast<std::size_t>(effect.offset), effect.bytes.size(), effect.bytes);
        break;
      }
      case EffectKind::kTruncate:
        files[effect.name].resize(static_cast<std::size_t>(effect.offset));
        break;
      case EffectKind::kRemove:
        files.erase(effect.name);
        break;
      case EffectKind::kCommand: {
        // "exec cp 'FROM' 'TO'": the names hold no quote.
        std::vector<std::string> quoted;
        for (std::size_t at = effect.name.find('\''); at != std::string::npos;) {
          const std::size_t end = effect.name.find('\'', at + 1);
          quoted.push_back(effect.name.substr(at + 1, end - at - 1));
          at = effect.name.find('\'', end + 1);
        }
        if (quoted.size() == 2) files[quoted[1]] = files[quoted[0]];
        break;
      }
      case EffectKind::kSync:
      case EffectKind::kSyncDirectory:
        break;
    }
  }
  return files;
}

struct ShortWriteCase {
  const char* name;
  const char* file;  // the file whose write is cut short
  int nth;           // which of its writes, from 1; 0 for the last
  int step;
  EndState expected;
};

void PrintTo(const ShortWriteCase& c, std::ostream* out) {
  *out << c.name;
}

class ShortWrite : public ::testing::TestWithParam<ShortWriteCase> {
 protected:
  void TearDown() override { clear_fault_plan(); }
};

TEST_P(ShortWrite, EndsInAnAllowedStateAndACrashThereIsRecovered) {
  const ShortWriteCase& param = GetParam();
  // Enough kept reviews that the review temporary fills its write buffer (192 records) inside
  // its copy.
  const Files original = sample_database(400);
  const std::vector<TracedCall> trace = traced_clean_run(original);
  // The writes to the file in a clean run: the call's number and what it put down.
  std::vector<std::pair<long, std::string>> writes;
  for (long n = 1; n <= static_cast<long>(trace.size()); ++n) {
    for (const RecordedEffect& effect : trace[static_cast<std::size_t>(n - 1)].effects) {
      if (effect.kind == EffectKind::kWrite && effect.name == param.file) {
        writes.emplace_back(n, effect.bytes);
      }
    }
  }
  ASSERT_GE(writes.size(), static_cast<std::size_t>(param.nth));
  ASSERT_FALSE(writes.empty()) << "no write to " << param.file << " in a clean run";
  const auto& [at, clean_bytes] =
      param.nth == 0 ? writes.back() : writes[static_cast<std::size_t>(param.nth - 1)];
  ASSERT_GT(at, 0) << "no write to " << param.file << " in a clean run";
  ASSERT_GE(clean_bytes.size(), 2u);

  ScratchDir clean_dir;
  write_files(clean_dir, original);
  ASSERT_EQ(run_quietly(clean_dir).exit_status, 0);
  const Files clean = read_files(clean_dir);

  ScratchDir dir;
  write_files(dir, original);
  set_fault_plan(FaultPlan{at, ENOSPC, false, true});
  start_recording_effects();
  const QuietRun run = run_quietly(dir);
  const std::vector<RecordedEffect> effects = stop_recording_effects();
  ASSERT_EQ(injected_failures(), 1);
  clear_fault_plan();

  // The write put down the first half of its bytes, and only that.
  std::optional<std::size_t> short_effect;
  for (std::size_t i = 0; i < effects.size() && !short_effect; ++i) {
    if (effects[i].kind == EffectKind::kWrite && effects[i].name == param.file &&
        effects[i].bytes.size() != clean_bytes.size()) {
      short_effect = i;
    }
  }
  ASSERT_TRUE(short_effect) << "no write to " << param.file << " was cut short";
  EXPECT_EQ(effects[*short_effect].bytes.size(), clean_bytes.size() / 2);
  // The record holds the identities of this directory's files; the rest is the same every time.
  if (std::string(param.file) != "ZE-DERO.JNL") {
    EXPECT_EQ(effects[*short_effect].bytes, clean_bytes.substr(0, clean_bytes.size() / 2));
  }

  const Judgement judgement = judge(original, clean, dir, run.exit_status);
  EXPECT_EQ(judgement.state, param.expected)
      << state_name(judgement.state) << ": " << judgement.why;
  ASSERT_TRUE(judgement.log);
  EXPECT_EQ(judgement.log->code, code::kDiskFull);
  EXPECT_EQ(judgement.log->step, param.step);
  EXPECT_EQ(unlike_failure_line(run.errors, *judgement.log), "");

  // A crash right after the short write: a plain run on what it leaves ends clean.
  const Files crashed = replayed(original, effects, *short_effect);
  if (std::string(param.file) == "ZE-DERO.JNL") {
    // A record cut short is no record at all.
    ASSERT_TRUE(crashed.count("ZE-DERO.JNL"));
    EXPECT_FALSE(data::decode(crashed.at("ZE-DERO.JNL")).has_value())
        << "half a commit record decodes as a valid one";
  }
  ScratchDir crash_dir;
  write_files(crash_dir, crashed);
  const QuietRun next = run_quietly(crash_dir);
  EXPECT_EQ(next.exit_status, 0) << next.errors;
  const bool committed = crashed.count("ZE-DERO.JNL") && data::decode(crashed.at("ZE-DERO.JNL"));
  EXPECT_EQ(next.errors, committed ? kFinishedLine : "");
  EXPECT_EQ(differences(read_files(crash_dir), clean), "");
}

INSTANTIATE_TEST_SUITE_P(
    Writes, ShortWrite,
    ::testing::Values(
        // Inside the review copy: the temporary holds half a buffer; the trap removes it.
        ShortWriteCase{"FirstReviewTemporaryWrite", "REVIEW.TMP", 1, 900, EndState::kBefore},
        // The last of what the title temporary gathers, as the temporaries are flushed.
        ShortWriteCase{"LastTitleTemporaryWrite", "TITLE.TMP", 0, 880, EndState::kBefore},
        // The commit record: half of it is no record; the trap removes it and the temporaries.
        ShortWriteCase{"CommitRecord", "ZE-DERO.JNL", 1, 881, EndState::kBefore},
        // The latest list, after the copies: half renumbered, which the next run finishes.
        ShortWriteCase{"LatestList", "LATEST.BVX", 1, 881, EndState::kCommittedUnfinished}),
    [](const ::testing::TestParamInfo<ShortWriteCase>& param_info) {
      return std::string(param_info.param.name);
    });

}  // namespace
}  // namespace zedero::testing
