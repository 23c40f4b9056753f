#!/usr/bin/env bash
# Times ze-dero against the yardstick and against plain copying of the same files, on a disk and
# on a tmpfs, and checks that it stays close to them.
#
#   bench/run.sh [--rounds N] [--quick] [--no-sort-benchmark] [--cores LIST]
#
# Builds Release binaries in build-bench/, makes up its databases with make-sample-database, and
# runs every case N times (default 15; --quick: 5 rounds, fewer memory runs, no sort benchmark).
# --cores LIST (as taskset takes it, "0-2"): every timed program runs on those cores only, so that
# builds and tests elsewhere on the machine disturb the timings less; the build uses every core.
# Each round runs, for each medium and each case, four programs in turn on fresh copies:
#   ze-dero;
#   the yardstick (bench/yardstick.cpp): the same result and the same guarantees with nothing
#     else, so the least that the job costs;
#   the floor: the yardstick with its three copies started at once (--copies-at-once), as ze-dero
#     makes them: the least that the job costs, and the target of reverse, random and 40 reviews;
#   plain copying: for each of the three files
#     cp X.BVX X.TMP && cp X.TMP X.BVX && sync X.BVX && rm X.TMP
# which goes first turns with the round. The disk is a directory in $TMPDIR (else /tmp) or, when
# that is a tmpfs, in build-bench/; the tmpfs is /dev/shm, else one mounted for the run when root,
# else that medium is skipped with a note.
# The cases: 5000 reviews in reverse and in random order (the worst cases), 5000 in order, and a
# ladder of 40 to 2000 reviews in reverse order.
# It prints median times, the medians of the per-round ratios ze-dero/yardstick, ze-dero/copy and
# ze-dero/floor with the quartiles of the first and the last, the ratio along the ladder, in order against the worst case, and the peak resident memory, then
# PASS or FAIL for each target; the exit status is 1 if any target fails. Last, when Google Benchmark was found, it
# runs the benchmark of the title sort alone.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

usage() {
  echo "usage: bench/run.sh [--rounds N] [--quick] [--no-sort-benchmark] [--cores LIST]" >&2
  exit 2
}
rounds=15
memory_runs=5
sort_benchmark=1
cores=
while [ $# -gt 0 ]; do
  case $1 in
    --rounds) [ $# -ge 2 ] || usage; rounds=$2; shift 2 ;;
    --quick) rounds=5; memory_runs=3; sort_benchmark=0; shift ;;
    --no-sort-benchmark) sort_benchmark=0; shift ;;
    --cores) [ $# -ge 2 ] || usage; cores=$2; shift 2 ;;
    *) usage ;;
  esac
done
[[ $rounds =~ ^[1-9][0-9]*$ ]] || usage
if [ -n "$cores" ] && { ! command -v taskset >/dev/null || ! taskset -c "$cores" true 2>/dev/null; }; then
  echo "bench/run.sh: cannot run on cores $cores (taskset, from util-linux)" >&2
  exit 2
fi
if [ ! -x /usr/bin/time ]; then
  echo "bench/run.sh needs GNU time (/usr/bin/time): apt-get install time" >&2
  exit 2
fi

echo "== building (Release, build-bench)"
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DZE_DERO_TESTS=OFF -DZE_DERO_WERROR=ON \
  >/dev/null
# Only what the benchmark runs: the rest of the tree is no business of it.
targets=(ze-dero make-sample-database yardstick)
if [[ $(cmake --build build-bench --target help) == *title-sort-benchmark* ]]; then
  targets+=(title-sort-benchmark)
fi
cmake --build build-bench -j "$(nproc)" --target "${targets[@]}" >/dev/null
binary=$root/build-bench/ze-dero
yardstick=$root/build-bench/bench/yardstick
maker=$root/build-bench/make-sample-database
# From here on this shell, and so every program it starts, runs on those cores alone: nothing
# is added to what is timed.
if [ -n "$cores" ]; then taskset -pc "$cores" $$ >/dev/null; fi

