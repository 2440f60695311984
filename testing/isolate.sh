#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs a command of the tests cut off from the rest of the machine, so that two
# test runs (two checkouts, or a test run beside an install by hand) cannot
# meet:
#   - its own network namespace with a loopback of its own: the download
#     address compiled into the test build (127.0.0.1 and a fixed port) is free
#     in every run, and Xvfb's abstract display sockets are private too;
#   - its own updater lock folder: a private folder bound over the user's
#     "/tmp/korvane-<uid>" (in a mount namespace of its own; the rest of /tmp
#     stays as it is, so a checkout or build under /tmp still works), and a
#     private XDG_RUNTIME_DIR (mode 0700) for a lock folder kept there;
#   - a throwaway HOME and TMPDIR, with XDG_CONFIG_HOME, XDG_DATA_HOME,
#     XDG_STATE_HOME and XDG_DESKTOP_DIR cleared so nothing is derived from the
#     real home (no shortcut lands on the real desktop). XDG_CACHE_HOME keeps
#     pointing at the real cache, where the Windows libraries are built;
#   - a PID namespace of its own, whose first process is CMD's parent: when
#     it ends, or the script is killed (SIGKILL, SIGTERM, Ctrl-C), the kernel
#     kills every process left in it, so no background child of a test
#     outlives the run.
# Everything private is on a tmpfs mounted inside the mount namespace: it
# goes with the namespace, however the run ends, and nothing is left on disk.
#
#   isolate.sh CMD [ARGS...]     exit status: CMD's
#
# Root gets the network and mount namespaces directly. Any other user (or root
# where they are refused) gets them inside a user namespace in which it keeps
# its own uid and gid (the kernel must allow unprivileged user namespaces).
# Where neither is possible the script stops with a message, unless
# KORVANE_TEST_ISOLATION=off: then CMD runs with only the private HOME, TMPDIR
# and XDG_RUNTIME_DIR, sharing the network and the lock folder with the rest of
# the machine (one test run at a time, and port 18443/18444 free).
#
# The native test build runs every test program through this script (its
# CROSSCOMPILING_EMULATOR, cmake/testing.cmake); the Windows suite, whose
# HTTPS servers and wine server serve the whole CTest run, runs as one command
# under it (scripts/test-all.sh). Nesting is harmless.
set -euo pipefail

die() { echo "isolate.sh: $*" >&2; exit 125; }

# The private home, runtime folder and TMPDIR below $1, and the environment for them.
# TMPDIR is shared like /tmp (1777, below a folder others may only pass
# through): tests that run a step as another user hand it folders there.
private_env() {
  local top=$1
  chmod 0711 "$top"
  mkdir -m 0700 "$top/home" "$top/run"
  mkdir -m 1777 "$top/tmp"
  export XDG_CACHE_HOME="${XDG_CACHE_HOME:-${HOME:-/nonexistent}/.cache}"
  export HOME="$top/home" XDG_RUNTIME_DIR="$top/run" TMPDIR="$top/tmp"
  unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_STATE_HOME XDG_DESKTOP_DIR DBUS_SESSION_BUS_ADDRESS
  export KORVANE_TEST_ISOLATED=1
}

# Inside the new namespaces (as root there): loopback up, private lock folder, then CMD.
#   isolate.sh --inside UID GID CMD...  (UID empty: stay root; UID is the caller's real uid)
if [ "${1:-}" = "--inside" ]; then
  uid=$2 gid=$3
  shift 3
  ip link set lo up || die "cannot bring up the loopback of the test namespace"
  id=${uid:-$(id -u)}
  # The private folders are on a tmpfs mounted in this mount namespace over a
  # fixed folder of the user's, "/tmp/korvane-isolated-<uid>" (made when
  # missing, left in place, empty, for the next run): it goes with the
  # namespace however the run ends. Inside another isolated run (its tmpfs is
  # mounted there already) the tmpfs is mounted over a new folder of that one
  # (the empty folder goes with the outer run). Where the path is no folder (a file or a link), they go on disk
  # below TMPDIR, removed at the end unless the run is killed.
  mount_point="/tmp/korvane-isolated-$id"
  if mountpoint -q "$mount_point" 2>/dev/null; then
    base=$(mktemp -d "$mount_point/nested.XXXXXX")
    mount -t tmpfs -o mode=0711 korvane-isolated "$base" || die "cannot mount a private tmpfs over $base"
  else
    mkdir -m 0700 "$mount_point" 2>/dev/null || true
    if [ -d "$mount_point" ] && [ ! -L "$mount_point" ]; then
      mount -t tmpfs -o mode=0711 korvane-isolated "$mount_point" ||
        die "cannot mount a private tmpfs over $mount_point"
      base=$mount_point
    else
      echo "isolate.sh: $mount_point is not a folder; the private folders are on disk" >&2
      base=$(mktemp -d "${TMPDIR:-/tmp}/korvane-isolated.XXXXXX")
      trap 'rm -rf "$base" 2>/dev/null || true' EXIT
    fi
  fi
  # The lock folder's path must exist to be mounted over: made as the installer
  # once made it (0700, the user's) when missing, and left in place afterwards
  # since an installer may be using it by then. One that is not a plain folder
  # of the user is left alone.
  lock_dir="/tmp/korvane-$id"
  mkdir -m 0700 "$lock_dir" 2>/dev/null || true
  if [ -d "$lock_dir" ] && [ ! -L "$lock_dir" ] && [ -O "$lock_dir" ]; then
    mkdir -m 0700 "$base/lock"
    mount --bind "$base/lock" "$lock_dir" || die "cannot mount a private folder over $lock_dir"
  else
    echo "isolate.sh: $lock_dir is not a folder of this user; the lock folder is not isolated" >&2
  fi
  # The display of the calling session is out of reach (its sockets are in the
  # other network namespace): the Windows suite starts an Xvfb of its own.
  unset DISPLAY WAYLAND_DISPLAY XAUTHORITY
  private_env "$base"
  cmd=("$@")
  if [ -n "$uid" ]; then
    # Back to the caller's own uid and gid for CMD, in a nested user namespace.
    cmd=(unshare --user --map-user="$uid" --map-group="$gid" -- "$@")
  fi
  status=0
  "${cmd[@]}" || status=$?
  exit "$status"
