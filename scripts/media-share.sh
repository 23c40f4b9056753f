#!/usr/bin/env bash
# ze-dero on network shares, where this machine's kernel has no client for them: Debian's
# user-mode-linux boots a guest kernel as a process, with this machine's / as its root (hostfs),
# and that kernel brings the nfs, nfsd and cifs modules. Each share has a guest of its own, side
# by side: its server (the kernel's nfsd with rpcbind and mountd; samba's smbd) exports a tmpfs of
# the guest's over the loopback, and the guest mounts it twice, as two machines would: two
# superblocks and, on NFS, two clients to the server, so that what one mount knows of the other's
# locks is only what the server tells. On each share: random databases sorted byte for byte as on
# this machine's disk, kills at calls spread over a whole run each recovered by the next plain
# run, and one run at a time across the two mounts: a run held at work through one mount, through
# the other the lister foretells 92 and a run stops with it, nothing changed; released, the first
# ends as a clean run would. The shares ZE_DERO_SHARES names ("nfs" for NFSv4, "nfs3", "smb",
# "nfs smb"; NFSv4 by default); scripts/media.sh runs one of these scripts for each, side by side.
# Usage: media-share.sh BUILD_DIR. Exit 0 passed, 1 failed, 3 skipped (the reason on the last line).
set -uo pipefail
build=${1:?usage: media-share.sh BUILD_DIR}

skip() {
  echo "skipped: $1"
  exit 3
}