# The media: name and scratch directory, each made here and removed at the end.
media=()
declare -A scratch_of
mounted=
# shellcheck disable=SC2317  # called by the trap
cleanup() {
  for medium in "${media[@]}"; do rm -rf "${scratch_of[$medium]}"; done
  if [ -n "$mounted" ]; then umount "$mounted" && rmdir "$mounted"; fi
}
trap cleanup EXIT
memory_filesystem() {
  local type
  type=$(stat -f -c %T "$1")
  [ "$type" = tmpfs ] || [ "$type" = ramfs ]
}
describe() {
  # statfs names ext2, ext3 and ext4 alike; the table of mounts tells them apart.
  local type
  type=$(findmnt -n -o FSTYPE -T "$1" 2>/dev/null | tail -n 1 || true)
  [ -n "$type" ] || type=$(stat -f -c %T "$1")
  df -P "$1" | awk -v type="$type" 'NR == 2 { print $1 ", " type ", at " $6 }'
}
mkdir -p build-bench
for base in "${TMPDIR:-/tmp}" "$root/build-bench"; do
  if [ -d "$base" ] && [ -w "$base" ] && ! memory_filesystem "$base"; then
    media+=(disk)
    scratch_of[disk]=$(mktemp -d "$base/ze-dero-bench.XXXXXX")
    break
  fi
done
notes=()
[ -n "${scratch_of[disk]:-}" ] || notes+=("disk: skipped, neither \$TMPDIR nor build-bench/ is on one")
if [ -d /dev/shm ] && [ -w /dev/shm ] && [ "$(stat -f -c %T /dev/shm)" = tmpfs ]; then
  media+=(tmpfs)
  scratch_of[tmpfs]=$(mktemp -d /dev/shm/ze-dero-bench.XXXXXX)
elif [ "$(id -u)" = 0 ]; then
  mount_point=$(mktemp -d "${TMPDIR:-/tmp}/ze-dero-bench-tmpfs.XXXXXX")
  if mount -t tmpfs -o size=256m ze-dero-bench "$mount_point"; then
    mounted=$mount_point
    media+=(tmpfs)
    scratch_of[tmpfs]=$(mktemp -d "$mounted/ze-dero-bench.XXXXXX")
  else
    rmdir "$mount_point"
    notes+=("tmpfs: skipped, /dev/shm is no tmpfs and mounting one failed")
  fi
else
  notes+=("tmpfs: skipped, /dev/shm is no tmpfs and only root may mount one")
