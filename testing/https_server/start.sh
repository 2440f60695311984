#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Starts the HTTPS test server in the background for tests that cannot start it
# themselves (the Windows build under Wine: a CTest FIXTURES_SETUP step).
#   start.sh <root> <cert-dir> [port] [cert-name]
# <root> is created and becomes the served folder; port 0 (the default) picks a
# free one. The port lands in <root>/_server.port and the pid in
# <root>/_server.pid; "<root>/_korvane_test_root" marks the folder as one that
# tests may empty. Tests attach with KORVANE_TEST_SERVER_ROOT=<root> (and
# optionally KORVANE_TEST_SERVER_PORT). cert-name: server (default),
# wronghost or untrusted, from make-ca.sh.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=${1:?usage: start.sh <root> <cert-dir> [port] [cert-name]}
certs=${2:?usage: start.sh <root> <cert-dir> [port] [cert-name]}
port=${3:-0}
name=${4:-server}
python=${PYTHON3:-python3}

"$here/stop.sh" "$root" || true
mkdir -p "$root"
: >"$root/_korvane_test_root"
rm -f "$root/_server.port"
"$here/make-ca.sh" "$certs"

setsid "$python" "$here/server.py" --root "$root" --cert "$certs/$name.pem" --key "$certs/$name.key" \
  --port "$port" --port-file "$root/_server.port" >"$root/_server.out" 2>&1 </dev/null &
echo $! >"$root/_server.pid"

for _ in $(seq 1 200); do
  if [[ -s "$root/_server.port" ]]; then
    echo "HTTPS test server on 127.0.0.1:$(cat "$root/_server.port") serving $root"
    exit 0
  fi
  if ! kill -0 "$(cat "$root/_server.pid")" 2>/dev/null; then break; fi
  sleep 0.05
done
echo "HTTPS test server failed to start:" >&2
cat "$root/_server.out" >&2 || true
exit 1