fi

[ $# -gt 0 ] || die "usage: isolate.sh CMD [ARGS...]"
# Listing a test program's cases (CTest's test discovery, part of the build)
# runs no test: it needs no namespaces, so a build works where they are refused.
for arg in "$@"; do
  [ "$arg" != "--gtest_list_tests" ] || exec "$@"
done
self=$(readlink -f "$0")

# The PID namespace: unshare forks the script's inside part as its first
# process and kills it when unshare itself dies (--kill-child); /proc is
# mounted anew so that the tests' process ids are those of /proc.
pid_ns=(--pid --fork --kill-child --mount-proc)

# namespaced UNSHARE_ARGS...: runs unshare as a child of this script that the
# kernel kills when the script dies (even by SIGKILL), and kills it on
# SIGTERM, SIGINT and SIGHUP (which unshare itself blocks while it waits):
# either way its namespaces, with every process and the tmpfs in them, go.
# Exits with unshare's status, or 128 + the number of the signal that stopped
# the script.
namespaced() {
  # (A command started with & ignores SIGINT and SIGQUIT: env gives them back
  # their default, so that the tests take Ctrl-C as before.)
  env --default-signal=INT,QUIT setpriv --pdeathsig KILL unshare "$@" &
  child=$!
  for sig in TERM:15 INT:2 HUP:1; do
    # shellcheck disable=SC2064  # the child and the signal are fixed now
    trap "kill -KILL $child 2>/dev/null; wait $child 2>/dev/null || true; exit $((128 + ${sig#*:}))" "${sig%:*}"
  done
  status=0
  wait "$child" || status=$?
  exit "$status"
}

# launch EXTRA_UNSHARE_ARGS... -- CMD...: CMD in the namespaces, when this
# system gives them (probed first, a few milliseconds: root in a container may
# be refused too); returns when it does not.
launch() {
  local extra=()
  while [ "$1" != "--" ]; do extra+=("$1"); shift; done
  shift
  if unshare --net --mount "${extra[@]}" true 2>/dev/null; then
    namespaced --net --mount --propagation private "${extra[@]}" -- bash "$self" --inside "" "" "$@"
  fi
  if unshare --user --map-root-user --net --mount "${extra[@]}" true 2>/dev/null; then
    namespaced --user --map-root-user --net --mount --propagation private "${extra[@]}" -- \
      bash "$self" --inside "$(id -u)" "$(id -g)" "$@"
  fi
}
launch "${pid_ns[@]}" -- "$@"
# A container may refuse a PID namespace, or a /proc of its own, and still
# give the others.
if unshare --net --mount true 2>/dev/null || unshare --user --map-root-user --net --mount true 2>/dev/null; then
  echo "isolate.sh: no PID namespace here: a background child of a killed run may outlive it" >&2
  launch -- "$@"
fi
if [ "${KORVANE_TEST_ISOLATION:-}" = "off" ]; then
  echo "isolate.sh: KORVANE_TEST_ISOLATION=off: only HOME, TMPDIR and XDG_RUNTIME_DIR are private;" \
    "the network and the lock folder are shared with the rest of the machine" >&2
  top=$(mktemp -d "${TMPDIR:-/tmp}/korvane-isolated.XXXXXX")
  trap 'rm -rf "$top"' EXIT
  private_env "$top"
  status=0
  "$@" || status=$?
  exit "$status"
fi
die "cannot give the tests namespaces of their own: network and mount namespaces need root" \
  "(or CAP_SYS_ADMIN), and this system refuses unprivileged user namespaces" \
  "(Debian: sysctl kernel.unprivileged_userns_clone=1; in a container, its seccomp/AppArmor profile)." \
  "Run as root, allow them, or set KORVANE_TEST_ISOLATION=off to run the tests sharing" \
  "the loopback ports and /tmp/korvane-$(id -u) with the rest of the machine (one run at a time)."
