#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# `cmake --preset mingw` in any order, with and without KORVANE_WIN_DEPS_PREFIX
# in the environment: every configure finds the Windows libraries (building
# them with scripts/build-win-deps.sh when none are named), a wrong prefix is
# refused with its name, a configure before the cross compiler is installed
# fails saying how to install it, and no earlier configure spoils a later one.
#
#   mingw_configure_test.sh SOURCE_DIR
#
# Configures (tests off: only the dependency lookup is under test) into a
# scratch folder; exits 0 when every step behaves, 1 otherwise, 77 (skipped)
# without the mingw-w64 compiler.
set -uo pipefail
src=$1
command -v x86_64-w64-mingw32-g++-posix >/dev/null || { echo "skipped: no mingw-w64 compiler"; exit 77; }
work=$(mktemp -d "${TMPDIR:-/tmp}/korvane-mingw-configure.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$(bash "$src/scripts/build-win-deps.sh") || { echo "build-win-deps.sh failed"; exit 1; }

failures=0
# step NAME EXPECT(ok|fail) PATTERN ENV...: one configure of the same folder.
step() {
  local name=$1 expect=$2 pattern=$3
  shift 3
  local out rc=0
  out=$(cd "$src" && env "$@" cmake --preset mingw -B "$work/build" -DKORVANE_BUILD_TESTS=OFF 2>&1) || rc=$?
  local got=ok
  [ "$rc" -eq 0 ] || got=fail
  # CMake wraps long messages: compare with every run of white space as one space.
  if [ "$got" != "$expect" ] || ! tr -s ' \n' '  ' <<<"$out" | grep -qF -- "$pattern"; then
    echo "FAIL: $name: expected $expect with '$pattern', got $got:"
    sed 's/^/    /' <<<"$out" | tail -n 15
    failures=$((failures + 1))
  else
    echo "ok: $name"
  fi
}

# Before the cross compiler is installed: PATH without it (every other program
# of /usr/bin stays reachable).
farm="$work/no-mingw-bin"
mkdir -p "$farm"
for f in /usr/bin/*; do
  case ${f##*/} in x86_64-w64-mingw32-*) ;; *) ln -s "$f" "$farm/" ;; esac
done
step "before the cross compiler exists" fail "Run scripts/install-deps.sh, then configure again." \
  -u KORVANE_WIN_DEPS_PREFIX PATH="$farm"
step "first configure, nothing named" ok "Windows libraries from $prefix (scripts/build-win-deps.sh)" \
  -u KORVANE_WIN_DEPS_PREFIX
# The failed configure left no empty flags behind: the Release build is optimised.
if ! grep -qx 'CMAKE_CXX_FLAGS_RELEASE:STRING=-O3 -DNDEBUG' "$work/build/CMakeCache.txt"; then
  echo "FAIL: after the configure without a compiler the cached Release flags are:"
  grep '^CMAKE_CXX_FLAGS_RELEASE:' "$work/build/CMakeCache.txt" | sed 's/^/    /'
  failures=$((failures + 1))
fi
step "then with the prefix in the environment" ok "Windows libraries from $prefix (KORVANE_WIN_DEPS_PREFIX)" \
  KORVANE_WIN_DEPS_PREFIX="$prefix"
step "then with a wrong prefix" fail "'$work/none' (from KORVANE_WIN_DEPS_PREFIX) lacks lib/libsodium.a" \
  KORVANE_WIN_DEPS_PREFIX="$work/none"
step "then with nothing named again" ok "Windows libraries from $prefix (scripts/build-win-deps.sh)" \
  -u KORVANE_WIN_DEPS_PREFIX
step "then with the prefix once more" ok "Windows libraries from $prefix (KORVANE_WIN_DEPS_PREFIX)" \
  KORVANE_WIN_DEPS_PREFIX="$prefix"
[ "$failures" -eq 0 ]