[ "$(id -u)" -eq 0 ] || skip "the guest's servers need root"
uml=$(command -v linux.uml || command -v linux) || skip "no user-mode-linux (the linux program)"
modules=$(ls -d /usr/lib/uml/modules/* 2>/dev/null | sort -V | tail -1)
[ -n "$modules" ] && [ -f "$modules/modules.dep" ] || skip "no user-mode-linux modules in /usr/lib/uml/modules"
for module in fs/nfsd/nfsd.ko fs/nfs/nfsv4.ko fs/nfs/nfsv3.ko fs/lockd/lockd.ko fs/smb/client/cifs.ko; do
  [ -f "$modules/kernel/$module" ] || skip "user-mode-linux has no $module"
done
shares=${ZE_DERO_SHARES:-nfs}
tools="busybox ip flock"
case " $shares " in *" nfs "* | *" nfs3 "*) tools="$tools rpcbind rpc.nfsd rpc.mountd exportfs mount.nfs" ;; esac
case " $shares " in *" nfs3 "*) tools="$tools rpc.statd" ;; esac
case " $shares " in *" smb "*) tools="$tools smbd smbpasswd mount.cifs" ;; esac
for tool in $tools; do
  PATH=$PATH:/usr/sbin:/sbin command -v "$tool" >/dev/null ||
    skip "no $tool (Debian: busybox iproute2 util-linux rpcbind nfs-kernel-server; for SMB samba cifs-utils)"
done
for program in ze-dero ze-dero-list tests/crash/ze-dero-killable make-sample-database; do
  [ -x "$build/$program" ] || skip "no $build/$program: build with the tests first"
done

work=$(mktemp -d /tmp/ze-dero-share-XXXXXX) || exit 1
guests=()
watchdog_pid=
# Each guest makes a session of its own for itself and its processes: ended all together, at once
# (it takes SIGTERM for a request to its init, which does not end it).
end_guests() {
  [ -n "$watchdog_pid" ] && kill "$watchdog_pid" 2>/dev/null
  for pid in "${guests[@]}"; do
    kill -KILL -- "-$pid" 2>/dev/null || kill -KILL "$pid" 2>/dev/null
  done
  watchdog_pid=
  guests=()
}
cleanup() {
  end_guests
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' TERM INT
mkdir "$work/bin"
for program in ze-dero ze-dero-list tests/crash/ze-dero-killable make-sample-database; do
  cp "$build/$program" "$work/bin/"
done
cp "$(dirname "$0")/media-guest-checks.sh" "$work/guest-checks.sh" || exit 1

# Random databases and each one sorted here, on this machine's disk: what a share must give.
sizes="40 5000"
for reviews in $sizes 60; do
  "$build/make-sample-database" "$work/source-$reviews" --reviews "$reviews" --order random \
    --deleted-every 7 >/dev/null || exit 1
  cp -r "$work/source-$reviews" "$work/sorted-$reviews"
  "$build/ze-dero" "$work/sorted-$reviews" >/dev/null || { echo "sorting the reference failed"; exit 1; }
done

# What is tried on one share, mounted at A and again at B; one line per check: "PASS what" or
# "FAIL what: why".
cat >"$work/cases.sh" <<'EOF'
name=$1 a=$2 b=$3 work=$4
bin=$work/bin
report() { echo "$1 $name: $2"; }
. "$work/guest-checks.sh"
# A run that a killed run's copy commands still hold off (92, as its advice says) is tried
# again once they have ended: 20 s at most.
plain_run() {
  local out i
  for i in $(seq 100); do
    out=$("$bin/ze-dero" "$1" 2>&1 >/dev/null) && { printf '%s' "$out"; return 0; }
    case $out in *"error 92 "*) sleep 0.2 ;; *) break ;; esac
  done
  printf '%s' "$out"
  return 1
}

for reviews in $SIZES; do
  db=$a/sort-$reviews
  mkdir "$db" && cp "$work/source-$reviews"/* "$db"/ || { report FAIL "copying $reviews reviews"; continue; }
  if ! out=$("$bin/ze-dero" "$db" 2>&1 >/dev/null); then
    report FAIL "$reviews reviews: the first run: $out"
  elif ! why=$(as_reference "$b/sort-$reviews" "$work/sorted-$reviews"); then
    report FAIL "$reviews reviews, seen through the other mount: $why"
  elif ! out=$("$bin/ze-dero" "$b/sort-$reviews" 2>&1 >/dev/null) || [ -n "$out" ]; then
    report FAIL "$reviews reviews: the second run, through the other mount: $out"
  elif ! "$bin/ze-dero-list" "$db" | grep -q "in title order"; then
    report FAIL "$reviews reviews: the lister does not see it sorted"
  else
    report PASS "$reviews reviews sorted byte for byte as on this machine's disk"
  fi
  rm -rf "$db"
done

# Kills at calls spread over a whole run, each recovered by one plain run.
kill_sweep "$a/kill" "$work/source-60" "$work/sorted-60" "$work/calls-$KIND" 0 plain_run

# One run at a time across the two mounts: a run held at a call a third and two thirds into its
# work through A; through B the lister foretells 92 and a run stops with it, changing nothing;
# released, the first run ends as a clean run would.
for part in 1 2; do
  db=$a/lock-$part b_db=$b/lock-$part held=$work/held-$KIND release=$work/release-$KIND
  at=$((part * calls / 3))
  rm -f "$held" "$release"
  mkdir "$db" && cp "$work/source-60"/* "$db"/
  ZE_DERO_HOLD_AT=$at ZE_DERO_HELD=$held ZE_DERO_RELEASE=$release \
    "$bin/ze-dero-killable" "$db" >"$work/held-run-$KIND" 2>&1 &
  first=$!
  for _ in $(seq 300); do [ -s "$held" ] && break; sleep 0.1; done
  if [ ! -s "$held" ]; then
    report FAIL "the lock, held at call $at of $calls: the run through one mount was never held"
  else
    # The copy commands of a run held after its commit go on: what they leave is the run's.
    for _ in $(seq 200); do grep -qx cp /proc/[0-9]*/comm 2>/dev/null || break; sleep 0.1; done
    # Looked at through the held run's mount, which sees its own writes as they are.
    before=$(cd "$db" && ls && cat -- * | md5sum)
    foretold=$("$bin/ze-dero-list" "$b_db" 2>&1)
    out=$("$bin/ze-dero" "$b_db" 2>&1 >/dev/null)
    status=$?
    after=$(cd "$db" && ls && cat -- * | md5sum)
    if ! printf '%s\n' "$foretold" | grep -q "it fails with code 92 at step 0"; then
      report FAIL "the lock, held at call $at: the lister through the other mount does not foretell 92: $(printf '%s' "$foretold" | grep -m1 -e 'Dropped by the next run' -e 'ze-dero-list:' || printf '%s' "$foretold" | tail -2)"
    elif [ "$status" -ne 1 ] || [ "${out#*error 92 at step 0}" = "$out" ]; then
      report FAIL "the lock, held at call $at: a run through the other mount ended $status: $out"
    elif [ "$before" != "$after" ]; then
      report FAIL "the lock, held at call $at: the refused run changed the directory"
    else
      report PASS "a run held at call $at of $calls through one mount: through the other foretold and refused with 92 ($out), nothing changed"
    fi
  fi
  touch "$release"
  wait "$first"
  status=$?
  if [ "$status" -ne 0 ]; then
    report FAIL "the lock, held at call $at: the held run then ended $status: $(cat "$work/held-run-$KIND")"
  elif ! why=$(as_reference "$b_db" "$work/sorted-60"); then
    report FAIL "the lock, held at call $at: after the held run $why"
  fi
  rm -rf "$db"
done
EOF

# The guest's init: its own /run and /var/lib/nfs (never this machine's), the loopback, the
# modules, the server and two mounts of its share; the cases; then the guest powers off.
cat >"$work/guest.sh" <<EOF
#!/bin/sh
export PATH=/usr/sbin:/usr/bin:/sbin:/bin SIZES="$sizes" KILLS=${ZE_DERO_SHARE_KILLS:-15}
# The kind of share is the guest's last argument: the kernel hands it to init.
KIND=\$1
export KIND
work=$work
modules=$modules
EOF
cat >>"$work/guest.sh" <<'EOF'
results=$work/results-$KIND
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t tmpfs tmpfs /run
mount -t tmpfs tmpfs /var/lib/nfs
[ -e /dev/fd ] || ln -s /proc/self/fd /dev/fd
ip link set lo up
# A module with those it needs first, from the guest kernel's own list; built-in ones are there.
load() {
  for name in "$@"; do
    line=$(grep -E "(^|/)$name\.ko:" "$modules/modules.dep" | head -1)
    if [ -z "$line" ]; then
      grep -qE "(^|/)$name\.ko\$" "$modules/modules.builtin" ||
        echo "FAIL guest: no module $name" >>"$results"
      continue
    fi
    for dep in $(echo ${line#*:} | tr ' ' '\n' | tac) ${line%%:*}; do
      grep -q "^$(basename "$dep" .ko | tr - _) " /proc/modules ||
        busybox insmod "$modules/$dep" 2>>"$work/insmod-$KIND"
    done
  done
}
echo BOOTED >>"$results"
a=$work/$KIND-a b=$work/$KIND-b export=$work/$KIND-export
mkdir -p "$a" "$b" "$export"
mount -t tmpfs tmpfs "$export"
if [ "$KIND" = nfs ] || [ "$KIND" = nfs3 ]; then
  load nfsd nfsv4 nfsv3
  mkdir -p /var/lib/nfs/rpc_pipefs /run/rpcbind
  touch /var/lib/nfs/etab /var/lib/nfs/rmtab
  mount -t nfsd nfsd /proc/fs/nfsd
  mount -t rpc_pipefs rpc_pipefs /var/lib/nfs/rpc_pipefs
  # A fresh server grants no lock in its grace period, kept for clients it had before to take
  # theirs back: the shortest there is (10 s), and waited out below before the cases begin.
  echo 10 >/proc/fs/nfsd/nfsv4leasetime
  echo 10 >/proc/fs/nfsd/nfsv4gracetime
  rpcbind -w && exportfs -o rw,no_root_squash,fsid=0,insecure,sync,no_subtree_check "127.0.0.0/8:$export" &&
    rpc.mountd 2>/dev/null && rpc.nfsd 4 || echo "FAIL guest: the NFS server did not start" >>"$results"
  # NFSv3's locks go through lockd, which needs rpc.statd on both sides. It keeps its state in
  # /var/lib/nfs, this guest's own tmpfs, and starts only where that is there and its user's.
  if [ "$KIND" = nfs3 ]; then
    mkdir -p /var/lib/nfs/sm /var/lib/nfs/sm.bak && : >/var/lib/nfs/state &&
      chown -R statd /var/lib/nfs/sm /var/lib/nfs/sm.bak /var/lib/nfs/state 2>/dev/null
    rpc.statd 2>>"$work/statd-$KIND" || echo "FAIL guest: rpc.statd did not start: $(cat "$work/statd-$KIND")" >>"$results"
  fi
  # Two clients to the server, as two machines are: one mount's NFSv4.1+ client names itself by
  # this machine's name alone, so that two such mounts would be one client to it (a delegation
  # one holds is never recalled for the other); NFSv4.0's name holds the server's address too.
  # NFSv3 has no clients of its own: two addresses, two superblocks, and each process's locks go
  # to the server's lockd under an owner of their own.
  if [ "$KIND" = nfs3 ]; then
    mount -t nfs -o vers=3 "127.0.0.1:$export" "$a" && mount -t nfs -o vers=3 "127.0.0.2:$export" "$b"
  else
    mount -t nfs -o vers=4.2 127.0.0.1:/ "$a" && mount -t nfs -o vers=4.0 127.0.0.2:/ "$b"
  fi || echo "FAIL guest: mounting the NFS export twice failed" >>"$results"
  # flock on NFS is a record lock on the server: it waits for the grace period to end.
  : >"$a/.grace"
  flock -w 60 "$a/.grace" true || echo "FAIL guest: the NFS server granted no lock in 60 s" >>"$results"
  rm -f "$a/.grace"
else
  load cifs hmac cmac ecb ccm gcm sha512_generic ghash-generic ctr gf128mul
  smb=$work/smb
  mkdir -p "$smb/private" "$smb/lock" "$smb/state" "$smb/cache" "$smb/pid" "$smb/log"
  cat >"$smb/smb.conf" <<EOC
[global]
server role = standalone server
interfaces = lo
bind interfaces only = yes
disable netbios = yes
smb ports = 445
private dir = $smb/private
lock directory = $smb/lock
state directory = $smb/state
cache directory = $smb/cache
pid directory = $smb/pid
ncalrpc dir = $smb/ncalrpc
log file = $smb/log/%m
passdb backend = tdbsam:$smb/private/passdb.tdb
load printers = no
printcap name = /dev/null
server min protocol = SMB2_02
[share]
path = $export
read only = no
force user = root
store dos attributes = no
ea support = no
EOC
  password=ze-dero-$$
  { echo "$password"; echo "$password"; } | smbpasswd -c "$smb/smb.conf" -s -a root >/dev/null &&
    smbd -D -s "$smb/smb.conf" || echo "FAIL guest: smbd did not start" >>"$results"
  # smbd writes its pid before it listens: the first mount is tried until it connects.
  for _ in $(seq 100); do
    mount -t cifs //127.0.0.1/share "$a" -o "username=root,password=$password,vers=3.0" 2>/dev/null &&
      break
    sleep 0.2
  done
  mountpoint -q "$a" &&
    mount -t cifs //127.0.0.1/share "$b" -o "username=root,password=$password,vers=3.0,nosharesock" ||
    echo "FAIL guest: mounting the share twice failed" >>"$results"
fi
if [ "$(stat -c %d "$a")" = "$(stat -c %d "$b")" ]; then
  echo "FAIL guest: the two mounts share one superblock" >>"$results"
fi
case $KIND in nfs) name="NFSv4.2" ;; nfs3) name="NFSv3" ;; *) name="SMB 3.0 (samba)" ;; esac
sh "$work/cases.sh" "$name" "$a" "$b" "$work" >>"$results" 2>&1
umount "$a" "$b"
echo DONE >>"$results"
busybox poweroff -f
EOF
chmod 755 "$work/guest.sh"

