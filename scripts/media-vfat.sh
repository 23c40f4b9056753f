#!/usr/bin/env bash
# ze-dero on the kernel's own vfat, FAT16 and FAT32, where this machine's kernel has no FAT
# driver: Debian's user-mode-linux boots a guest kernel as a process, with this machine's / as its
# root (hostfs), and that kernel brings the fat modules. Each image is mounted twice in the guest:
# a stick for everyone (umask=000, every file root's and 0777) used by nobody, and one mounted
# with uid= for its user, used by that user. On each: random databases sorted byte for byte as on
# this machine's disk, kills at calls spread over a whole run each recovered by the next plain
# run, and the suite's sweep of another program's write at every call of a run. Then the cost of
# the racy-time rule: a run on files just written (judged by their contents) against the same run
# on files whose times are old enough to tell, on FAT and on this machine's disk.
# Usage: media-vfat.sh BUILD_DIR. Exit 0 passed, 1 failed, 3 skipped (the reason on the last line).
set -uo pipefail
build=${1:?usage: media-vfat.sh BUILD_DIR}

skip() {
  echo "skipped: $1"
  exit 3
}

# No root is needed here: the guest is its own root (its mounts and its users are its kernel's),
# and what it writes through hostfs belongs to whoever started it. An ordinary user's PATH may
# lack the sbin directories that mkfs.vfat is in; making a file system in one's own image needs
# no privilege.
PATH=$PATH:/usr/sbin:/sbin
uml=$(command -v linux.uml || command -v linux) || skip "no user-mode-linux (the linux program)"
modules=$(ls -d /usr/lib/uml/modules/*/kernel 2>/dev/null | sort -V | tail -1)
[ -n "$modules" ] || skip "no user-mode-linux modules in /usr/lib/uml/modules"
for module in fs/fat/fat.ko fs/fat/vfat.ko fs/nls/nls_cp437.ko fs/nls/nls_iso8859-1.ko; do
  [ -f "$modules/$module" ] || skip "user-mode-linux has no $module"
done
for tool in busybox mkfs.vfat setpriv; do
  command -v "$tool" >/dev/null || skip "no $tool"
done
for program in ze-dero ze-dero-list tests/crash/ze-dero-killable tests/faults/zedero_fault_tests \
               make-sample-database; do
  [ -x "$build/$program" ] || skip "no $build/$program: build with the tests first"
done

work=$(mktemp -d /tmp/ze-dero-vfat-XXXXXX) || exit 1
guest_pid=
watchdog_pid=
# The guest makes a session of its own for itself and its processes: ended all together, at once
# (it takes SIGTERM for a request to its init, which does not end it).
end_guest() {
  [ -n "$watchdog_pid" ] && kill "$watchdog_pid" 2>/dev/null
  [ -n "$guest_pid" ] && { kill -KILL -- "-$guest_pid" 2>/dev/null || kill -KILL "$guest_pid" 2>/dev/null; }
  watchdog_pid=
  guest_pid=
}
cleanup() {
  end_guest
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' TERM INT
# The guest's users must reach the programs and the references: the build may sit in a private
# directory (CI's clone does).
chmod 755 "$work"
mkdir "$work/bin"
for program in ze-dero ze-dero-list tests/crash/ze-dero-killable tests/faults/zedero_fault_tests \
               make-sample-database; do
  cp "$build/$program" "$work/bin/"
done
cp "$(dirname "$0")/media-guest-checks.sh" "$work/guest-checks.sh" || exit 1

# Random databases and each one sorted here, on this machine's disk: what FAT must give.
sizes="40 5000"
for reviews in $sizes 60; do
  "$build/make-sample-database" "$work/source-$reviews" --reviews "$reviews" --order random \
    --deleted-every 7 >/dev/null || exit 1
  cp -r "$work/source-$reviews" "$work/sorted-$reviews"
  "$build/ze-dero" "$work/sorted-$reviews" >/dev/null || { echo "sorting the reference failed"; exit 1; }
done
"$build/make-sample-database" "$work/source-timed" --reviews 5000 --order reverse \
  --deleted-every 10 >/dev/null || exit 1
chmod -R a+rX "$work"

truncate -s 64M "$work/fat16.img" "$work/fat32.img" &&
  mkfs.vfat -F 16 -n ZEDERO16 "$work/fat16.img" >/dev/null &&
  mkfs.vfat -F 32 -n ZEDERO32 "$work/fat32.img" >/dev/null 2>&1 || { echo "mkfs.vfat failed"; exit 1; }

# The medians of a run's time in ms over interleaved pairs: on `dir` ($1) just written, and the
# same after its files were aged a minute, so that their times tell. Prints "fresh aged".
cat >"$work/timing.sh" <<'EOF'
dir=$1 source=$2 bin=$3 rounds=$4
fresh= aged=
i=0
while [ "$i" -lt "$rounds" ]; do
  for kind in fresh aged; do
    rm -rf "$dir" && mkdir -p "$dir" && cp "$source"/* "$dir"/ || exit 1
    [ "$kind" = aged ] && touch -d '1 minute ago' "$dir"/*
    # Both from the disk as it is, not with the copy still to be written back.
    sync
    start=$(date +%s%N)
    "$bin/ze-dero" "$dir" >/dev/null 2>&1 || { echo "the timed run failed"; exit 1; }
    took=$((($(date +%s%N) - start) / 1000000))
    eval "$kind=\"\$$kind $took\""
  done
  i=$((i + 1))
done
rm -rf "$dir"
median() { printf '%s\n' $1 | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
echo "just written $(median "$fresh") ms, times old enough to tell $(median "$aged") ms (medians of $rounds)"
EOF

# What one user does on one mounted stick; one line per check: "PASS what" or "FAIL what: why".
cat >"$work/cases.sh" <<'EOF'
name=$1 stick=$2 work=$3 quarter=$4 sweep=$5
bin=$work/bin
report() { echo "$1 $name: $2"; }
. "$work/guest-checks.sh"

for reviews in $SIZES; do
  db=$stick/sort-$reviews
  mkdir "$db" && cp "$work/source-$reviews"/* "$db"/ || { report FAIL "copying $reviews reviews"; continue; }
  if ! out=$("$bin/ze-dero" "$db" 2>&1 >/dev/null); then
    report FAIL "$reviews reviews: the first run: $out"
  elif ! why=$(as_reference "$db" "$work/sorted-$reviews"); then
    report FAIL "$reviews reviews: $why"
  elif ! out=$("$bin/ze-dero" "$db" 2>&1 >/dev/null); then
    report FAIL "$reviews reviews: the second run: $out"
  elif ! "$bin/ze-dero-list" "$db" | grep -q "in title order"; then
    report FAIL "$reviews reviews: the lister does not see it sorted"
  else
    report PASS "$reviews reviews sorted byte for byte as on this machine's disk"
  fi
  rm -rf "$db"
done

# Kills at calls spread over a whole run, each stick's set a quarter of a step after the one
# before (so that together they fall four times as close); each recovered by one plain run.
# The copy commands a killed run started go on to their end holding its lock, so a run straight
# after is refused with 92: it waits for them (20 s at most), as its advice says.
after_the_copies() {
  for _ in $(seq 200); do flock -n "$1" true && break; sleep 0.1; done
  "$bin/ze-dero" "$1" 2>&1 >/dev/null
}
kill_sweep "$stick/kill" "$work/source-60" "$work/sorted-60" "$stick/calls" "$quarter" after_the_copies

# Another program's write at every call of a run, its times put back: never exit 0 with it lost.
# The disk's own times only: the case that makes them look like FAT's is FAT here.
if [ "$sweep" = yes ]; then
  mkdir "$stick/scratch"
  if (cd "$stick/scratch" && TMPDIR=$stick/scratch MAKE_SAMPLE_DATABASE=$bin/make-sample-database \
        "$bin/zedero_fault_tests" \
        --gtest_filter='*OutsideWrite.*OfTheDisk' --gtest_brief=1 >"$stick/sweep.log" 2>&1) &&
     grep -q '^\[  PASSED  \] [1-9]' "$stick/sweep.log"; then
    report PASS "another program's write at every call of a run caught or kept"
  else
    report FAIL "the outside-write sweep: $(grep -m6 -E 'Failure|lost|trace:|the write at|FAILED' \
      "$stick/sweep.log" | tr '\n' ' ')"
  fi
  rm -rf "$stick/scratch" "$stick/sweep.log"
fi

if [ -n "$TIMED" ]; then
  times=$(sh "$work/timing.sh" "$stick/timed" "$work/source-timed" "$bin" "$TIMED") &&
    report TIME "$times"
fi
EOF

# The guest's init: the modules, /proc and /dev/fd, each stick mounted in turn and used by its
# user; then the guest powers off.
cat >"$work/guest.sh" <<EOF
#!/bin/sh
export PATH=/usr/sbin:/usr/bin:/sbin:/bin SIZES="$sizes" KILLS=${ZE_DERO_VFAT_KILLS:-15}
mount -t proc proc /proc
[ -e /dev/fd ] || ln -s /proc/self/fd /dev/fd
for module in nls/nls_cp437 nls/nls_iso8859-1 fat/fat fat/vfat; do
  busybox insmod "$modules/fs/\$module.ko" || echo "FAIL guest: insmod \$module" >>"$work/results"
done
echo BOOTED >>"$work/results"
stick() {  # NAME DEVICE OPTIONS USER QUARTER SWEEP TIMED
  mkdir -p "$work/\$1"
  if mount -t vfat -o "\$3" "\$2" "$work/\$1"; then
    TIMED=\$7 setpriv --reuid="\$4" --regid="\$4" --clear-groups \
      sh "$work/cases.sh" "\$1" "$work/\$1" "$work" "\$5" "\$6" >>"$work/results" 2>&1
    umount "$work/\$1"
  else
    echo "FAIL \$1: mount -o \$3 failed" >>"$work/results"
  fi
}
# Each stick its own kills; the sweep once on each FAT.
stick "FAT16, umask=000, used by nobody" /dev/ubda umask=000 65534 0 yes ${ZE_DERO_VFAT_ROUNDS:-3}
stick "FAT16, uid=1001" /dev/ubda uid=1001,gid=1001 1001 1 no ""
stick "FAT32, umask=000, used by nobody" /dev/ubdb umask=000 65534 2 no ""
stick "FAT32, uid=1001" /dev/ubdb uid=1001,gid=1001 1001 3 yes ""
echo DONE >>"$work/results"
busybox poweroff -f
EOF
chmod 755 "$work/guest.sh"
: >"$work/results"
chmod 666 "$work/results"

start=$SECONDS
"$uml" mem=512M ubd0="$work/fat16.img" ubd1="$work/fat32.img" \
  rootfstype=hostfs rootflags=/ rw init="$work/guest.sh" con=null con0=fd:0,fd:1 quiet \
  </dev/null >"$work/console.log" 2>&1 &
guest_pid=$!
# 10 minutes at most (it takes 2 to 3).
(
  trap 'kill "$nap" 2>/dev/null; exit 0' TERM
  sleep 600 &
  nap=$!
  wait "$nap" && { kill -KILL -- "-$guest_pid" 2>/dev/null || kill -KILL "$guest_pid"; }
) >/dev/null 2>&1 &
watchdog_pid=$!
wait "$guest_pid"
end_guest
took=$((SECONDS - start))
if ! grep -q '^BOOTED' "$work/results"; then
  last=$(grep -v '^$' "$work/console.log" | tail -1)
  skip "user-mode-linux did not boot: ${last:-it printed nothing}"
fi

grep -E '^(PASS|FAIL|TIME) ' "$work/results"
status=0
grep -q '^FAIL ' "$work/results" && status=1
grep -q '^DONE' "$work/results" || { echo "FAIL: the guest did not finish in time"; status=1; }
# Every check of every stick must have said how it went: a stick whose user could not even start
# its checks says nothing, and must not pass by that.
expected=$((4 * ($(echo $sizes | wc -w) + 1) + 2))
reported=$(grep -c -E '^(PASS|FAIL) ' "$work/results")
if [ "$reported" -lt "$expected" ]; then
  echo "FAIL: $reported of the $expected checks reported how they went"
  status=1
fi

# The same timing on this machine's disk, for the cost on FAT against it.
if times=$(sh "$work/timing.sh" "$work/timed" "$work/source-timed" "$work/bin" \
  "${ZE_DERO_VFAT_ROUNDS:-3}"); then
  echo "TIME this machine's disk ($(findmnt -n -o FSTYPE --target "$work")): $times"
fi
echo "vfat: the guest took ${took}s"
exit "$status"
