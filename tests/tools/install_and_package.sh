#!/usr/bin/env bash
# `cmake --install` puts both programs, both manual pages (gzipped) and the copyright file under
# the prefix, and nothing else, and the installed programs run; with --strip the programs lose
# their symbols. `cpack -G DEB` makes a Debian package holding the same files and the Debian-only
# ones (the changelog and the lintian overrides), and nothing else, whose description names the
# DIRECTORY operand and that lintian passes with no error and no warning that the overrides do
# not explain.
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
installed=(bin/ze-dero bin/ze-dero-list "${pages[@]}" share/doc/ze-dero/copyright)
debian_only=(share/doc/ze-dero/changelog.Debian.gz share/lintian/overrides/ze-dero)
packaged=("${installed[@]}" "${debian_only[@]}")

# The regular files under ROOT, one a line, sorted; and the names given, the same way.
files_under() { (cd "$1" && find . -type f | sed 's|^\./||' | LC_ALL=C sort); }
sorted() { printf '%s\n' "$@" | LC_ALL=C sort; }

# The gzipped files under ROOT hold their sources, compressed -9n (no name, no time): the same
# bytes as a fresh gzip -9n of the source.
check_gzipped() {
  local root=$1 page
  for page in ze-dero.1 ze-dero-list.1; do
    cmp -s <(gzip -9n -c "$source_dir/man/$page") "$root/share/man/man1/$page.gz" ||
      fail "share/man/man1/$page.gz is not man/$page gzipped -9n"
  done
  cmp -s "$source_dir/packaging/copyright" "$root/share/doc/ze-dero/copyright" ||
    fail "the copyright file is not packaging/copyright"
}

# Whether the ELF file has a symbol table.
# Without -q: grep leaving early would give the writer SIGPIPE, which pipefail counts as a failure.
has_symbols() { readelf -S --wide "$1" | grep >/dev/null ' \.symtab '; }

case $what in
  install)
    cmake --install "$build_dir" --prefix "$scratch/prefix" >/dev/null
    [ "$(files_under "$scratch/prefix")" = "$(sorted "${installed[@]}")" ] ||
      fail "installed: $(files_under "$scratch/prefix" | tr '\n' ' '), not ${installed[*]}"
    [ -x "$scratch/prefix/bin/ze-dero" ] && [ -x "$scratch/prefix/bin/ze-dero-list" ] ||
      fail "the programs are not executable"
    check_gzipped "$scratch/prefix"
    # The installed programs work on their own: a run on an empty directory, and a listing.
    mkdir "$scratch/empty"
    (cd "$scratch/empty" && "$scratch/prefix/bin/ze-dero" >/dev/null) || fail "installed ze-dero failed"
    [ -z "$(ls -A "$scratch/empty")" ] || fail "ze-dero left files in an empty directory"
    "$scratch/prefix/bin/ze-dero-list" "$scratch/empty" | grep -x >/dev/null "Record count: 0" ||
      fail "installed ze-dero-list did not list"
    if command -v man >/dev/null; then
      MANPATH="$scratch/prefix/share/man" man -P cat ze-dero-list 2>/dev/null | grep >/dev/null "ze-dero-list" ||
        fail "man does not find the installed page"
    fi
    # --strip: the same files, the programs without their symbols (which the build gave them).
    cmake --install "$build_dir" --prefix "$scratch/stripped" --strip >/dev/null
    [ "$(files_under "$scratch/stripped")" = "$(sorted "${installed[@]}")" ] ||
      fail "installed with --strip: $(files_under "$scratch/stripped" | tr '\n' ' ')"
    for program in ze-dero ze-dero-list; do
      has_symbols "$scratch/prefix/bin/$program" || fail "$program was built without symbols"
      ! has_symbols "$scratch/stripped/bin/$program" || fail "--strip left $program its symbols"
    done
    "$scratch/stripped/bin/ze-dero" --version | grep -x >/dev/null "ze-dero [0-9.]*" ||
      fail "the stripped ze-dero does not run"
    echo "installed: ${installed[*]}; with --strip, the programs stripped"
    ;;
  package)
    command -v dpkg-deb >/dev/null || { echo "SKIP: dpkg-deb is not installed"; exit 77; }
    (cd "$build_dir" && cpack -G DEB -B "$scratch" >"$scratch/cpack.log" 2>&1) ||
      { cat "$scratch/cpack.log"; fail "cpack failed"; }
    packages=("$scratch"/*.deb)
    [ ${#packages[@]} -eq 1 ] && [ -f "${packages[0]}" ] || fail "no single .deb made"
    deb=${packages[0]}
    dpkg-deb -x "$deb" "$scratch/unpacked"
    [ "$(files_under "$scratch/unpacked")" = "$(sorted "${packaged[@]/#/usr/}")" ] ||
      fail "packaged: $(files_under "$scratch/unpacked" | tr '\n' ' '), not ${packaged[*]}"
    check_gzipped "$scratch/unpacked/usr"
    cmp -s <(gzip -9n -c "$source_dir/packaging/changelog") \
      "$scratch/unpacked/usr/share/doc/ze-dero/changelog.Debian.gz" ||
      fail "changelog.Debian.gz is not packaging/changelog gzipped -9n"
    cmp -s "$source_dir/packaging/lintian-overrides" \
      "$scratch/unpacked/usr/share/lintian/overrides/ze-dero" ||
      fail "the lintian overrides are not packaging/lintian-overrides"
    for program in ze-dero ze-dero-list; do
      ! has_symbols "$scratch/unpacked/usr/bin/$program" || fail "$program is not stripped"
    done
    [ "$(dpkg-deb -f "$deb" Package)" = ze-dero ] || fail "wrong package name"
    [ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || fail "no maintainer"
    # The description says where the database is: the DIRECTORY operand, not only the current
    # directory.
    dpkg-deb -f "$deb" Description | grep >/dev/null 'DIRECTORY' ||
      fail "the description does not name the DIRECTORY operand"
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
    # Lintian's own temporary files go into the scratch directory, which goes at the end: it
    # leaves some in TMPDIR.
    mkdir -p "$scratch/lintian-tmp"
    status=0
    TMPDIR=$scratch/lintian-tmp lintian --fail-on none --display-info --show-overrides "$deb" >"$scratch/lintian.log" 2>&1 ||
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
