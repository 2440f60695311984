#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Stops the server that start.sh started for <root> (CTest FIXTURES_CLEANUP).
#   stop.sh <root>
set -euo pipefail
root=${1:?usage: stop.sh <root>}
pidfile="$root/_server.pid"
[[ -f "$pidfile" ]] || exit 0
pid=$(cat "$pidfile")
if [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null; then
  # Only our own server: the pid must still be running server.py.
  if tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q "https_server/server.py"; then
    kill "$pid"
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    kill -0 "$pid" 2>/dev/null && kill -9 "$pid"
  fi
fi
rm -f "$pidfile" "$root/_server.port"
