#!/usr/bin/env bash
# How scripts/test.sh reports its parts, run on a stand-in tree: a CMake project of a test or two
# (or none) in place of ze-dero's, and stand-in fuzz, media and Windows scripts that pass, fail,
# or could not run, with a reason or without one. A part that could not run is skipped with its
# reason and never passed; a suite that finds no test fails; a 3 without a reason is a failure.
# Usage: test_script_parts.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# stand_in_tree DIR WITH_TESTS FUZZ MEDIA WINDOWS: each of the last three is the body of that
# part's stand-in script.
stand_in_tree() {
  local dir=$1 with_tests=$2
  mkdir -p "$dir/scripts"
  cp "$source_dir/scripts/test.sh" "$source_dir/scripts/skipped-tests.awk" "$dir/scripts/"
  cat >"$dir/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.16)
project(stand_in NONE)
enable_testing()
if(EXISTS ${CMAKE_SOURCE_DIR}/with-tests)
  add_test(NAME passes COMMAND true)
  add_test(NAME cannot_run_here COMMAND sh -c "echo 'SKIP: needs a thing this machine lacks'; exit 77")
  set_tests_properties(cannot_run_here PROPERTIES SKIP_RETURN_CODE 77)
endif()
EOF
  if [ "$with_tests" = yes ]; then touch "$dir/with-tests"; fi
  local name body
  for name in fuzz media windows; do
    case $name in
      fuzz) body=$3 ;;
      media) body=$4 ;;
      windows) body=$5 ;;
    esac
    printf '#!/bin/sh\n%s\n' "$body" >"$dir/scripts/$name.sh"
    chmod +x "$dir/scripts/$name.sh"
  done
}

# expect SCENARIO STATUS PATTERN...: the script's exit status was STATUS and its output has a line
# matching each extended regular expression; "!PATTERN": no line does.
expect() {
  local scenario=$1 wanted=$2 pattern
  shift 2
  if [ "$status" -ne "$wanted" ]; then
    echo "FAIL $scenario: exit status $status, expected $wanted"
    failures=$((failures + 1))
  fi
  for pattern in "$@"; do
    if [ "${pattern:0:1}" = "!" ]; then
      if grep -Eq -- "${pattern:1}" "$output"; then
        echo "FAIL $scenario: a line matches ${pattern:1}"
        failures=$((failures + 1))
      fi
    elif ! grep -Eq -- "$pattern" "$output"; then
      echo "FAIL $scenario: no line matches $pattern"
      failures=$((failures + 1))
    fi
  done
}

# run_scenario NAME: runs the stand-in tree's test.sh; its output into $output, its status into
# $status.
run_scenario() {
  output="$work/$1.out"
  status=0
  (cd "$work/$1" && ZE_DERO_JOBS=2 bash scripts/test.sh) >"$output" 2>&1 || status=$?
}

# No test in either suite; fuzzing could not run and says why; the media could not run and say
# nothing; the Windows part fails.
stand_in_tree "$work/none" no \
  'echo "fuzz: skipped: the compiler it needs is missing"; exit 3' 'exit 3' 'exit 5'
run_scenario none
expect "no tests" 1 \
  '^== tests: FAILED' \
  '^== tests under [^:]*: FAILED' \
  '^== fuzzing: skipped: the compiler it needs is missing$' \
  '^== media[^=]*: FAILED \(status 3\)' \
  '^== the Windows programs[^=]*: FAILED \(status 5\)' \
  '^FAILED:$' \
  '!passed' \
  '!^all parts'

# Tests that pass and one that skips; parts that could not run, with their reasons (the last
# such line is the part's own); and one that passes.
stand_in_tree "$work/some" yes \
  'echo "fuzz: skipped: the compiler it needs is missing"; exit 3' \
  'echo "skipped: one of its steps"; echo "media: skipped: no medium could be had"; exit 3' \
  'exit 0'
run_scenario some
expect "some skipped" 0 \
  '^== tests: passed in [0-9]+s$' \
  '^== tests under [^:]*: passed in [0-9]+s$' \
  '^  cannot_run_here: needs a thing this machine lacks$' \
  '^== fuzzing: skipped: the compiler it needs is missing$' \
  '^== media[^=]*: skipped: no medium could be had$' \
  '^== the Windows programs[^=]*: passed in [0-9]+s$' \
  '^parts skipped, and why:$' \
  '^  media[^=]*: no medium could be had$' \
  '^all parts that ran passed; 2 skipped$' \
  '!FAILED' \
  '!^all parts passed$'

# Every part runs and passes.
stand_in_tree "$work/all" yes 'exit 0' 'exit 0' 'exit 0'
run_scenario all
expect "all passed" 0 \
  '^all parts passed$' \
  '!skipped: ' \
  '!FAILED'

if [ "$failures" -gt 0 ]; then
  for scenario in none some all; do
    echo "---- output of the scenario '$scenario':"
    cat "$work/$scenario.out"
  done
  exit 1
fi
echo "test.sh reported every part as it should in 3 scenarios"
