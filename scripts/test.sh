#!/usr/bin/env bash
# Builds ze-dero and runs every test: once in a normal build, once built with AddressSanitizer
# and UndefinedBehaviorSanitizer, then the fuzz target for a bounded time when clang can build it.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

run_suite() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

echo "== tests"
run_suite build
echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer"
run_suite build-sanitize -DZE_DERO_SANITIZE=ON
if [ -x scripts/fuzz.sh ]; then
  echo "== fuzzing"
  scripts/fuzz.sh
fi
