#!/usr/bin/env bash
# The Windows programs, cross-compiled with mingw-w64 and run under wine:
#   1. builds them and their tests in build-windows/ (warnings are errors), and the Linux
#      programs in build/;
#   2. runs the Windows suite with ctest, every test under wine;
#   3. sorts the same databases with the Linux ze-dero and with ze-dero.exe and compares every
#      file they leave, the exit status, the output and ze-dero-list's listings before and after,
#      byte for byte;
#   4. makes the zip with cpack, unpacks it into an empty folder and sorts a database with the
#      ze-dero.exe from there, alone.
# Each part says how long it took. Exit status 0: all passed, or skipped with the reason when the
# cross compiler, wine or GoogleTest's sources are missing; 1: something failed.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$(pwd)
jobs=${ZE_DERO_JOBS:-$(nproc)}

skip() {
  echo "windows: $*; skipped"
  exit 0
}
command -v x86_64-w64-mingw32-g++-posix >/dev/null || command -v x86_64-w64-mingw32-g++ >/dev/null ||
  skip "no mingw-w64 cross compiler (apt-get install g++-mingw-w64-x86-64-posix)"
wine=$(command -v wine64 || command -v wine || true)
[ -n "$wine" ] || skip "no wine (apt-get install wine wine64)"
[ -f /usr/src/googletest/CMakeLists.txt ] || skip "no GoogleTest sources in /usr/src/googletest (libgtest-dev)"