start=$SECONDS
for kind in $shares; do
  : >"$work/results-$kind"
  # The kernel hands init the words it does not know as its arguments.
  "$uml" mem=384M rootfstype=hostfs rootflags=/ rw init="$work/guest.sh" con=null \
    con0=fd:0,fd:1 quiet "$kind" </dev/null >"$work/console-$kind.log" 2>&1 &
  guests+=($!)
done
# 10 minutes at most (they take 1 to 2).
(
  trap 'kill "$nap" 2>/dev/null; exit 0' TERM
  sleep 600 &
  nap=$!
  wait "$nap" && for pid in "${guests[@]}"; do kill -KILL -- "-$pid" 2>/dev/null || kill -KILL "$pid"; done
) >/dev/null 2>&1 &
watchdog_pid=$!
for pid in "${guests[@]}"; do wait "$pid"; done
end_guests
took=$((SECONDS - start))

status=0 ran=0
for kind in $shares; do
  results=$work/results-$kind
  if ! grep -q '^BOOTED' "$results"; then
    last=$(grep -v '^$' "$work/console-$kind.log" | tail -1)
    echo "the $kind guest did not boot: ${last:-it printed nothing}"
    continue
  fi
  ran=$((ran + 1))
  grep -E '^(PASS|FAIL) ' "$results"
  grep -q '^FAIL ' "$results" && status=1
  grep -q '^DONE' "$results" || { echo "FAIL $kind: the guest did not finish in time"; status=1; }
  # Every check must have said how it went: one that could not even start says nothing, and
  # must not pass by that.
  expected=$(($(echo $sizes | wc -w) + 1 + 2))
  reported=$(grep -c -E '^(PASS|FAIL) ' "$results")
  if [ "$reported" -lt "$expected" ]; then
    echo "FAIL $kind: $reported of the $expected checks reported how they went"
    status=1
  fi
done
[ "$ran" -gt 0 ] || skip "user-mode-linux did not boot"
[ "$ran" -eq "$(echo $shares | wc -w)" ] || status=1
echo "shares: the guests took ${took}s"
exit "$status"
