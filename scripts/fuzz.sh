#!/usr/bin/env bash
# Builds the fuzz target with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer) in
# build-fuzz, runs it for a bounded time (FUZZ_SECONDS, 60 by default) on a copy of the seed
# corpus in fuzz/corpus, and prints the executions and the result. Exits non-zero on a crash or
# a broken invariant, or when it ran no input at all; the input that caused a failure is kept in
# build-fuzz/. Exits 3 without clang ("fuzz: skipped: REASON").
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz: skipped: clang++ is not installed"
  exit 3
fi
CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZE_DERO_TESTS=OFF \
  -DZE_DERO_FUZZ=ON -DZE_DERO_SANITIZE=ON -DZE_DERO_WERROR=ON >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target ze-dero-fuzz >/dev/null
fuzzer=$PWD/build-fuzz/fuzz/ze-dero-fuzz

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/corpus"
cp fuzz/corpus/* "$work/corpus/"
status=0
(cd "$work" && "$fuzzer" -max_total_time="$seconds" -max_len=8192 -print_final_stats=1 \
  corpus) >"$work/log" 2>&1 || status=$?
runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log")
grep -a -E '^#[0-9]+.*DONE|^Done [0-9]+ runs' "$work/log" || true
if [ "$status" -ne 0 ]; then
  grep -a -A30 -E 'invariant broken|ERROR:' "$work/log" | head -60
  for crash in "$work"/crash-* "$work"/leak-* "$work"/timeout-*; do
    [ -e "$crash" ] && cp "$crash" build-fuzz/ && echo "fuzz: input kept in build-fuzz/$(basename "$crash")"
  done
  echo "fuzz: FAILED after ${runs:-?} executions (status $status)"
  exit 1
fi
# A run that reports no executions (a target built without the fuzzer's driver, a corpus it
# could not read) tried nothing, and must not pass.
case ${runs:-} in
  '' | *[!0-9]* | 0)
    echo "fuzz: FAILED: no input was run (executions: ${runs:-none reported})"
    exit 1
    ;;
esac
echo "fuzz: passed, ${runs} executions in ${seconds}s, no crash, every invariant held"