fi
if [ ${#media[@]} -eq 0 ]; then
  echo "no medium to run on: ${notes[*]}" >&2
  exit 1
fi

# name|make-sample-database options. The largest, in reverse and in random order, are the worst
# cases; the reversed one is also the largest step of the ladder.
cases=(
  "reverse|--reviews 5000 --order reverse --deleted-every 10"
  "random|--reviews 5000 --order random --deleted-every 10"
  "in-order|--reviews 5000 --order sorted --deleted-every 0"
  "reverse-40|--reviews 40 --order reverse --deleted-every 10"
  "reverse-500|--reviews 500 --order reverse --deleted-every 10"
  "reverse-1000|--reviews 1000 --order reverse --deleted-every 10"
  "reverse-2000|--reviews 2000 --order reverse --deleted-every 10"
)
for medium in "${media[@]}"; do
  echo "== $medium: $(describe "${scratch_of[$medium]}"); databases in ${scratch_of[$medium]}"
  for entry in "${cases[@]}"; do
    name=${entry%%|*}
    mkdir "${scratch_of[$medium]}/$name"
    # shellcheck disable=SC2086  # the options are meant to split
    "$maker" "${scratch_of[$medium]}/$name" ${entry#*|}
  done
done
for note in "${notes[@]}"; do echo "== $note"; done
samples=$(mktemp "${TMPDIR:-/tmp}/ze-dero-bench-samples.XXXXXX")
rss=$(mktemp "${TMPDIR:-/tmp}/ze-dero-bench-rss.XXXXXX")
trap 'cleanup; rm -f "$samples" "$rss"' EXIT

# A fresh copy of a database in SCRATCH/run, written out first so that no run pays for it.
fresh_copy() {
  rm -rf "$1/run"
  cp -r "$1/$2" "$1/run"
  sync -f "$1/run"
}

# The peak resident memory that time reports misses memory given back before the end (the sort
# table is, before the rewrite), so the memory runs ask the C library to keep all it frees.
keep_heap=glibc.malloc.mmap_threshold=33554432:glibc.malloc.trim_threshold=4294967295

# time_one MEDIUM KIND CASE ROUND: appends "MEDIUM KIND CASE ROUND microseconds peak-KiB" to
# $samples. KIND: program, yardstick, floor (the yardstick with its three copies at once), copy, or
# memory (the program with the heap kept).
time_one() {
  local medium=$1 kind=$2 name=$3 round=$4 scratch=${scratch_of[$1]} start end
  fresh_copy "$scratch" "$name"
  cd "$scratch/run"
  # Microseconds, read without starting a process.
  start=${EPOCHREALTIME/[.,]/}
  case $kind in
    program) /usr/bin/time -f %M -o "$rss" "$binary" >/dev/null ;;
    memory) GLIBC_TUNABLES=$keep_heap /usr/bin/time -f %M -o "$rss" "$binary" >/dev/null ;;
    yardstick) /usr/bin/time -f %M -o "$rss" "$yardstick" ;;
    floor) /usr/bin/time -f %M -o "$rss" "$yardstick" --copies-at-once ;;
    copy)
      # shellcheck disable=SC2016  # $X is the inner shell's
      /usr/bin/time -f %M -o "$rss" sh -c \
        'for X in REVIEW INDEX TITLE; do cp $X.BVX $X.TMP && cp $X.TMP $X.BVX && sync $X.BVX && rm $X.TMP; done'
      ;;
  esac
  end=${EPOCHREALTIME/[.,]/}
  cd "$root"
  # A run that logged a failure or left temporaries or its commit record behind is no sample.
  local left
  for left in "$scratch"/run/*.[Tt][Mm][Pp] "$scratch"/run/ZE-DERO.*; do
    if [ "$kind" != copy ] && [ -e "$left" ]; then
      echo "$kind left ${left##*/} behind on $name ($medium)" >&2
      if [ -f "$scratch/run/ZE-DERO.ERR" ]; then cat "$scratch/run/ZE-DERO.ERR" >&2; fi
      exit 1
    fi
  done
  echo "$medium $kind $name $round $((10#$end - 10#$start)) $(tail -n 1 "$rss")" >>"$samples"
}

# A short warm-up so that the first round does not pay for cold caches.
for medium in "${media[@]}"; do
  for kind in program yardstick floor copy; do time_one "$medium" "$kind" reverse 0; done
done
: >"$samples"

kinds=(program yardstick floor copy)
echo "== timing: $rounds rounds; each round runs every case on every medium with ze-dero, the" \
     "yardstick, the floor and the copy in turn, each on a fresh copy"
for ((round = 1; round <= rounds; ++round)); do
  for medium in "${media[@]}"; do
    for entry in "${cases[@]}"; do
      # Which goes first turns with the round, so none always follows another's writes.
      for ((k = 0; k < 4; ++k)); do
        time_one "$medium" "${kinds[(round + k) % 4]}" "${entry%%|*}" "$round"
      done
    done
  done
done

for entry in "${cases[@]}"; do
  for ((run = 1; run <= memory_runs; ++run)); do
    time_one "${media[0]}" memory "${entry%%|*}" "$run"
  done
done

# Sanity at full size: each worst case really was rewritten (every tenth review dropped), and the
# yardstick left the very same files as ze-dero.
scratch=${scratch_of[${media[0]}]}
for name in reverse random; do
  rm -rf "$scratch/by-program" "$scratch/by-yardstick"
  cp -r "$scratch/$name" "$scratch/by-program"
  cp -r "$scratch/$name" "$scratch/by-yardstick"
  (cd "$scratch/by-program" && "$binary" >/dev/null)
  (cd "$scratch/by-yardstick" && "$yardstick")
  actual=$(stat -c %s "$scratch/by-program/TITLE.BVX")
  if [ "$actual" -ne $((4500 * 64)) ]; then
    echo "$name: TITLE.BVX has $actual bytes after the run, expected $((4500 * 64))" >&2
    exit 1
  fi
  if ! diff -r "$scratch/by-program" "$scratch/by-yardstick" >&2; then
    echo "$name: the yardstick left other files than ze-dero" >&2
    exit 1
  fi
