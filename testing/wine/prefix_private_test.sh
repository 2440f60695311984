#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The Wine prefix of the test build keeps its user folders (Desktop,
# Documents...) to itself: none is a link out of the prefix, which is what
# Wine makes them into the host's home (scripts/wine-run.sh replaces them).
#   prefix_private_test.sh PREFIX
set -uo pipefail
prefix=${1:?usage: prefix_private_test.sh PREFIX}
[ -d "$prefix/drive_c/users" ] || { echo "no Wine prefix at $prefix"; exit 1; }
links=$(find "$prefix/drive_c/users" -mindepth 2 -maxdepth 2 -type l -printf '%p -> %l\n')
if [ -n "$links" ]; then
  echo "user folders of the prefix that lead out of it:"
  echo "$links"
  exit 1
fi
echo "ok: the prefix's user folders are its own"
