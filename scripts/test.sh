#!/usr/bin/env bash
# Builds ze-dero and runs every test: once in a normal build, once built with AddressSanitizer
# and UndefinedBehaviorSanitizer, then the fuzz target for a bounded time when clang can build it,
# then ze-dero on real media drivers (scripts/media.sh), then the Windows programs and their tests
# under wine when mingw-w64 and wine are installed.
# Every part runs even when an earlier one fails; the script then fails at the end, naming the
# parts that failed. Warnings are errors in these builds.
# ZE_DERO_JOBS sets how many compilers and tests run at once (the number of cores by default).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${ZE_DERO_JOBS:-$(nproc)}

# Each test that did not run, with its reason, from the JUnit file that ctest wrote.
list_skipped() {
  [ -f "$1" ] && awk -f scripts/skipped-tests.awk "$1"
}

# set -e does not stop a function run on the left of ||, as run_part runs it: the steps are
# chained with && so that the first failing one ends the suite with its status. The tests are
# turned on whatever the directory was configured with before (the README's own build turns them
# off), and everything is rebuilt that changed; a suite that finds no test fails.
run_suite() {
  local dir=$1 status=0
  shift
  rm -f "$dir/ctest-results.xml"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZE_DERO_WERROR=ON -DZE_DERO_TESTS=ON \
    "$@" >/dev/null &&
    cmake --build "$dir" -j "$jobs" &&
    ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$jobs" \
      --output-junit "$PWD/$dir/ctest-results.xml" || status=$?
  list_skipped "$dir/ctest-results.xml" || true
  return "$status"
}

failed=()
skipped=()
parts_log=$(mktemp)
trap 'rm -f "$parts_log"' EXIT
# run_part NAME COMMAND...: runs one part; a failure is noted, not fatal. A part that could not
# run at all exits with 3 and says why on a line starting "skipped: " (or "NAME: skipped: "): it
# is reported as skipped, with that reason, never as passed; a 3 without a reason is a failure.
run_part() {
  local name=$1 start=$SECONDS status=0 why
  shift
  echo "== $name"
  if "$@" | tee "$parts_log"; then status=0; else status=${PIPESTATUS[0]}; fi
  why=$(sed -n 's/^\([a-z]*: \)\{0,1\}skipped: //p' "$parts_log" | tail -1)
  if [ "$status" -eq 3 ] && [ -n "$why" ]; then
    skipped+=("$name: $why")
    echo "== $name: skipped: $why"
  elif [ "$status" -ne 0 ]; then
    failed+=("$name")
    echo "== $name: FAILED (status $status) after $((SECONDS - start))s"
  else
    echo "== $name: passed in $((SECONDS - start))s"
  fi
}

run_part "tests" run_suite build
run_part "tests under AddressSanitizer and UndefinedBehaviorSanitizer" \
  run_suite build-sanitize -DZE_DERO_SANITIZE=ON
if [ -x scripts/fuzz.sh ]; then
  run_part "fuzzing" scripts/fuzz.sh
fi
# The media a database lives on, through their real drivers (each skipped, with the reason,
# where it cannot be had).
if [ -x scripts/media.sh ]; then
  run_part "media: ext2, exFAT, NTFS, bindfs, sshfs, overlayfs, vfat" scripts/media.sh
fi
# Skipped, with the reason, when the cross compiler or wine is missing.
if [ -x scripts/windows.sh ]; then
  run_part "the Windows programs, cross-compiled and run under wine" scripts/windows.sh
fi

if [ ${#skipped[@]} -gt 0 ]; then
  echo "parts skipped, and why:"
  printf '  %s\n' "${skipped[@]}"
fi
if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED:"
  printf '  %s\n' "${failed[@]}"
  exit 1
fi
if [ ${#skipped[@]} -gt 0 ]; then
  echo "all parts that ran passed; ${#skipped[@]} skipped"
else
  echo "all parts passed"
fi