done

media_names="${media[*]}"
awk -v rounds="$rounds" -v memory_runs="$memory_runs" -v media="$media_names" \
    -v cores="${cores:+cores $cores}" -v count="$(nproc)" '
  function sorted(list, a,   n, i, j, t) {
    n = split(list, a, " ")
    for (i = 2; i <= n; ++i) { t = a[i]; for (j = i - 1; j >= 1 && a[j] + 0 > t + 0; --j) a[j + 1] = a[j]; a[j + 1] = t }
    return n
  }
  function median(list,   n, a) {
    n = sorted(list, a)
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  # The middle half of the per-round ratios, "q1-q3": how far the load moved them.
  function spread(list,   n, a) {
    n = sorted(list, a)
    return sprintf("%.2f-%.2f", a[int((n + 3) / 4)], a[int((3 * n + 3) / 4)])
  }
  function verdict(ok, text) {
    failed += !ok
    printf "%s  %s\n", ok ? "PASS" : "FAIL", text
  }
  {
    key = $1 SUBSEP $2 SUBSEP $3
    times[key] = times[key] " " $5
    peaks[key] = peaks[key] " " $6
    at[$1, $2, $3, $4] = $5
    if ($2 != "memory" && !(($1, $3, $4) in round_seen)) {
      round_seen[$1, $3, $4] = 1
      rounds_of[$1, $3] = rounds_of[$1, $3] " " $4
    }
  }
  END {
    split(media, medium, " ")
    split("reverse random in-order reverse-40 reverse-500 reverse-1000 reverse-2000", order, " ")
    split("reverse-40 reverse-500 reverse-1000 reverse-2000 reverse", ladder, " ")
    split("40 500 1000 2000 5000", sizes, " ")
    for (m = 1; m in medium; ++m) {
      d = medium[m]
      for (i = 1; i in order; ++i) {
        c = order[i]
        n = split(rounds_of[d, c], r, " ")
        to_yardstick = ""; to_copy = ""; to_worst = ""; to_floor = ""
        for (j = 1; j <= n; ++j) {
          p = at[d, "program", c, r[j]]
          to_yardstick = to_yardstick " " p / at[d, "yardstick", c, r[j]]
          to_copy = to_copy " " p / at[d, "copy", c, r[j]]
          to_floor = to_floor " " p / at[d, "floor", c, r[j]]
          # The slower of the two worst cases in the same round.
          w = at[d, "program", "reverse", r[j]]
          if (at[d, "program", "random", r[j]] > w) w = at[d, "program", "random", r[j]]
          to_worst = to_worst " " p / w
        }
        rw[d, c] = median(to_worst)
        ms[d, "program", c] = median(times[d, "program", c]) / 1000
        ms[d, "yardstick", c] = median(times[d, "yardstick", c]) / 1000
        ms[d, "copy", c] = median(times[d, "copy", c]) / 1000
        ry[d, c] = median(to_yardstick)
        rc[d, c] = median(to_copy)
        rf[d, c] = median(to_floor)
        sy[d, c] = spread(to_yardstick)
        sf[d, c] = spread(to_floor)
      }
      printf "\n%s: medians of %d rounds\n", d, rounds
      printf "%-13s %11s %13s %9s %9s %9s %9s %11s %11s\n", "case", "ze-dero ms", "yardstick ms",
             "copy ms", "ze/yard", "ze/copy", "ze/floor", "yard q1-q3", "floor q1-q3"
      for (i = 1; i in order; ++i) {
        c = order[i]
        printf "%-13s %11.2f %13.2f %9.2f %9.3f %9.3f %9.3f %11s %11s\n", c, ms[d, "program", c],
               ms[d, "yardstick", c], ms[d, "copy", c], ry[d, c], rc[d, c], rf[d, c], sy[d, c],
               sf[d, c]
      }
      printf "ladder (reverse order, every tenth deleted):\n"
      printf "%-13s %11s %13s\n", "reviews", "ze/yard", "vs at 500"
      for (i = 1; i in ladder; ++i) {
        printf "%-13s %11.3f %13.3f\n", sizes[i], ry[d, ladder[i]],
               ry[d, ladder[i]] / ry[d, "reverse-500"]
      }
    }
    printf "(ze/yard, ze/copy, ze/floor: the median of the per-round ratios of the two times; the\n"
    printf "floor is the yardstick with its three copies at once, as ze-dero makes them: the target;\n"
    printf "q1-q3: the first and third quartiles of those ratios)\n"
    printf "in order / the slower of reverse and random (ze-dero, same round):"
    for (m = 1; m in medium; ++m) printf " %s %.3f", medium[m], rw[medium[m], "in-order"]
    printf "\n"

    first = medium[1]
    printf "\npeak resident memory, KiB (ze-dero: median of %d runs on %s with the C library keeping\n", memory_runs, first
    printf "all memory it frees; the others: median of the timing runs there):\n"
    printf "%-13s %11s %13s %9s\n", "reviews", "ze-dero", "yardstick", "copy"
    for (i = 1; i in ladder; ++i) {
      c = ladder[i]
      printf "%-13s %11d %13d %9d\n", sizes[i], median(peaks[first, "memory", c]),
             median(peaks[first, "yardstick", c]), median(peaks[first, "copy", c])
    }
    c = "random"
    printf "%-13s %11d %13d %9d\n", "5000 random", median(peaks[first, "memory", c]),
           median(peaks[first, "yardstick", c]), median(peaks[first, "copy", c])
    peak = median(peaks[first, "memory", "reverse"])
    if (median(peaks[first, "memory", "random"]) > peak) peak = median(peaks[first, "memory", "random"])

    failed = 0
    printf "\ntargets (%s):\n", cores != "" ? "timed on " cores : count " cores"
    for (m = 1; m in medium; ++m) {
      d = medium[m]
      split("reverse random reverse-40", fair, " ")
      for (i = 1; i in fair; ++i) {
        c = fair[i]
        verdict(rf[d, c] <= 1.10,
                sprintf("%-5s %-10s ze-dero / floor %.3f <= 1.10", d, c ":", rf[d, c]))
      }
    }
    for (m = 1; m in medium; ++m) {
      d = medium[m]
      verdict(ry[d, "in-order"] <= 1.5,
              sprintf("%-5s in order: ze-dero / yardstick %.3f <= 1.5", d, ry[d, "in-order"]))
      verdict(rw[d, "in-order"] <= 0.25,
              sprintf("%-5s in order: ze-dero / its worst case %.3f <= 0.25", d, rw[d, "in-order"]))
    }
    # Growth beyond noise: the constant costs (starting processes, syncing) weigh most at 500, so
    # a larger cost per review than the yardstick shows as a ratio rising with the size.
    for (m = 1; m in medium; ++m) {
      d = medium[m]
      verdict(ry[d, "reverse"] <= 1.05 * ry[d, "reverse-500"],
              sprintf("%-5s ratio to the yardstick at 5000 reviews %.3f <= 1.05 x at 500 (%.3f) = %.3f",
                      d, ry[d, "reverse"], ry[d, "reverse-500"], 1.05 * ry[d, "reverse-500"]))
    }
    verdict(peak <= 8192,
            sprintf("      peak memory at 5000 reviews (reverse, random) %d KiB <= 8192 KiB", peak))
    for (m = 1; m in medium; ++m) {
      d = medium[m]
      verdict(rc[d, "reverse"] <= 1.5,
              sprintf("%-5s reverse: ze-dero / copy %.3f <= 1.5", d, rc[d, "reverse"]))
    }
    exit failed ? 1 : 0
  }
' "$samples" || status=$?
status=${status:-0}
for note in "${notes[@]}"; do echo "note: $note"; done

if [ "$sort_benchmark" = 1 ] && [ -x build-bench/bench/title-sort-benchmark ]; then
  echo
  echo "== the title sort alone (5000 keys)"
  build-bench/bench/title-sort-benchmark
fi
exit "$status"