# A wine prefix of our own, kept between runs (its first start takes about 10 s), and one wine
# server for the whole script, so that each program starts in a fraction of a second.
export WINEPREFIX=$source_dir/build-windows/wine-prefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no offer to install Mono or Gecko into the prefix
mkdir -p build-windows
scratch=$(mktemp -d "${TMPDIR:-/tmp}/ze-dero-windows-XXXXXX")
cleanup() {
  wineserver -k 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

failed=()
# part NAME COMMAND...: runs one part and says how long it took; a failure is noted, not fatal.
part() {
  local name=$1 start=$SECONDS status=0
  shift
  echo "-- windows: $name"
  "$@" || status=$?
  if [ "$status" -ne 0 ]; then
    failed+=("$name")
    echo "-- windows: $name: FAILED (status $status) after $((SECONDS - start))s"
  else
    echo "-- windows: $name: passed in $((SECONDS - start))s"
  fi
}

build() {
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZE_DERO_WERROR=ON >/dev/null &&
    cmake --build build -j "$jobs" --target ze-dero ze-dero-list make-sample-database >/dev/null &&
    cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZE_DERO_WERROR=ON >/dev/null &&
    cmake --build build-windows -j "$jobs" >/dev/null &&
    start_wine
}

# The prefix's server is made to stay, and wine's own services (which the first program started
# in a prefix starts, and which stay as long as the server) are started here, with their output
# on /dev/null: started by a test, they would hold its output open and ctest would wait for them.
start_wine() {
  wineserver -k 2>/dev/null || true
  wineserver -p &&
    wineboot --init >/dev/null 2>&1
}

# At most four tests at once: all of wine's processes go through the one server, and with many
# more at once, wine's start of a program now and then times out (CreateProcess fails with
# ERROR_INTERNAL_ERROR), which would fail a test for wine's sake.
suite() {
  ctest --test-dir build-windows --output-on-failure -j "$((jobs < 4 ? jobs : 4))"
}

linux=$source_dir/build
windows=$source_dir/build-windows

# compare NAME MAKE-SAMPLE-ARGUMENTS...: one database sorted both ways.
compare_one() {
  local name=$1
  shift
  local base=$scratch/$name
  mkdir -p "$base/linux" "$base/windows"
  "$linux/make-sample-database" "$base/linux" "$@" >/dev/null
  cp -a "$base/linux/." "$base/windows/"
  local ok=0
  # The listings first, of the database as it is: the same words on both systems.
  (cd "$base/linux" && "$linux/ze-dero-list") >"$base/list-before.linux" 2>&1 || true
  (cd "$base/windows" && "$wine" "$windows/ze-dero-list.exe") >"$base/list-before.windows" 2>&1 || true
  cmp -s "$base/list-before.linux" "$base/list-before.windows" ||
    { echo "$name: ze-dero-list differs before the run"; diff "$base/list-before.linux" "$base/list-before.windows" | head; ok=1; }
  local linux_status=0 windows_status=0
  (cd "$base/linux" && "$linux/ze-dero") >"$base/out.linux" 2>"$base/err.linux" || linux_status=$?
  (cd "$base/windows" && "$wine" "$windows/ze-dero.exe") >"$base/out.windows" 2>"$base/err.windows" ||
    windows_status=$?
  [ "$linux_status" -eq "$windows_status" ] ||
    { echo "$name: exit status $linux_status on Linux, $windows_status on Windows"; ok=1; }
  cmp -s "$base/out.linux" "$base/out.windows" || { echo "$name: the output differs"; ok=1; }
  cmp -s "$base/err.linux" "$base/err.windows" || { echo "$name: the error output differs"; ok=1; }
  diff -r "$base/linux" "$base/windows" >/dev/null ||
    { echo "$name: the files differ:"; diff -rq "$base/linux" "$base/windows" | head; ok=1; }
  (cd "$base/linux" && "$linux/ze-dero-list") >"$base/list-after.linux" 2>&1 || true
  (cd "$base/windows" && "$wine" "$windows/ze-dero-list.exe") >"$base/list-after.windows" 2>&1 || true
  cmp -s "$base/list-after.linux" "$base/list-after.windows" ||
    { echo "$name: ze-dero-list differs after the run"; diff "$base/list-after.linux" "$base/list-after.windows" | head; ok=1; }
  [ "$ok" -eq 0 ] && echo "$name: identical ($(cat "$base/linux"/*.BVX 2>/dev/null | wc -c) bytes of data)"
  return "$ok"
}

compare() {
  local status=0
  compare_one random-200 --reviews 200 --order random --deleted-every 4 || status=1
  compare_one random-5000 --reviews 5000 --order random --deleted-every 3 || status=1
  compare_one reverse-all-deleted --reviews 37 --order reverse --deleted-every 1 || status=1
  compare_one random-no-latest --reviews 300 --order random --deleted-every 0 --no-latest || status=1
  compare_one sorted-2000 --reviews 2000 --order sorted --deleted-every 5 || status=1
  compare_one one-review --reviews 1 || status=1
  compare_one none --reviews 0 || status=1
  local seed
  for seed in 3 17 29 101 997; do
    compare_one "random-$seed" --reviews "$seed" --order random --deleted-every $((seed % 7)) || status=1
  done
  return "$status"
}

package() {
  local version zip unpacked database
  version=$(sed -n 's/^project(ze-dero VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
  zip=$windows/ze-dero-$version-win64.zip
  rm -f "$zip"
  (cd build-windows && cpack -G ZIP >/dev/null) || { echo "cpack failed"; return 1; }
  [ -f "$zip" ] || { echo "no $zip"; return 1; }
  local listed expected
  listed=$(unzip -Z1 "$zip" | sort | tr '\n' ' ')
  expected="LICENSE.txt README.md ze-dero-list.exe ze-dero.exe "
  [ "$listed" = "$expected" ] || { echo "the zip holds: $listed; expected: $expected"; return 1; }
  unpacked=$scratch/unpacked
  database=$scratch/unpacked-database
  mkdir -p "$unpacked" "$database"
  unzip -q "$zip" -d "$unpacked"
  "$linux/make-sample-database" "$database" --reviews 120 --order random --deleted-every 4 >/dev/null
  cp -r "$database" "$database.linux"
  (cd "$database.linux" && "$linux/ze-dero" >/dev/null)
  # Only what the zip holds: no DLL, no path into the build.
  (cd "$database" && "$wine" "$unpacked/ze-dero.exe" >/dev/null) || { echo "ze-dero.exe from the zip failed"; return 1; }
  diff -r "$database" "$database.linux" >/dev/null || { echo "the zip's ze-dero.exe sorted differently"; return 1; }
  (cd "$database" && "$wine" "$unpacked/ze-dero-list.exe" >/dev/null) || { echo "ze-dero-list.exe from the zip failed"; return 1; }
  if command -v x86_64-w64-mingw32-objdump >/dev/null; then
    local imports
    imports=$(x86_64-w64-mingw32-objdump -p "$unpacked/ze-dero.exe" | sed -n 's/^\tDLL Name: //p' | sort | tr '\n' ' ')
    echo "ze-dero.exe needs only: $imports"
    case "$imports" in
      *libstdc++*|*libgcc*|*libwinpthread*) echo "not linked statically"; return 1 ;;
    esac
  fi
  echo "$(basename "$zip"): $listed"
}

start=$SECONDS
part "build" build
if [ ${#failed[@]} -eq 0 ]; then
  part "the Windows suite under wine" suite
  part "the same databases sorted on Linux and under wine" compare
  part "the zip, unpacked alone" package
fi
echo "-- windows: $((SECONDS - start))s in all"
if [ ${#failed[@]} -gt 0 ]; then
  echo "windows: FAILED:"
  printf '  %s\n' "${failed[@]}"
  exit 1
fi
echo "windows: all parts passed"
