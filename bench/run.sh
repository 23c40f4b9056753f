#!/usr/bin/env bash
# Times ze-dero against plain copying of the same files, and checks that it stays close to it.
#
#   bench/run.sh [--rounds N] [--no-sort-benchmark]
#
# Builds a Release binary in build-bench/, makes up its databases with make-sample-database, and
# runs every case on a fresh copy N times (default 15). Interleaved with each run, on the same
# disk, comes the baseline: for each of the three files
#   cp X.BVX X.TMP && cp X.TMP X.BVX && sync X.BVX && rm X.TMP
# It prints median times, the ratio to the baseline, peak resident memory and the growth along a
# ladder of sizes, then PASS or FAIL for each target; the exit status is 1 if any target fails.
# Last, when Google Benchmark was found, it runs the benchmark of the title sort alone.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

rounds=15
sort_benchmark=1
while [ $# -gt 0 ]; do
  case $1 in
    --rounds) rounds=$2; shift 2 ;;
    --no-sort-benchmark) sort_benchmark=0; shift ;;
    *) echo "usage: bench/run.sh [--rounds N] [--no-sort-benchmark]" >&2; exit 2 ;;
  esac
done
if [ ! -x /usr/bin/time ]; then
  echo "bench/run.sh needs GNU time (/usr/bin/time): apt-get install time" >&2
  exit 2
fi

echo "== building (Release, build-bench)"
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DZE_DERO_TESTS=OFF -DZE_DERO_WERROR=ON \
  >/dev/null
# Only what the benchmark runs: the rest of the tree is no business of it.
targets=(ze-dero make-sample-database)
if [[ $(cmake --build build-bench --target help) == *title-sort-benchmark* ]]; then
  targets+=(title-sort-benchmark)
fi
cmake --build build-bench -j "$(nproc)" --target "${targets[@]}" >/dev/null
binary=$root/build-bench/ze-dero
maker=$root/build-bench/make-sample-database

