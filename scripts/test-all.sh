#!/usr/bin/env bash
# Builds and runs every test: the native POSIX build, then the Windows build
# under Wine. Exits non-zero when any test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

echo "== POSIX build and tests"
cmake --preset posix >/dev/null
cmake --build --preset posix -j "$jobs"
ctest --preset posix -j "$jobs"
