#!/usr/bin/env bash
# The Windows programs, cross-compiled with mingw-w64 and run under wine:
#   1. builds them and their tests in build-windows/ (warnings are errors), and the Linux
#      programs in build/;
#   2. runs the Windows suite with ctest, every test under wine;
#   3. sorts the same databases with the Linux ze-dero and with ze-dero.exe and compares every
#      file they leave, the exit status, the output and ze-dero-list's listings before and after,
#      byte for byte;
#   4. makes the zip with cpack, unpacks it into an empty folder and sorts a database with the
#      ze-dero.exe from there, alone;
#   5. in tmux, which wine takes for a console: the two lines centred on windows of three sizes,
#      the screen cleared at the end, Ctrl+C before the commit and during the replacement.
# Each part says how long it took. Exit status 0: all passed; 1: something failed; 3: nothing
# run, when the cross compiler, wine or GoogleTest's sources are missing ("windows: skipped:
# REASON" last).
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$(pwd)
jobs=${ZE_DERO_JOBS:-$(nproc)}

skip() {
  echo "windows: skipped: $*"
  exit 3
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
# Wine turns the programs' UTF-16 names into the Linux file names through the locale: without a
# UTF-8 one (LANG unset after `su -`, a bare container) a folder named in any characters cannot
# be made. C.UTF-8 is in every Debian.
export LC_ALL=C.UTF-8
unset LANGUAGE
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

# The tests are turned on in both directories whatever they were configured with before, as
# scripts/test.sh does: a build-windows/ made without them would leave no suite to run.
build() {
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZE_DERO_WERROR=ON -DZE_DERO_TESTS=ON \
    >/dev/null &&
    cmake --build build -j "$jobs" --target ze-dero ze-dero-list make-sample-database >/dev/null &&
    cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZE_DERO_WERROR=ON -DZE_DERO_TESTS=ON >/dev/null &&
    cmake --build build-windows -j "$jobs" >/dev/null &&
    start_wine
}

# The prefix's server is made to stay, and wine's own services (which the first program started
# in a prefix starts, and which stay as long as the server) are started here, with their output
# on /dev/null: started by a test, they would hold its output open and ctest would wait for them.
start_wine() {
  # A new prefix is made first (about 10 s), by a server of its own.
  if [ ! -d "$WINEPREFIX" ]; then wineboot --init >/dev/null 2>&1 || return 1; fi
  wineserver -k 2>/dev/null || true
  wineserver -p &&
    wineboot --init >/dev/null 2>&1
}

# At most four tests at once: all of wine's processes go through the one server, and with many
# more at once, wine's start of a program now and then times out (CreateProcess fails with
# ERROR_INTERNAL_ERROR), which would fail a test for wine's sake.
# A suite that finds no test fails; the tests skipped are listed with their reasons.
suite() {
  local status=0
  rm -f build-windows/ctest-results.xml
  ctest --test-dir build-windows --output-on-failure --no-tests=error -j "$((jobs < 4 ? jobs : 4))" \
    --output-junit "$windows/ctest-results.xml" || status=$?
  [ ! -f build-windows/ctest-results.xml ] || awk -f scripts/skipped-tests.awk build-windows/ctest-results.xml
  return "$status"
}

linux=$source_dir/build
windows=$source_dir/build-windows

# compare NAME [--owner USER] MAKE-SAMPLE-ARGUMENTS...: one database sorted both ways, in
# folders USER owns when given.
compare_one() {
  local name=$1 owner=
  shift
  if [ "$1" = --owner ]; then owner=$2; shift 2; fi
  local base=$scratch/$name
  mkdir -p "$base/linux" "$base/windows"
  "$linux/make-sample-database" "$base/linux" "$@" >/dev/null
  cp -a "$base/linux/." "$base/windows/"
  [ -z "$owner" ] || chown -R "$owner" "$base/linux" "$base/windows"
  local ok=0
  # The listings first, of the database as it is: the same words on both systems, but for the
  # copy command each system's copies use (cp, or cmd.exe).
  (cd "$base/linux" && "$linux/ze-dero-list") 2>&1 | grep -v '^The copies use ' >"$base/list-before.linux" || true
  (cd "$base/windows" && "$wine" "$windows/ze-dero-list.exe") 2>&1 | grep -v '^The copies use ' >"$base/list-before.windows" || true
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
  (cd "$base/linux" && "$linux/ze-dero-list") 2>&1 | grep -v '^The copies use ' >"$base/list-after.linux" || true
  (cd "$base/windows" && "$wine" "$windows/ze-dero-list.exe") 2>&1 | grep -v '^The copies use ' >"$base/list-after.windows" || true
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
  # Root in another user's folder, which Unix lets root write, though wine shows the folder's
  # rights as its owner's and everyone's.
  if [ "$(id -u)" -eq 0 ] && id nobody >/dev/null 2>&1; then
    compare_one owned-by-nobody --owner nobody --reviews 50 --order random --deleted-every 3 || status=1
  else
    echo "owned-by-nobody: skipped, as only root may give a folder to another user"
  fi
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

# The console, in a tmux window that wine takes for one: ze-dero-killable (tests/windows) held at a
# call, its screen captured, Ctrl+C typed.
killable=$windows/tests/windows/ze-dero-killable.exe
console_run() {  # SESSION COLUMNS ROWS DIRECTORY HOLD_AT MARKS
  local session=$1 columns=$2 rows=$3 directory=$4 hold_at=$5 marks=$6
  # In bash, not the user's login shell: Ctrl+C ends a waiting dash (/bin/sh, an ordinary user's
  # shell on Debian) too, and with it the status, while bash goes on once the run has ended.
  tmux new-session -d -s "$session" -x "$columns" -y "$rows" bash -c \
    "cd '$directory' && ZE_DERO_HOLD_AT=$hold_at ZE_DERO_HELD='$(winepath -w "$marks/held")' \
     ZE_DERO_RELEASE='$(winepath -w "$marks/release")' '$wine' '$killable' 2>'$marks/errors'; \
     echo \$? >'$marks/status'; sleep 60"
  local i
  for i in $(seq 1 300); do [ -f "$marks/held" ] && return 0; sleep 0.1; done
  echo "$session: the run was never held"
  return 1
}
console_end() {  # SESSION MARKS: lets the run go and waits for it
  local session=$1 marks=$2 i
  touch "$marks/release"
  for i in $(seq 1 300); do [ -f "$marks/status" ] && break; sleep 0.1; done
}
# The text on ROW of the pane, and the column it starts at.
row_of() { tmux capture-pane -t "$1" -p | sed -n "$2p"; }
expect_line() {  # SESSION ROW COLUMN TEXT
  local line
  line=$(row_of "$1" "$2")
  [ "$line" = "$(printf '%*s' $(($3 - 1)) '')$4" ] && return 0
  echo "$1: row $2 is '$line', not '$4' from column $3"
  return 1
}

console() {
  command -v tmux >/dev/null || { echo "no tmux; skipped"; return 0; }
  local status=0 base=$scratch/console count
  mkdir -p "$base/count"
  "$linux/make-sample-database" "$base/database" --reviews 30 >/dev/null
  cp -r "$base/database" "$base/clean" && (cd "$base/clean" && "$linux/ze-dero" >/dev/null)
  cp -r "$base/database" "$base/counted"
  (cd "$base/counted" && ZE_DERO_COUNT_CALLS="$(winepath -w "$base/count/calls")" "$wine" "$killable" >/dev/null)
  count=$(tr -d '\r\n' <"$base/count/calls")
  local size
  for size in 80x25 100x30 132x43; do
    local columns=${size%x*} rows=${size#*x} marks=$base/marks-$size work=$base/run-$size
    mkdir -p "$marks" && cp -r "$base/database" "$work"
    console_run "ze-dero-$size" "$columns" "$rows" "$work" 10 "$marks" || { status=1; continue; }
    local top=$((rows / 2 - 4))
    expect_line "ze-dero-$size" "$top" $(((columns - 24) / 2 + 1)) "Brastovelin Sort Program" || status=1
    expect_line "ze-dero-$size" $((top + 2)) $(((columns - 26) / 2 + 1)) "Sorting files, please wait" || status=1
    console_end "ze-dero-$size" "$marks"
    [ "$(tmux capture-pane -t "ze-dero-$size" -p | grep -c .)" -eq 0 ] || { echo "$size: the screen is not cleared at the end"; status=1; }
    [ "$(cat "$marks/status")" = 0 ] || { echo "$size: exit status $(cat "$marks/status")"; status=1; }
    diff -r "$work" "$base/clean" >/dev/null || { echo "$size: the run sorted differently"; status=1; }
    tmux kill-session -t "ze-dero-$size"
  done
  # Ctrl+C before the commit ends the run at once; during the replacement it waits for its end.
  local when hold expected
  for when in before during; do
    local marks=$base/marks-$when work=$base/run-$when
    mkdir -p "$marks" && cp -r "$base/database" "$work"
    if [ "$when" = before ]; then hold=10; else hold=$((count - 20)); fi
    console_run "ze-dero-$when" 80 25 "$work" "$hold" "$marks" || { status=1; continue; }
    if [ "$when" = during ] && [ ! -f "$work/ZE-DERO.JNL" ]; then echo "held at $hold: not in the replacement"; status=1; fi
    tmux send-keys -t "ze-dero-$when" C-c
    sleep 0.5
    console_end "ze-dero-$when" "$marks"
    tmux kill-session -t "ze-dero-$when"
    [ "$(cat "$marks/status")" = 1 ] || { echo "Ctrl+C $when: exit status $(cat "$marks/status")"; status=1; }
    if [ "$when" = before ]; then
      expected="interrupted by Ctrl+C (see ZE-DERO.ERR)"
      rm -f "$work/ZE-DERO.ERR"
      diff -r "$work" "$base/database" >/dev/null || { echo "Ctrl+C before the commit: the database changed"; status=1; }
    else
      expected="interrupted by Ctrl+C, once the replacement was complete (see ZE-DERO.ERR)"
      rm -f "$work/ZE-DERO.ERR"
      diff -r "$work" "$base/clean" >/dev/null || { echo "Ctrl+C during the replacement: not the clean result"; status=1; }
    fi
    grep -q "^ze-dero: error 91 at step [0-9]*: $expected\$" "$marks/errors" ||
      { echo "Ctrl+C $when: $(cat "$marks/errors")"; status=1; }
  done
  [ "$status" -eq 0 ] && echo "centred on 80x25, 100x30 and 132x43, cleared at the end; Ctrl+C before and during the replacement"
  return "$status"
}

start=$SECONDS
part "build" build
if [ ${#failed[@]} -eq 0 ]; then
  part "the Windows suite under wine" suite
  part "the same databases sorted on Linux and under wine" compare
  part "the zip, unpacked alone" package
  part "the console and Ctrl+C, in tmux" console
fi
echo "-- windows: $((SECONDS - start))s in all"
if [ ${#failed[@]} -gt 0 ]; then
  echo "windows: FAILED:"
  printf '  %s\n' "${failed[@]}"
  exit 1
fi
echo "windows: all parts passed"
