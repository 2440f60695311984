#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs every shell example of README.md fenced as "```sh test", each on its
# own in a fresh temporary folder that sees the checkout's testing/ and
# scripts/ and the build under test as build/posix, so that the README's
# examples keep working as written.
# Usage: testing/readme_examples.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$(cd "$1" && pwd) build=$(cd "$2" && pwd)
blocks=$(mktemp -d)
trap 'rm -rf "$blocks"' EXIT
awk -v dir="$blocks" '
  /^```sh test$/ { n++; file = sprintf("%s/%02d.sh", dir, n); inside = 1; print "# README.md line " NR + 1 > file; next }
  inside && /^```$/ { inside = 0; close(file); next }
  inside { print > file }
  END { if (inside) { print "README.md: an example marked for testing is not closed" > "/dev/stderr"; exit 1 } }
' "$src/README.md"
shopt -s nullglob
examples=("$blocks"/*.sh)
if [ ${#examples[@]} -eq 0 ]; then
  echo "README.md holds no example marked for testing (\`\`\`sh test)" >&2
  exit 1
fi
failed=0
for example in "${examples[@]}"; do
  where=$(head -n 1 "$example")
  work=$(mktemp -d)
  ln -s "$src/testing" "$work/testing"
  ln -s "$src/scripts" "$work/scripts"
  mkdir "$work/build"
  ln -s "$build" "$work/build/posix"
  if (cd "$work" && timeout 120 bash -eu -o pipefail "$example") > "$blocks/log" 2>&1; then
    echo "ok: ${where#\# }"
  else
    echo "FAILED: ${where#\# }"
    sed 's/^/  /' "$blocks/log"
    failed=1
  fi
  rm -rf "$work"
done
exit "$failed"
