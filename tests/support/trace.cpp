/*
 * Turns the text of a trace into calls with their effects, and searches such calls. read_trace
 * goes line by line, and each effect line joins the call read last, so the order of lines matters.
 * The searches return a call's number, or 0 when nothing matches; call_reporting also fails the
 * test then.
 */
#include "tests/support/trace.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

namespace zedero::testing {
namespace {

// The enum value whose name is `name`, by `name_of` over the values from 0 until one has none.
template <typename Enum, typename NameOf>
bool named(std::string_view name, NameOf name_of, Enum& found) {
  for (int value = 0;; ++value) {
    const char* candidate = name_of(static_cast<Enum>(value));
    // "?" ends the search, so the enum's values must run from 0 without a gap.
    if (std::strcmp(candidate, "?") == 0) return false;
    if (name == candidate) {
      found = static_cast<Enum>(value);
      return true;
    }
  }
}

}  // namespace

std::string effect_text(const RecordedEffect& effect) {
  return std::string(effect_name(effect.kind)) + " " + effect.name;
}

long Trace::call_reporting(std::string_view effect, int occurrence) const {
  int seen = 0;
  for (const TracedCall& call : calls) {
    for (const RecordedEffect& reported : call.effects) {
      // The count rises only on a match, since && skips ++seen otherwise.
      if (effect_text(reported) == effect && ++seen == occurrence) return call.number;
    }
  }
  ADD_FAILURE() << "no call reported \"" << effect << "\" (occurrence " << occurrence << ")";
  return 0;
}

Trace read_trace(const std::string& text) {
  Trace trace;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string what;
    words >> what;
    std::string rest;
    if (what == "call") {
      TracedCall call;
      words >> call.number;
      std::getline(words >> std::ws, rest);
      if (!named(rest, platform::call_name, call.call)) ADD_FAILURE() << "unknown call: " << line;
      // A call with an unknown name is kept too, as kOpen, so later effects still join their own
      // call.
      trace.calls.push_back(call);
    } else if (what == "effect" && !trace.calls.empty()) {
      std::string kind;
      words >> kind;
      RecordedEffect effect{};
      if (!named(kind, effect_name, effect.kind)) ADD_FAILURE() << "unknown effect: " << line;
      // Drops the one space after the kind; the name is the rest of the line, spaces included.
      std::getline(words.ignore(1), effect.name);
      trace.calls.back().effects.push_back(std::move(effect));
    }
  }
  return trace;
}

long call_with_effect(const std::vector<TracedCall>& calls, platform::EffectKind kind,
                      const std::string& name, long after, bool prefix) {
  // Call n is taken from position n - 1, not from its number field, so the list must hold the
  // calls from 1 without gaps.
  for (long n = after + 1; n <= static_cast<long>(calls.size()); ++n) {
    for (const RecordedEffect& effect : calls[static_cast<std::size_t>(n - 1)].effects) {
      const bool same = prefix ? effect.name.rfind(name, 0) == 0 : effect.name == name;
      if (effect.kind == kind && same) return n;
    }
  }
  return 0;
}

long nth_call_after(const std::vector<TracedCall>& calls, platform::Call call, int n, long after) {
  for (long i = after + 1; i <= static_cast<long>(calls.size()); ++i) {
    if (calls[static_cast<std::size_t>(i - 1)].call == call && --n == 0) return i;
  }
  return 0;
}

}  // namespace zedero::testing
