#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Stops the cluster that start.sh started for <state-dir> and removes its
# temporary folder (CTest FIXTURES_CLEANUP).
#   stop.sh <state-dir>
set -uo pipefail
state=${1:?usage: stop.sh <state-dir>}
[[ -f "$state/cluster" ]] || exit 0
cluster=$(cat "$state/cluster")
if [[ -d "$cluster/run" ]]; then
  pids=()
  for f in "$cluster"/run/*.pid; do
    [[ -f $f ]] || continue
    pid=$(cat "$f")
    # Only the daemons of this cluster: their command line names its ceph.conf.
    # Killed hard: nothing of a throwaway cluster is kept, and the OSD would
    # first write its whole in-memory store to disk.
    if [[ -n $pid ]] && tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF "$cluster/ceph.conf"; then
      kill -9 "$pid" 2>/dev/null && pids+=("$pid")
    fi
  done
  for pid in "${pids[@]}"; do
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  done
fi
case $cluster in
  */korvane-s3.*) rm -rf "$cluster" ;;
esac
rm -f "$state/cluster" "$state/credentials" "$state/endpoint" "$state/site"
exit 0
