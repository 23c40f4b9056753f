#!/usr/bin/env bash
# ze-dero on the media a database lives on, through their real drivers: ext2 and exFAT
# (exfat-fuse) and NTFS (ntfs-3g) on loop images, sshfs to an sshd on 127.0.0.1, bindfs, kernel
# overlayfs (the database in the lower layer and in the upper one), and the kernel's own vfat
# (FAT16 and FAT32) inside user-mode-linux, whose guest kernel brings the fat modules this host
# lacks (scripts/media-vfat.sh, which also kills runs there), and NFSv4, NFSv3 and SMB in three
# more guests (scripts/media-share.sh: kills, and one run at a time across two mounts). On each: random
# databases sorted byte for byte as on the build's own disk, a first run that sorts, and the suite's sort cases and its outside-write sweep run with their scratch
# directories on the medium. Each medium is skipped, with the reason, where it cannot be had
# (a driver or tool missing, or one this user may not mount); a failure on one does not stop the
# others. An ordinary user runs every medium such a user can have: overlayfs in a user namespace
# of its own, vfat in user-mode-linux, and FUSE media where /dev/fuse opens for the user.
# Exit 0 when every medium that could be had passed (at least one), 1 when one failed, 3 when
# none could be had ("media: skipped: REASON" last): nothing was tried, which is no pass.
# Needs the build in build/ (scripts/test.sh makes it first); builds it when it is missing.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
self=$root/scripts/media.sh
# The mkfs programs and sshd are in the sbin directories, which an ordinary user's PATH may lack.
PATH=$PATH:/usr/sbin:/sbin
build=$root/build
jobs=${ZE_DERO_JOBS:-$(nproc)}

