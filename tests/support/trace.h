// The calls a run made through the platform's seam, each with what it changed: one form for a run
// traced in process (the fault tests) and for one traced by ze-dero-killable (the crash tests).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/system_calls.h"
#include "tests/platform/fault_injector.h"

namespace zedero::testing {

// "create", "sync-directory": a change's kind in the words of a trace.
inline const char* effect_name(platform::EffectKind kind) {
  switch (kind) {
    case platform::EffectKind::kCreate:
      return "create";
    case platform::EffectKind::kWrite:
      return "write";
    case platform::EffectKind::kTruncate:
      return "truncate";
    case platform::EffectKind::kSync:
      return "sync";
    case platform::EffectKind::kSyncDirectory:
      return "sync-directory";
    case platform::EffectKind::kRemove:
      return "remove";
    case platform::EffectKind::kCommand:
      return "command";
  }
  return "?";
}

// One call of a run and what it changed.
struct TracedCall {
  long number = 0;  // from 1, as the seam counts
  platform::Call call = platform::Call::kOpen;
  std::vector<RecordedEffect> effects;
};

// "create REVIEW.TMP", "command exec cp 'REVIEW.TMP' 'REVIEW.BVX'": a change in words.
std::string effect_text(const RecordedEffect& effect);

struct Trace {
  std::vector<TracedCall> calls;
  // The number of the call that reported `effect` (in words) the `occurrence`th time; fails the
  // test when there is none.
  long call_reporting(std::string_view effect, int occurrence = 1) const;
};

// A trace as ze-dero-killable writes it: "call N KIND" per call, then "effect KIND NAME" per
// change it made.
Trace read_trace(const std::string& text);

// The number (from 1) of the first call after call `after` that had an effect `kind` on `name`
// (on a name starting with `name`, for `prefix`); 0 when there is none.
long call_with_effect(const std::vector<TracedCall>& calls, platform::EffectKind kind,
                      const std::string& name, long after = 0, bool prefix = false);
// The number of the `n`th call of `call` after call `after`; 0 when there is none.
long nth_call_after(const std::vector<TracedCall>& calls, platform::Call call, int n, long after);

}  // namespace zedero::testing
