#!/usr/bin/env bash
# Builds ze-dero, makes up a small database in sample/, and shows its titles before and after a
# run.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-demo -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZE_DERO_TESTS=OFF -DZE_DERO_WERROR=ON \
  >/dev/null
cmake --build build-demo -j "$(nproc)" >/dev/null
rm -rf sample
mkdir sample
build-demo/make-sample-database sample

show() {
  if [ -x build-demo/ze-dero-list ]; then
    build-demo/ze-dero-list sample
  else
    echo "titles:"; fold -w 64 sample/TITLE.BVX | sed 's/ *$//; s/^/  /'; echo
    echo "latest list:"; fold -w 63 sample/LATEST.BVX | sed 's/^/  /'; echo
  fi
}

echo "== before"
show
echo "== running ze-dero in sample/"
status=0
(cd sample && ../build-demo/ze-dero) || status=$?
echo "exit status: $status"
echo "== after"
show
