// The title sort alone at the largest table the program holds, for judging a change to it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "run/plan/title_order.h"

namespace {

constexpr int kKeys = 5000;

zedero::TitleKey key_for(int rank) {
  // A long shared prefix, as real titles of a series have, so comparisons look past the start.
  char text[65];
  std::snprintf(text, sizeof text, "The Collected Reviews of the Year, volume %05d", rank);
  zedero::TitleKey key;
  key.fill(' ');
  std::copy_n(text, std::char_traits<char>::length(text), key.begin());
  return key;
}

enum class Order { kReversed, kSorted, kAllEqual, kRandomWithTies };

zedero::SortTable make_table(Order order) {
  zedero::SortTable table;
  std::uint64_t state = 20261222;
  for (int i = 0; i < kKeys; ++i) {
    int rank = 0;
    switch (order) {
      case Order::kReversed:
        rank = kKeys - i;
        break;
      case Order::kSorted:
        rank = i;
        break;
      case Order::kAllEqual:
        rank = 7;
        break;
      case Order::kRandomWithTies:
        // About ten reviews share each title.
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        rank = static_cast<int>((state >> 33) % (kKeys / 10));
        break;
    }
    table.keys.push_back(key_for(rank));
    table.old_numbers.push_back(i + 1);
  }
  return table;
}

void sort_titles(benchmark::State& state, Order order) {
  const zedero::SortTable original = make_table(order);
  zedero::SortTable table;
  table.keys.reserve(kKeys);
  table.old_numbers.reserve(kKeys);
  bool moved = false;
  for (auto _ : state) {
    state.PauseTiming();
    table.keys = original.keys;
    table.old_numbers = original.old_numbers;
    state.ResumeTiming();
    moved = zedero::sort_titles(table);
    benchmark::DoNotOptimize(moved);
    benchmark::ClobberMemory();
  }
  // A sort that did not sort would make every timing meaningless.
  // Titles compare as unsigned bytes.
  auto less = [](const zedero::TitleKey& a, const zedero::TitleKey& b) {
    return std::memcmp(a.data(), b.data(), a.size()) < 0;
  };
  if (!std::is_sorted(table.keys.begin(), table.keys.end(), less)) {
    state.SkipWithError("not sorted");
  }
  state.counters["moved"] = moved ? 1 : 0;
  state.SetItemsProcessed(state.iterations() * kKeys);
}

}  // namespace

BENCHMARK_CAPTURE(sort_titles, reversed, Order::kReversed)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(sort_titles, sorted, Order::kSorted)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(sort_titles, all_equal, Order::kAllEqual)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(sort_titles, random_with_ties, Order::kRandomWithTies)
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
