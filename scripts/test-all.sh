#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds and runs every test suite, in order: the Windows libraries, the native
# POSIX build with warnings as errors (ci), the same under AddressSanitizer and
# UBSan (posix-asan), a smoke run of the fuzz targets (fuzz), the Windows build
# under Wine (mingw), the reproducibility check of the Windows installer
# (repro), and the packages (packages): the installed korvane_proto package
# under the example programs (POSIX and Windows) and the Windows ZIP; the
# licence line of every source file (licence), and the release build with its
# Debian packages under lintian (debs). Every suite
# runs even when an earlier one failed; the end is one summary of all of them,
# with the cases that were skipped, and the exit status is non-zero when any
# suite failed.
#
# The tests run isolated from the rest of the machine (testing/isolate.sh): a
# second test run, or an install by hand, at the same time does not disturb
# them. Logs: build/test-all/<suite>.log.
#
# Adding a suite: one line `suite NAME COMMAND [ARGS...]` below; COMMAND runs
# under `set -e` in a subshell from the checkout's top folder, and the suite
# fails when it ends with a non-zero status.
set -uo pipefail
cd "$(dirname "$0")/.."
top=$PWD
jobs=$(nproc 2>/dev/null || echo 2)
logs=build/test-all
mkdir -p "$logs"

results=()
failed=0

# suite NAME COMMAND [ARGS...]: runs COMMAND, output both on the terminal and
# in build/test-all/NAME.log, and records how it ended.
suite() {
  local name=$1
  shift
  echo
  echo "== $name"
  local t0 status
  t0=$(date +%s)
  ( set -e; "$@" ) 2>&1 | tee "$logs/$name.log"
  status=${PIPESTATUS[0]}
  local took=$(($(date +%s) - t0))
  local line
  line=$(printf '%-12s %4dm%02ds' "$name" $((took / 60)) $((took % 60)))
  if [ "$status" -eq 0 ]; then
    results+=("PASS  $line")
  else
    results+=("FAIL  $line  (status $status; log $logs/$name.log)")
    failed=$((failed + 1))
  fi
}

# --- the suites' steps ---

win_deps() { scripts/build-win-deps.sh >/dev/null; }

# posix PRESET: configure, build, and every test in its own namespaces.
posix() {
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" -j "$jobs"
  testing/isolate.sh ctest --preset "$1" -j "$jobs"
}

# The Windows build under Wine. Its HTTPS servers and its wine server serve
# the whole CTest run, so the whole run shares one set of namespaces.
mingw() {
  cmake --preset mingw >/dev/null
  cmake --build --preset mingw -j "$jobs"
  testing/isolate.sh scripts/test-all.sh --wine-tests
}

repro_check() { scripts/repro-check.sh build/mingw; }

# Every target over its whole corpus (regression inputs included), so an input
# that once crashed fails here, then a few seconds of fuzzing each;
# scripts/fuzz.sh --seconds 600 fuzzes longer.
fuzz() { scripts/fuzz.sh --seconds 5; }

packages() { testing/isolate.sh scripts/package-test.sh build/ci build/mingw; }

# The release preset (for the demo deployment) and its Debian packages.
debs() { testing/isolate.sh scripts/deb-test.sh build/release; }

# Inside the isolation of the Windows suite: the error-box tests need a
# display, which Xvfb provides; whatever happened, no wine server of the test
# prefix stays running (the CTest fixtures normally stop it). The display's
# lock file is in the shared /tmp: the search for a free number starts at a
# random one, so that two runs starting together do not both take the first.
if [ "${1:-}" = "--wine-tests" ]; then
  status=0
  xvfb-run -a -n $((100 + RANDOM % 20000)) -s "-screen 0 1280x1024x24" ctest --preset mingw || status=$?
  KORVANE_BUILD_DIR="$top/build/mingw" scripts/wine-run.sh --shutdown || true
  exit "$status"
fi

# --- the suites, in this order ---
t_all=$(date +%s)
# Only the CTest logs written from here on belong to this run.
: >"$logs/.started"
suite licence    scripts/check-spdx.sh
suite win-deps   win_deps
suite ci         posix ci
suite posix-asan posix posix-asan
suite fuzz       fuzz
suite mingw      mingw
suite repro      repro_check
suite packages   packages
suite debs       debs

# --- summary ---
echo
echo "== Summary"
printf '%s\n' "${results[@]}"
# gtest names each skipped case in its output; CTest keeps that output in the
# build's LastTest.log (under Wine one CTest test is a whole program, so its
# skipped cases appear only there).
for b in build/ci build/posix-asan build/mingw; do
  log="$b/Testing/Temporary/LastTest.log"
  [ "$log" -nt "$logs/.started" ] || continue
  skipped=$(grep -oE '^\[  SKIPPED \] [A-Za-z_][A-Za-z0-9_/]*\.[A-Za-z0-9_/]+' "$log" | sed 's/^\[  SKIPPED \] //' | sort -u)
  [ -z "$skipped" ] || { echo "skipped cases in $b:"; sed 's/^/  /' <<<"$skipped"; }
done
took=$(($(date +%s) - t_all))
printf 'all suites: %dm%02ds, %d failed\n' $((took / 60)) $((took % 60)) "$failed"
[ "$failed" -eq 0 ]
