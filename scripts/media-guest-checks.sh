# The checks the media guests (scripts/media-vfat.sh, scripts/media-share.sh) make alike, sourced
# by each guest's cases.sh from its work directory, which the guest's users can read. The caller
# sets `bin` (the programs), KILLS, and `report STATUS WHAT` (one "PASS what" or "FAIL what: why"
# line). POSIX sh: the guest runs it with the host's /bin/sh.

# Nothing but the four files in $1, each as in the reference $2, sorted on this machine's disk.
as_reference() {
  for file in REVIEW.BVX INDEX.BVX TITLE.BVX LATEST.BVX; do
    cmp -s "$1/$file" "$2/$file" || { echo "$file differs from the reference"; return 1; }
  done
  [ "$(ls "$1" | tr '\n' ' ')" = "INDEX.BVX LATEST.BVX REVIEW.BVX TITLE.BVX " ] ||
    { echo "left behind: $(ls "$1" | tr '\n' ' ')"; return 1; }
}

# kill_sweep DB SOURCE REFERENCE CALLS QUARTER NEXT_RUN: kills at $KILLS calls spread over a whole
# run of a copy of SOURCE made at DB (the call count kept in the file CALLS), the first a QUARTER
# quarters of a step in, so that sweeps with different quarters fall between each other's; each
# recovered by one plain run, NEXT_RUN DB, which prints what the run said and returns its status.
# Leaves in `calls` how many calls the whole run made, for the checks that follow.
kill_sweep() {
  local db=$1 source=$2 reference=$3 count=$4 quarter=$5 next_run=$6
  local step tried killed committed failures at status out next why
  mkdir "$db" && cp "$source"/* "$db"/ &&
    ZE_DERO_COUNT_CALLS=$count "$bin/ze-dero-killable" "$db" >/dev/null 2>&1
  calls=$(cat "$count" 2>/dev/null || echo 0)
  rm -rf "$db" "$count"
  if [ "$calls" -lt 100 ]; then
    report FAIL "kills: a whole run counted $calls calls"
    return
  fi
  step=$((calls / KILLS)) tried=0 killed=0 committed=0 failures=0
  at=$((1 + quarter * step / 4))
  while [ "$at" -le "$calls" ]; do
    mkdir "$db" && cp "$source"/* "$db"/
    ZE_DERO_KILL_AT=$at "$bin/ze-dero-killable" "$db" >/dev/null 2>&1
    status=$?
    [ -e "$db/ZE-DERO.JNL" ] && committed=$((committed + 1))
    out=$("$next_run" "$db")
    next=$?
    # A run does not make the same number of calls every time (on a share, say), so a kill near
    # the end may come after the run has ended: then it must have left the clean result.
    if [ "$status" -ne 137 ] && [ "$status" -ne 0 ]; then
      report FAIL "killed at call $at: it ended with $status"; failures=$((failures + 1))
    elif [ "$next" -ne 0 ]; then
      report FAIL "killed at call $at: the next run: $out"; failures=$((failures + 1))
    elif ! why=$(as_reference "$db" "$reference"); then
      report FAIL "killed at call $at: after the next run $why"; failures=$((failures + 1))
    elif [ -n "$out" ] && [ "$out" != "ze-dero: finished the replacement an interrupted run began" ]; then
      report FAIL "killed at call $at: the next run said: $out"; failures=$((failures + 1))
    fi
    tried=$((tried + 1))
    [ "$status" -eq 137 ] && killed=$((killed + 1))
    rm -rf "$db"
    at=$((at + step))
  done
  if [ "$failures" -eq 0 ] && [ "$killed" -lt $((tried - 2)) ]; then
    report FAIL "kills: only $killed of $tried runs were killed"
  elif [ "$failures" -eq 0 ] && [ "$committed" -gt 0 ]; then
    report PASS "killed at $killed of $calls calls ($committed after the commit), each recovered"
  elif [ "$failures" -eq 0 ]; then
    report FAIL "kills: none of $killed came after the commit"
  fi
}
