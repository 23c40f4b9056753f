#!/usr/bin/env bash
# The manual pages render without a single warning, and ze-dero.1 lists every failure code, step
# and exit status the program has.  Usage: man_pages.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
if ! command -v groff >/dev/null; then
  echo "SKIP: groff is not installed"
  exit 77
fi
status=0
for page in "$source_dir"/man/ze-dero.1 "$source_dir"/man/ze-dero-list.1; do
  warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1 >/dev/null) || { echo "FAIL: groff failed on $page"; status=1; }
  if [ -n "$warnings" ]; then
    echo "FAIL: warnings from $page:"
    echo "$warnings"
    status=1
  fi
  # Rendered text, so that a page that renders to nothing cannot pass.
  if ! groff -man -Tutf8 -P-cbou "$page" 2>/dev/null | grep >/dev/null "^EXIT STATUS"; then
    echo "FAIL: $page renders without an EXIT STATUS section"
    status=1
  fi
done

# Every code the program can log, every step the log can name and every exit status has its entry:
# ".B <number>" under the section that lists them.
section() {
  awk -v name="$1" '/^\.SH/ { inside = index($0, name) > 0; next } inside' "$source_dir/man/ze-dero.1"
}
numbers() {
  sed -n 's/^inline constexpr int k[A-Za-z]* = \([0-9]*\);.*/\1/p' "$source_dir/$1"
}
codes=$(numbers platform/failure.h)
steps=$(numbers errors/steps.h)
exits=$(numbers errors/exit_status.h)
[ -n "$codes" ] && [ -n "$steps" ] && [ -n "$exits" ] || { echo "FAIL: no numbers found in the headers"; exit 1; }
check() {
  local what=$1 name=$2
  shift 2
  for number in "$@"; do
    section "$name" | grep -x >/dev/null "\.B $number" || { echo "FAIL: $what $number is not under $name in ze-dero.1"; status=1; }
  done
}
check "failure code" "FAILURE CODES" $codes
check "step" "STEPS" $steps
check "exit status" "EXIT STATUS" $exits
[ $status -eq 0 ] && echo "manual pages render cleanly and list $(echo $codes | wc -w) failure codes, $(echo $steps | wc -w) steps and $(echo $exits | wc -w) exit statuses"
exit $status
