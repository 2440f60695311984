#!/usr/bin/env bash
# Builds and runs every test: the native POSIX build with warnings as errors
# (the ci preset), the same under AddressSanitizer and UBSan, a smoke run of
# the fuzz targets, then the Windows build under Wine. Exits non-zero when any test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

# The Windows libraries first: the configure test of the ci suite and the
# Windows build both find them in the cache this fills.
scripts/build-win-deps.sh >/dev/null

for preset in ci posix-asan; do
  echo "== POSIX build and tests ($preset)"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done

echo "== Fuzz targets: seed corpora replayed, then a few seconds of fuzzing each (ASan, UBSan)"
# Every target over its whole corpus (regression inputs included), so an
# input that once crashed fails here; scripts/fuzz.sh --seconds 600 fuzzes longer.
scripts/fuzz.sh --seconds 5

echo "== Windows cross build and tests under Wine"
cmake --preset mingw >/dev/null
cmake --build --preset mingw -j "$jobs"
# The error-box tests need a display; Xvfb provides one when there is none.
# The test fixtures create the Wine prefix and stop its server at the end.
win_status=0
if [ -n "${DISPLAY:-}" ]; then
  ctest --preset mingw || win_status=$?
else
  xvfb-run -a -s "-screen 0 1280x1024x24" ctest --preset mingw || win_status=$?
fi
# Whatever happened, leave no wine server of the test prefix running.
KORVANE_BUILD_DIR="$PWD/build/mingw" scripts/wine-run.sh --shutdown || true

echo "== Reproducible installer: built again elsewhere, the same bytes"
repro_status=0
scripts/repro-check.sh build/mingw || repro_status=$?
[ "$win_status" -ne 0 ] || win_status=$repro_status

# --- packaging (scripts/package-test.sh): the installed korvane_proto package
# under the example programs (POSIX and Windows), the .deb and the Windows ZIP.
echo "== Packages: install, examples against the package, .deb, Windows ZIP"
package_status=0
scripts/package-test.sh build/ci build/mingw || package_status=$?
[ "$win_status" -ne 0 ] || win_status=$package_status

exit "$win_status"
