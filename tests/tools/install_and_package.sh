#!/usr/bin/env bash
# `cmake --install` puts both programs and both manual pages under the prefix, and the installed
# programs run; `cpack -G DEB` makes a Debian package holding the same files.
# Usage: install_and_package.sh BUILD_DIR install|package
set -euo pipefail
build_dir=$1
what=$2
scratch=$(mktemp -d "${TMPDIR:-/tmp}/ze-dero-install-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

expected=(bin/ze-dero bin/ze-dero-list share/man/man1/ze-dero.1 share/man/man1/ze-dero-list.1)

case $what in
  install)
    cmake --install "$build_dir" --prefix "$scratch/prefix" >/dev/null
    for file in "${expected[@]}"; do
      [ -f "$scratch/prefix/$file" ] || fail "$file is not installed"
    done
    [ -x "$scratch/prefix/bin/ze-dero" ] && [ -x "$scratch/prefix/bin/ze-dero-list" ] ||
      fail "the programs are not executable"
    # The installed programs work on their own: a run on an empty directory, and a listing.
    mkdir "$scratch/empty"
    (cd "$scratch/empty" && "$scratch/prefix/bin/ze-dero" >/dev/null) || fail "installed ze-dero failed"
    [ -z "$(ls -A "$scratch/empty")" ] || fail "ze-dero left files in an empty directory"
    "$scratch/prefix/bin/ze-dero-list" "$scratch/empty" | grep -qx "Record count: 0" ||
      fail "installed ze-dero-list did not list"
    if command -v man >/dev/null; then
      MANPATH="$scratch/prefix/share/man" man -P cat ze-dero-list 2>/dev/null | grep -q "ze-dero-list" ||
        fail "man does not find the installed page"
    fi
    echo "installed: ${expected[*]}"
    ;;
  package)
    command -v dpkg-deb >/dev/null || { echo "SKIP: dpkg-deb is not installed"; exit 77; }
    (cd "$build_dir" && cpack -G DEB -B "$scratch" >"$scratch/cpack.log" 2>&1) ||
      { cat "$scratch/cpack.log"; fail "cpack failed"; }
    packages=("$scratch"/*.deb)
    [ ${#packages[@]} -eq 1 ] && [ -f "${packages[0]}" ] || fail "no single .deb made"
    contents=$(dpkg-deb -c "${packages[0]}")
    for file in "${expected[@]}"; do
      grep -q " \./usr/$file\$" <<<"$contents" || fail "$file is not in the package"
    done
    [ "$(dpkg-deb -f "${packages[0]}" Package)" = ze-dero ] || fail "wrong package name"
    [ -n "$(dpkg-deb -f "${packages[0]}" Maintainer)" ] || fail "no maintainer"
    [ -n "$(dpkg-deb -f "${packages[0]}" Description)" ] || fail "no description"
    echo "packaged: $(basename "${packages[0]}")"
    ;;
  *)
    fail "usage: install_and_package.sh BUILD_DIR install|package"
    ;;
esac