# One scratch directory for the program and the baseline alike, so that both see the same disk.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/ze-dero-bench.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# name|make-sample-database options
cases=(
  "worst|--reviews 5000 --order reverse --deleted-every 10"
  "in-order|--reviews 5000 --order sorted --deleted-every 0"
  "ladder-500|--reviews 500 --order reverse --deleted-every 10"
  "ladder-1000|--reviews 1000 --order reverse --deleted-every 10"
  "ladder-2000|--reviews 2000 --order reverse --deleted-every 10"
  "ladder-5000|--reviews 5000 --order reverse --deleted-every 10"
)
echo "== making databases in $scratch"
for entry in "${cases[@]}"; do
  name=${entry%%|*}
  mkdir "$scratch/$name"
  # shellcheck disable=SC2086  # the options are meant to split
  "$maker" "$scratch/$name" ${entry#*|}
done

# A fresh copy of a database in $scratch/run, written out to disk so that no run pays for it.
fresh_copy() {
  rm -rf "$scratch/run"
  cp -r "$scratch/$1" "$scratch/run"
  sync -f "$scratch/run"
}

# The peak resident memory that time reports misses memory given back before the end (the sort
# table is, before the rewrite), so the memory runs ask the C library to keep all it frees.
keep_heap=glibc.malloc.mmap_threshold=33554432:glibc.malloc.trim_threshold=4294967295

# time_one KIND CASE: appends "KIND CASE microseconds peak-KiB" to $scratch/samples.
# KIND: program, baseline, or memory (the program with the heap kept; its time is not used).
time_one() {
  local kind=$1 name=$2 start end
  fresh_copy "$name"
  cd "$scratch/run"
  # Microseconds, read without starting a process.
  start=${EPOCHREALTIME/[.,]/}
  if [ "$kind" = program ]; then
    /usr/bin/time -f %M -o "$scratch/rss" "$binary" >/dev/null
  elif [ "$kind" = memory ]; then
    GLIBC_TUNABLES=$keep_heap /usr/bin/time -f %M -o "$scratch/rss" "$binary" >/dev/null
  else
    /usr/bin/time -f %M -o "$scratch/rss" sh -c \
      'for X in REVIEW INDEX TITLE; do cp $X.BVX $X.TMP && cp $X.TMP $X.BVX && sync $X.BVX && rm $X.TMP; done'
  fi
  end=${EPOCHREALTIME/[.,]/}
  cd "$root"
  if [ "$kind" != baseline ] && [ -e "$scratch/run/ZE-DERO.ERR" ]; then
    echo "ze-dero logged a failure on $name:" >&2
    cat "$scratch/run/ZE-DERO.ERR" >&2
    exit 1
  fi
  echo "$kind $name $((10#$end - 10#$start)) $(tail -n 1 "$scratch/rss")" >>"$scratch/samples"
}

# A short warm-up so that the first round does not pay for cold caches.
for kind in program baseline; do time_one "$kind" worst; done
: >"$scratch/samples"

echo "== timing: $rounds rounds, each case on a fresh copy, interleaved with the baseline"
for ((round = 1; round <= rounds; ++round)); do
  for entry in "${cases[@]}"; do
    name=${entry%%|*}
    # Alternate which goes first, so neither always follows the other's disk writes.
    if ((round % 2)); then
      time_one program "$name"; time_one baseline "$name"
    else
      time_one baseline "$name"; time_one program "$name"
    fi
  done
done

for entry in "${cases[@]}"; do
  for ((run = 1; run <= 5; ++run)); do time_one memory "${entry%%|*}"; done
done

# Sanity: the worst case really was rewritten (every tenth review dropped).
expected=$((4500 * 64))
fresh_copy worst
(cd "$scratch/run" && "$binary" >/dev/null)
actual=$(stat -c %s "$scratch/run/TITLE.BVX")
if [ "$actual" -ne "$expected" ]; then
  echo "worst case: TITLE.BVX has $actual bytes after the run, expected $expected" >&2
  exit 1
fi

awk -v rounds="$rounds" '
  function median(list,   n, a, i, j, t) {
    n = split(list, a, " ")
    for (i = 2; i <= n; ++i) { t = a[i]; for (j = i - 1; j >= 1 && a[j] + 0 > t + 0; --j) a[j + 1] = a[j]; a[j + 1] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  {
    times[$1, $2] = times[$1, $2] " " $3
    peaks[$1, $2] = peaks[$1, $2] " " $4
    if (!($2 in seen)) { seen[$2] = 1; order[++count] = $2 }
  }
  END {
    for (i = 1; i <= count; ++i) {
      c = order[i]
      p[c] = median(times["program", c]) / 1000
      b[c] = median(times["baseline", c]) / 1000
      rss["memory", c] = median(peaks["memory", c])
      rss["baseline", c] = median(peaks["baseline", c])
    }
    printf "\n%-12s %12s %12s %8s %14s %14s\n", "case", "ze-dero ms", "baseline ms", "ratio",
           "ze-dero KiB", "baseline KiB"
    for (i = 1; i <= count; ++i) {
      c = order[i]
      printf "%-12s %12.2f %12.2f %8.2f %14d %14d\n", c, p[c], b[c], p[c] / b[c],
             rss["memory", c], rss["baseline", c]
    }
    printf "(time: median of %d runs each; KiB: median peak resident memory, for ze-dero of\n", rounds
    printf " 5 more runs with the C library keeping all memory it frees)\n"
    printf "\nladder (reverse order), relative to 500 reviews:\n"
    printf "%-12s %12s %12s %16s\n", "reviews", "time x", "baseline x", "memory +KiB"
    split("500 1000 2000 5000", sizes, " ")
    for (i = 1; i <= 4; ++i) {
      c = "ladder-" sizes[i]
      printf "%-12s %12.2f %12.2f %16d\n", sizes[i], p[c] / p["ladder-500"],
             b[c] / b["ladder-500"], rss["memory", c] - rss["memory", "ladder-500"]
    }
    failed = 0
    printf "\ntargets:\n"
    ok = p["worst"] <= 1.5 * b["worst"]; failed += !ok
    printf "%s  worst case %.2f ms <= 1.5 x baseline %.2f ms = %.2f ms\n", ok ? "PASS" : "FAIL",
           p["worst"], b["worst"], 1.5 * b["worst"]
    ok = p["in-order"] <= 0.25 * p["worst"]; failed += !ok
    printf "%s  in order %.2f ms <= 0.25 x worst case = %.2f ms\n", ok ? "PASS" : "FAIL",
           p["in-order"], 0.25 * p["worst"]
    ok = p["ladder-5000"] <= 15 * p["ladder-500"]; failed += !ok
    printf "%s  5000 reviews %.2f ms <= 15 x 500 reviews = %.2f ms\n", ok ? "PASS" : "FAIL",
           p["ladder-5000"], 15 * p["ladder-500"]
    growth = rss["memory", "ladder-5000"] - rss["memory", "ladder-500"]
    ok = growth < 1024; failed += !ok
    printf "%s  peak memory at 5000 - at 500 = %d KiB < 1024 KiB\n", ok ? "PASS" : "FAIL", growth
    exit failed ? 1 : 0
  }
' "$scratch/samples" || status=$?
status=${status:-0}

if [ "$sort_benchmark" = 1 ] && [ -x build-bench/bench/title-sort-benchmark ]; then
  echo
  echo "== the title sort alone (5000 keys)"
  build-bench/bench/title-sort-benchmark
fi
exit "$status"
