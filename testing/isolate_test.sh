#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# testing/isolate.sh: two commands under it at the same time each have what two
# test runs would otherwise fight over (127.0.0.1:18443, a lock in
# /tmp/korvane-<uid>), a private XDG_RUNTIME_DIR (0700), and a HOME and TMPDIR
# that are not the caller's, while the rest of /tmp stays in view; the
# command's exit status comes back, and nothing private is left afterwards,
# nor any process, even when the run is killed.
#   isolate_test.sh ISOLATE_SH PYTHON3 WORK_PARENT
set -uo pipefail
usage="usage: isolate_test.sh ISOLATE_SH PYTHON3 WORK_PARENT"
iso=${1:?$usage}
python=${2:?$usage}
mkdir -p "${3:?$usage}"
work=$(mktemp -d "$3/isolate-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
# A TMPDIR of this test's own: isolate.sh makes its private folders there, so
# the check below sees only those of the commands started here, not those of
# tests running beside it.
mkdir -p "$work/tmp"
export TMPDIR="$work/tmp"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

cat >"$work/probe.py" <<'PY'
import fcntl, os, socket, stat, sys, time
real_home, real_tmpdir, tmp_file = sys.argv[1], sys.argv[2], sys.argv[3]
s = socket.socket()
s.bind(("127.0.0.1", 18443))
s.listen()
d = f"/tmp/korvane-{os.geteuid()}"
os.makedirs(d, mode=0o700, exist_ok=True)
lock = open(os.path.join(d, "probe.lock"), "w")
fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
time.sleep(1)  # both probes hold the port and the lock at the same time
run = os.environ["XDG_RUNTIME_DIR"]
mode = stat.S_IMODE(os.stat(run).st_mode)
assert mode == 0o700, f"XDG_RUNTIME_DIR {run} has mode {mode:o}"
assert os.environ["HOME"] != real_home, "HOME is the caller's"
assert os.environ["TMPDIR"] != real_tmpdir, "TMPDIR is the caller's"
assert os.path.exists(tmp_file), "does not see the rest of /tmp"
print(os.environ.get("KORVANE_TEST_ISOLATED", "") + " ok")
PY
# A file of /tmp that the probes must still see.
marker=$(mktemp "/tmp/korvane-isolate-marker.XXXXXX")
tmp=${TMPDIR:-/tmp}
before=$(ls -d "$tmp"/korvane-isolated.* 2>/dev/null | sort)
for n in 1 2; do
  (bash "$iso" "$python" "$work/probe.py" "${HOME:-/nonexistent}" "${TMPDIR:-}" "$marker" >"$work/out$n" 2>&1) &
done
wait
rm -f "$marker"
for n in 1 2; do
  grep -qx "1 ok" "$work/out$n" || { fail "probe $n:"; sed 's/^/    /' "$work/out$n"; }
done
bash "$iso" bash -c 'exit 7'
[ $? -eq 7 ] || fail "the command's exit status 7 did not come back"

# Killed (SIGKILL, SIGTERM, SIGINT as from Ctrl-C) while a background child
# that ignores hang-ups and terminations is running: that child goes with it,
# and what the command wrote in its HOME and TMPDIR is nowhere on disk. A run
# that ends on its own takes its background child with it too.
# (The child is found by a name of its own in its command line.)
tag="korvane-isolate-orphan-$$-$RANDOM"
orphans() { pgrep -f -- "$tag" || true; }
gone() {  # gone WHAT: waits up to 5 s for every process of the tag to end
  local i
  for i in $(seq 50); do
    [ -z "$(orphans)" ] && return 0
    sleep 0.1
  done
  fail "$1: a background child outlived the run: $(orphans | xargs -r ps -o pid,args -p)"
  pkill -KILL -f -- "$tag" 2>/dev/null || true
}
cat >"$work/linger.sh" <<'SH'
# Leaves files in the private folders and a background child that ignores
# SIGHUP and SIGTERM, then reports where the files are and waits.
trap '' HUP TERM
echo x >"$HOME/leftover"; echo x >"$TMPDIR/leftover"
(trap '' HUP TERM INT; exec -a "$1" sleep 300) &
echo "$HOME $TMPDIR" >"$2.tmp"; mv "$2.tmp" "$2"
[ "$3" = wait ] && wait
exit 0
SH
# Job control: each run in a process group of its own, with SIGINT not
# ignored, so that INT goes to the whole group as a terminal's Ctrl-C does.
set -m
for sig in KILL TERM INT end; do
  ready=$work/ready-$sig
  mode=wait
  [ "$sig" = end ] && mode=end
  bash "$iso" bash "$work/linger.sh" "$tag" "$ready" "$mode" >"$work/out-$sig" 2>&1 &
  pid=$!
  target=$pid
  [ "$sig" = INT ] && target=-$pid
  for i in $(seq 100); do [ -e "$ready" ] && break; sleep 0.1; done
  if [ ! -e "$ready" ]; then
    fail "$sig: the command never started: $(cat "$work/out-$sig")"
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    continue
  fi
  [ "$sig" = end ] || [ -n "$(orphans)" ] || fail "$sig: the background child is not running"
  [ "$sig" = end ] || kill -s "$sig" -- "$target"
  wait "$pid" 2>/dev/null
  gone "$sig"
  read -r home tmpdir <"$ready"
  for f in "$home/leftover" "$tmpdir/leftover"; do
    [ ! -e "$f" ] || fail "$sig: $f is left on disk"
  done
done
set +m

after=$(ls -d "$tmp"/korvane-isolated.* 2>/dev/null | sort)
[ "$before" = "$after" ] || fail "private folders left behind: $(comm -13 <(echo "$before") <(echo "$after"))"
[ "$failures" -eq 0 ] && echo "ok: isolated side by side"
[ "$failures" -eq 0 ]