if [ ! -x "$build/ze-dero" ] || [ ! -x "$build/tests/faults/zedero_fault_tests" ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZE_DERO_WERROR=ON -DZE_DERO_TESTS=ON \
    >/dev/null && cmake --build build -j "$jobs" >/dev/null || { echo "media: build failed"; exit 1; }
fi

as_root=false
[ "$(id -u)" -eq 0 ] && as_root=true
mounts=()
loops=()
pids=()
cleanup() {
  local i
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    umount "${mounts[i]}" 2>/dev/null || umount -l "${mounts[i]}" 2>/dev/null ||
      fusermount3 -uz "${mounts[i]}" 2>/dev/null
  done
  for loop in "${loops[@]}"; do losetup -d "$loop" 2>/dev/null; done
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  # The vfat part cleans up after itself when it is ended.
  [ -n "${vfat_pid:-}" ] && kill "$vfat_pid" 2>/dev/null && wait "$vfat_pid"
  [ -n "${share_pid:-}" ] && kill "$share_pid" 2>/dev/null && wait "$share_pid"
  [ -n "${smb_pid:-}" ] && kill "$smb_pid" 2>/dev/null && wait "$smb_pid"
  [ -n "${nfs3_pid:-}" ] && kill "$nfs3_pid" 2>/dev/null && wait "$nfs3_pid"
  rm -rf "$work"
}

passed=()
failed=()
skipped=()
skip() { skipped+=("$1: $2"); echo "-- $1: skipped: $2"; }

# A fresh random database in $1 and the same one sorted on the build's own disk in $2.
make_pair() {
  "$build/make-sample-database" "$1" --reviews "$3" --order random --deleted-every 7 >/dev/null &&
    mkdir -p "$2" && cp "$1"/* "$2"/ && "$build/ze-dero" "$2" >/dev/null
}

# run_cases SCRATCH LOG PROGRAM FILTER: the test cases FILTER names, with their scratch
# directories in SCRATCH; fails when they fail, and when the filter names none (a renamed test
# must not pass by running nothing).
run_cases() {
  TMPDIR=$1 "$3" --gtest_filter="$4" --gtest_brief=1 >"$2" 2>&1 &&
    grep -q '^\[  PASSED  \] [1-9]' "$2"
}

# The checks on the medium mounted at $2 (named $1): every file of a first run's result as on
# the build's disk, a second run with nothing to do, and the suite's cases there.
check_medium() {
  local name=$1 dir=$2 status=0 reviews
  for reviews in 40 700 5000; do
    local db=$dir/db-$reviews ref=$work/ref-$name-$reviews
    mkdir -p "$db" || { echo "$name: cannot make $db"; return 1; }
    make_pair "$db" "$ref" "$reviews" || { echo "$name: making the database failed"; return 1; }
    local out
    out=$("$build/ze-dero" "$db" 2>&1 >/dev/null) || { echo "$name: first run: $out"; status=1; }
    for file in REVIEW.BVX INDEX.BVX TITLE.BVX LATEST.BVX; do
      cmp -s "$db/$file" "$ref/$file" || { echo "$name: $reviews reviews: $file differs"; status=1; }
    done
    [ "$(ls "$db" | tr '\n' ' ')" = "INDEX.BVX LATEST.BVX REVIEW.BVX TITLE.BVX " ] ||
      { echo "$name: left behind: $(ls "$db")"; status=1; }
    out=$("$build/ze-dero" "$db" 2>&1 >/dev/null) || { echo "$name: second run: $out"; status=1; }
    "$build/ze-dero-list" "$db" | grep -q "in title order" ||
      { echo "$name: the lister does not see it sorted"; status=1; }
    rm -rf "$db"
  done
  check_leftovers "$name" "$dir" || status=1
  # The suite's end-to-end sort cases and the outside-write sweep, their scratch on the medium.
  mkdir -p "$dir/scratch"
  run_cases "$dir/scratch" "$work/$name-e2e.log" "$build/tests/e2e/zedero_e2e_tests" \
    'Databases/SortRunTest.*:SortRun.*' ||
    { echo "$name: sort cases failed:"; tail -20 "$work/$name-e2e.log"; status=1; }
  # The sweep's cases of a FAT medium's times and of a share's are stand-ins that make the run
  # take the times as coming from elsewhere, and judge by contents. A FUSE driver's own times are
  # taken so already: there both are the sweep of the medium's own times, plus times that the
  # run then never reads, and the share's stand-in, which reads every file at every call, took
  # over 8 minutes on sshfs. They run on the kernel's media, where they change the rules, with
  # the single writes after the copies and after the commit.
  local sweep='*OutsideWrite.*:OutsideWriteAfter*'
  on_fuse "$dir" && sweep='*OutsideWrite.*-*/OfAFatMedium:*/OfAShare'
  run_cases "$dir/scratch" "$work/$name-write.log" "$build/tests/faults/zedero_fault_tests" \
    "$sweep" ||
    { echo "$name: outside write sweep failed:"; tail -20 "$work/$name-write.log"; status=1; }
  rm -rf "$dir/scratch"
  return "$status"
}

# Whether directory $1 is on any FUSE driver's mount: fuse.DRIVER, or fuseblk, a driver of one
# local device (exfat-fuse, ntfs-3g).
on_fuse() {
  local type
  type=$(findmnt -n -o FSTYPE --target "$1")
  [ "$type" = fuse ] || [ "${type#fuse}" != "$type" ]
}

# A temporary an earlier run left, fresh: removed where the lock keeps every run out; left alone
# with code 92 where it does not (a FUSE mount: another mount's run may be writing it), until it
# and the data files are 5 minutes old.
check_leftovers() {
  local name=$1 db=$2/leftovers type out
  mkdir -p "$db" && make_pair "$db" "$work/ref-$name-leftovers" 60 || return 1
  head -c 691 "$db/REVIEW.BVX" >"$db/REVIEW.TMP"
  type=$(findmnt -n -o FSTYPE --target "$db")
  local fuse=false
  if [ "$type" = fuse ] || [ "${type#fuse.}" != "$type" ]; then fuse=true; fi
  # The lister foretells what the run does, from the run's own rule.
  if "$build/ze-dero-list" "$db" | grep -q "fails with code 92 at step 845"; then
    $fuse || { echo "$name: the lister foretells 92 for a leftover on $type"; return 1; }
  else
    ! $fuse || { echo "$name: the lister does not foretell 92 for a fresh leftover"; return 1; }
  fi
  out=$("$build/ze-dero" "$db" 2>&1 >/dev/null)
  if $fuse; then
    case $out in
      *"error 92 at step 845"*) ;;
      *) echo "$name: a fresh leftover on $type was not left alone: $out"; return 1 ;;
    esac
    [ -f "$db/REVIEW.TMP" ] || { echo "$name: the fresh leftover was removed"; return 1; }
    touch -d '10 minutes ago' "$db"/*
    out=$("$build/ze-dero" "$db" 2>&1 >/dev/null) || { echo "$name: an old leftover: $out"; return 1; }
  elif [ -n "$out" ]; then
    echo "$name: a leftover on $type: $out"
    return 1
  fi
  [ ! -e "$db/REVIEW.TMP" ] || { echo "$name: the leftover is still there"; return 1; }
  for file in REVIEW.BVX INDEX.BVX TITLE.BVX LATEST.BVX; do
    cmp -s "$db/$file" "$work/ref-$name-leftovers/$file" ||
      { echo "$name: after the leftover: $file differs"; return 1; }
  done
  rm -rf "$db"
}

# An ordinary user mounts tmpfs and overlayfs in a user namespace of its own, in which it is root
# (unshare -rm; the kernel allows both there), with a mount namespace that ends with it, mounts
# and all. The checks go back to the user's own id in a user namespace nested in that one: the
# user's id and no capabilities, as the user's own runs would have. Both run this script again,
# for one of its functions (--call); for root both are the plain call.
in_namespace() {
  local out
  out=$(unshare --user --map-root-user --mount true 2>&1) ||
    { echo "no user namespace for $(id -un): $out" >"$work/why"; return 3; }
  ZE_DERO_MEDIA_WORK=$work ZE_DERO_MEDIA_USER="$(id -u):$(id -g)" \
    unshare --user --map-root-user --mount --propagation private bash "$self" --call "$@"
}
as_user() {
  if [ -n "${ZE_DERO_MEDIA_USER:-}" ]; then
    unshare --user --map-user="${ZE_DERO_MEDIA_USER%:*}" --map-group="${ZE_DERO_MEDIA_USER#*:}" \
      env -u ZE_DERO_MEDIA_USER bash "$self" --call "$@"
  else
    "$@"
  fi
}

# try_medium NAME SETUP: SETUP mounts the medium and sets `where` to its directory, or sets `why`
# to the reason it cannot; then the checks there. 0 passed, 1 failed, 3 not had (why in
# $work/why).
try_medium() {
  local name=$1
  shift
  where='' why=''
  "$@" 2>"$work/setup.log" || true
  if [ -z "$where" ]; then
    echo "${why:-could not be set up: $(tail -1 "$work/setup.log")}" >"$work/why"
    return 3
  fi
  as_user check_medium "$name" "$where"
}

# run_medium NAME [--own-namespace] FUNCTION ARGS: FUNCTION NAME ARGS tries the medium, as
# try_medium does; with --own-namespace an ordinary user runs it in a namespace of its own
# (in_namespace).
run_medium() {
  local name=$1 start=$SECONDS status
  shift
  rm -f "$work/why"
  if [ "$1" = --own-namespace ]; then
    shift
    if $as_root; then "$1" "$name" "${@:2}"; else in_namespace "$1" "$name" "${@:2}"; fi
  else
    "$1" "$name" "${@:2}"
  fi
  status=$?
  if [ "$status" -eq 3 ] && [ -s "$work/why" ]; then
    skip "$name" "$(cat "$work/why")"
  elif [ "$status" -eq 0 ]; then
    passed+=("$name")
    echo "-- $name: passed in $((SECONDS - start))s"
  else
    failed+=("$name")
    echo "-- $name: FAILED after $((SECONDS - start))s"
  fi
}

have() { command -v "$1" >/dev/null 2>&1; }

# NAME SIZE_MB: `loop`, a loop device on a new image; for an ordinary user, who may not set up
# loop devices, the image file itself (the FUSE drivers take a file).
image() {
  truncate -s "${2}M" "$work/$1.img" || return 1
  if ! $as_root; then loop=$work/$1.img; return; fi
  loop=$(losetup -f --show "$work/$1.img") && loops+=("$loop")
}

# FUSE needs /dev/fuse open for reading and writing by whoever mounts (libfuse opens it itself
# before it would ask fusermount3): udev makes it 0666, a container may leave it 0600 root's.
fuse_opens() {
  [ -c /dev/fuse ] || { why="no /dev/fuse"; return 1; }
  (exec 3<>/dev/fuse) 2>/dev/null && return
  why="FUSE: /dev/fuse ($(stat -c '%A %U' /dev/fuse)) does not open for $(id -un)"
  return 1
}

setup_ext2() {
  have mke2fs || { why="no mke2fs (e2fsprogs)"; return; }
  grep -qw ext2 /proc/filesystems || { why="the kernel has no ext2"; return; }
  $as_root || { why="the kernel's ext2 mounts a loop device, which only root may set up"; return; }
  local dir=$work/ext2
  image ext2 64 && mke2fs -q -t ext2 "$loop" && mkdir -p "$dir" && mount -t ext2 "$loop" "$dir" &&
    mounts+=("$dir") && where=$dir
}

setup_exfat() {
  have mkfs.exfat || { why="no mkfs.exfat (exfatprogs)"; return; }
  have mount.exfat-fuse || { why="no mount.exfat-fuse (exfat-fuse)"; return; }
  fuse_opens || return
  local dir=$work/exfat
  image exfat 64 && mkfs.exfat "$loop" >/dev/null && mkdir -p "$dir" &&
    mount.exfat-fuse "$loop" "$dir" >/dev/null && mounts+=("$dir") && where=$dir
}

setup_ntfs() {
  have mkfs.ntfs || { why="no mkfs.ntfs (ntfs-3g)"; return; }
  have ntfs-3g || { why="no ntfs-3g"; return; }
  fuse_opens || return
  local dir=$work/ntfs
  image ntfs 64 && mkfs.ntfs -Q -F "$loop" >/dev/null && mkdir -p "$dir" &&
    ntfs-3g "$loop" "$dir" && mounts+=("$dir") && where=$dir
}

setup_bindfs() {
  have bindfs || { why="no bindfs"; return; }
  fuse_opens || return
  local dir=$work/bindfs
  # bindfs asks for allow_other unless told not to, which fuse.conf refuses an ordinary user.
  local others=()
  $as_root || others=(--no-allow-other)
  mkdir -p "$work/bindfs-source" "$dir" && bindfs "${others[@]}" "$work/bindfs-source" "$dir" &&
    mounts+=("$dir") && where=$dir
}

# An sshd of the test's own on 127.0.0.1, with a key made for it, and sshfs through it.
setup_sshfs() {
  have sshfs || { why="no sshfs"; return; }
  [ -x /usr/sbin/sshd ] || { why="no sshd (openssh-server)"; return; }
  have ssh-keygen || { why="no ssh-keygen"; return; }
  fuse_opens || return
  local ssh=$work/ssh port dir=$work/sshfs
  # sshd run by an ordinary user lets in that user only, and needs no privilege separation.
  mkdir -p "$ssh" "$work/sshfs-source" && chmod 700 "$ssh" && { ! $as_root || mkdir -p /run/sshd; }
  ssh-keygen -q -t ed25519 -N '' -f "$ssh/host" && ssh-keygen -q -t ed25519 -N '' -f "$ssh/user" &&
    cp "$ssh/user.pub" "$ssh/authorized_keys" || return 1
  port=$((20000 + RANDOM % 20000))
  cat >"$ssh/sshd_config" <<EOF
ListenAddress 127.0.0.1
Port $port
HostKey $ssh/host
AuthorizedKeysFile $ssh/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
StrictModes no
Subsystem sftp internal-sftp
PidFile $ssh/sshd.pid
EOF
  /usr/sbin/sshd -D -f "$ssh/sshd_config" -E "$ssh/sshd.log" </dev/null >/dev/null 2>&1 &
  pids+=($!)
  local tries=0
  while ! (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null; do
    tries=$((tries + 1))
    [ "$tries" -gt 50 ] && { why="sshd did not start: $(tail -1 "$ssh/sshd.log")"; return; }
    sleep 0.1
  done
  mkdir -p "$dir" &&
    sshfs -p "$port" -o IdentityFile="$ssh/user",StrictHostKeyChecking=no \
      -o UserKnownHostsFile=/dev/null,LogLevel=ERROR,BatchMode=yes \
      "$(id -un)@127.0.0.1:$work/sshfs-source" "$dir" && mounts+=("$dir") && where=$dir
}

# Kernel overlayfs on a tmpfs; the checks write through the merged view, so what they sort
# starts in the upper layer. The lower layer's case is overlay_lower.
setup_overlay() {
  grep -qw overlay /proc/filesystems || { why="the kernel has no overlayfs"; return; }
  local base=$work/overlay
  mkdir -p "$base" && mount -t tmpfs tmpfs "$base" && mounts+=("$base") &&
    mkdir -p "$base/lower" "$base/upper" "$base/work" "$base/merged" &&
    mount -t overlay overlay \
      -o "lowerdir=$base/lower,upperdir=$base/upper,workdir=$base/work" "$base/merged" &&
    mounts+=("$base/merged") && where=$base/merged
}

# The database made in the lower layer before the overlay is mounted: the first run must sort.
# Tries the medium as try_medium does (NAME is not needed).
overlay_lower() {
  grep -qw overlay /proc/filesystems || { echo "the kernel has no overlayfs" >"$work/why"; return 3; }
  local base=$work/overlay-lower status=0 reviews out
  mkdir -p "$base" && out=$(mount -t tmpfs tmpfs "$base" 2>&1) && mounts+=("$base") ||
    { echo "could not be set up: $out" >"$work/why"; return 3; }
  for reviews in 40 5000; do
    mkdir -p "$base/lower-$reviews" "$base/upper-$reviews" "$base/work-$reviews" "$base/merged-$reviews"
    as_user make_pair "$base/lower-$reviews" "$work/ref-lower-$reviews" "$reviews" || status=1
    cp -a "$base/lower-$reviews" "$work/lower-before-$reviews"
    mount -t overlay overlay -o "lowerdir=$base/lower-$reviews,upperdir=$base/upper-$reviews,workdir=$base/work-$reviews" \
      "$base/merged-$reviews" && mounts+=("$base/merged-$reviews") || { status=1; continue; }
    out=$(as_user "$build/ze-dero" "$base/merged-$reviews" 2>&1 >/dev/null) || { echo "overlay lower: $out"; status=1; }
    for file in REVIEW.BVX INDEX.BVX TITLE.BVX LATEST.BVX; do
      cmp -s "$base/merged-$reviews/$file" "$work/ref-lower-$reviews/$file" ||
        { echo "overlay lower: $reviews reviews: $file differs"; status=1; }
      cmp -s "$base/lower-$reviews/$file" "$work/lower-before-$reviews/$file" ||
        { echo "overlay lower: the lower layer's $file changed"; status=1; }
    done
  done
  return "$status"
}

# The user's side of a medium tried in its own namespaces: a function of this script, with the
# parent's scratch directory.
if [ "${1:-}" = --call ]; then
  shift
  work=$ZE_DERO_MEDIA_WORK
  "$@"
  exit
fi

work=$(mktemp -d /tmp/ze-dero-media-XXXXXX)
trap cleanup EXIT
vfat_pid=
if [ -x scripts/media-vfat.sh ]; then
  scripts/media-vfat.sh "$build" >"$work/vfat.log" 2>&1 &
  vfat_pid=$!
fi
share_pid= smb_pid= nfs3_pid=
if [ -x scripts/media-share.sh ]; then
  ZE_DERO_SHARES=nfs scripts/media-share.sh "$build" >"$work/share.log" 2>&1 &
  share_pid=$!
  ZE_DERO_SHARES=smb scripts/media-share.sh "$build" >"$work/smb.log" 2>&1 &
  smb_pid=$!
  ZE_DERO_SHARES=nfs3 scripts/media-share.sh "$build" >"$work/nfs3.log" 2>&1 &
  nfs3_pid=$!
fi
run_medium "ext2" try_medium setup_ext2
run_medium "exFAT (exfat-fuse)" try_medium setup_exfat
run_medium "NTFS (ntfs-3g)" try_medium setup_ntfs
run_medium "bindfs" try_medium setup_bindfs
run_medium "sshfs to 127.0.0.1" try_medium setup_sshfs
run_medium "overlayfs, upper layer" --own-namespace try_medium setup_overlay
run_medium "overlayfs, lower layer" --own-namespace overlay_lower
# wait_guest NAME PID LOG: the result of a guest's part started in the background, its log shown
# but for its "skipped: " lines, whose last gives the reason when the part is skipped (status 3).
wait_guest() {
  local name=$1 status
  wait "$2"
  status=$?
  grep -v '^skipped: ' "$3"
  case $status in
    0) passed+=("$name"); echo "-- $name: passed" ;;
    3) skip "$name" "$(sed -n 's/^skipped: //p' "$3" | tail -1)" ;;
    *) failed+=("$name"); echo "-- $name: FAILED" ;;
  esac
}

# The kernel's vfat, in user-mode-linux (scripts/media-vfat.sh), started first so that its guest
# runs beside the rest.
if [ -n "$vfat_pid" ]; then
  wait_guest "vfat (FAT16, FAT32)" "$vfat_pid" "$work/vfat.log"
  vfat_pid=
fi

# NFS, in user-mode-linux (scripts/media-share.sh), started beside the vfat guest.
if [ -n "$share_pid" ]; then
  wait_guest "NFS" "$share_pid" "$work/share.log"
  share_pid=
fi
if [ -n "$smb_pid" ]; then
  wait_guest "SMB" "$smb_pid" "$work/smb.log"
  smb_pid=
fi
if [ -n "$nfs3_pid" ]; then
  wait_guest "NFSv3" "$nfs3_pid" "$work/nfs3.log"
  nfs3_pid=
fi

echo "media: ${#passed[@]} passed, ${#failed[@]} failed, ${#skipped[@]} skipped"
for line in "${skipped[@]}"; do echo "  skipped: $line"; done
if [ ${#failed[@]} -gt 0 ]; then
  printf '  FAILED: %s\n' "${failed[@]}"
  exit 1
fi
if [ ${#passed[@]} -eq 0 ]; then
  reasons=$(printf '%s; ' "${skipped[@]}")
  echo "media: skipped: no medium could be had: ${reasons%; }"
  exit 3
fi
