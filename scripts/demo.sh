#!/usr/bin/env bash
# Builds ze-dero, makes up a small database in sample/, and shows its titles before and after a
# run.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" >/dev/null
rm -rf sample
mkdir sample
build/make-sample-database sample

show() {
  if [ -x build/ze-dero-list ]; then
    build/ze-dero-list sample
  else
    echo "titles:"; fold -w 64 sample/TITLE.BVX | sed 's/ *$//; s/^/  /'
    echo "latest list:"; fold -w 63 sample/LATEST.BVX | sed 's/^/  /'
  fi
}

echo "== before"
show
echo "== running ze-dero in sample/"
(cd sample && ../build/ze-dero)
echo "exit status: $?"
echo "== after"
show
