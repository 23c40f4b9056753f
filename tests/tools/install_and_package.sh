#!/usr/bin/env bash
# `cmake --install` puts both programs, both manual pages (gzipped), the copyright file, the
# changelog and the lintian overrides under the prefix, and the installed programs run;
# `cpack -G DEB` makes a Debian package holding the same files that lintian passes with no error
# and no warning that the overrides do not explain.
# Usage: install_and_package.sh BUILD_DIR install|package
# Exit status 77: skipped (dpkg-deb or lintian missing).
set -euo pipefail
build_dir=$1
what=$2
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/ze-dero-install-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

pages=(share/man/man1/ze-dero.1.gz share/man/man1/ze-dero-list.1.gz)
docs=(share/doc/ze-dero/copyright share/doc/ze-dero/changelog.Debian.gz)
expected=(bin/ze-dero bin/ze-dero-list "${pages[@]}" "${docs[@]}" share/lintian/overrides/ze-dero)

# The gzipped files under ROOT hold their sources, compressed -9n (no name, no time): the same
# bytes as a fresh gzip -9n of the source.
check_gzipped() {
  local root=$1 page
  for page in ze-dero.1 ze-dero-list.1; do
    cmp -s <(gzip -9n -c "$source_dir/man/$page") "$root/share/man/man1/$page.gz" ||
      fail "share/man/man1/$page.gz is not man/$page gzipped -9n"
  done
  cmp -s <(gzip -9n -c "$source_dir/packaging/changelog") \
    "$root/share/doc/ze-dero/changelog.Debian.gz" ||
    fail "changelog.Debian.gz is not packaging/changelog gzipped -9n"
  cmp -s "$source_dir/packaging/copyright" "$root/share/doc/ze-dero/copyright" ||
    fail "the copyright file is not packaging/copyright"
}

case $what in
  install)
    cmake --install "$build_dir" --prefix "$scratch/prefix" >/dev/null
    for file in "${expected[@]}"; do
      [ -f "$scratch/prefix/$file" ] || fail "$file is not installed"
    done
    [ -x "$scratch/prefix/bin/ze-dero" ] && [ -x "$scratch/prefix/bin/ze-dero-list" ] ||
      fail "the programs are not executable"
    check_gzipped "$scratch/prefix"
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
    deb=${packages[0]}
    contents=$(dpkg-deb -c "$deb")
    for file in "${expected[@]}"; do
      grep -q " \./usr/$file\$" <<<"$contents" || fail "$file is not in the package"
    done
    ! grep -q '\.1$' <<<"$contents" || fail "an uncompressed manual page is in the package"
    dpkg-deb -x "$deb" "$scratch/unpacked"
    check_gzipped "$scratch/unpacked/usr"
    [ "$(dpkg-deb -f "$deb" Package)" = ze-dero ] || fail "wrong package name"
    [ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || fail "no maintainer"
    [ -n "$(dpkg-deb -f "$deb" Description)" ] || fail "no description"
    # The changelog's first entry is the package's version.
    version=$(dpkg-deb -f "$deb" Version)
    entry=$(zcat "$scratch/unpacked/usr/share/doc/ze-dero/changelog.Debian.gz" | head -n 1)
    [[ $entry == "ze-dero ($version) "* ]] ||
      fail "the changelog starts with \"$entry\", not version $version"
    depends=$(dpkg-deb -f "$deb" Depends)
    echo "packaged: $(basename "$deb"), version $version, depends: ${depends:-nothing}"
    if command -v dpkg-shlibdeps >/dev/null; then
      grep -q 'libc6 (>= ' <<<"$depends" || fail "no versioned libc6 among the dependencies"
    fi
    if ! command -v lintian >/dev/null; then
      echo "SKIP: lintian is not installed; the package was not checked with it"
      exit 77
    fi
    # Every tag shown, the informational ones and the overridden ones with their reasons too.
    # Lintian counts an overridden tag as failing once overrides are shown, so its status says
    # only whether it ran; the tags are judged here: an error or a warning (E: or W:, where an
    # overridden one shows as O:) fails.
    status=0
    lintian --fail-on none --display-info --show-overrides "$deb" >"$scratch/lintian.log" 2>&1 ||
      status=$?
    echo "lintian $(basename "$deb"):"
    grep -v "running with root privileges" "$scratch/lintian.log" | sed 's/^/  /' || true
    [ "$status" -eq 0 ] || fail "lintian did not run (status $status)"
    ! grep -qE '^[EW]: ' "$scratch/lintian.log" ||
      fail "lintian found errors or warnings without an override"
    echo "lintian: no errors, no warnings without an override"
    ;;
  *)
    fail "usage: install_and_package.sh BUILD_DIR install|package"
    ;;
esac
