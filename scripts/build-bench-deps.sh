#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds Google Benchmark optimised (Release: -O3, NDEBUG) for the benchmark
# harness, from Debian's source package of the installed libbenchmark-dev,
# and prints the install prefix:
#   ${XDG_CACHE_HOME:-$HOME/.cache}/korvane-bench-deps/benchmark-<version>
# Debian's own library is built without NDEBUG, so every run of a harness
# linked against it warns "Library was built as DEBUG" and its own code runs
# with assertions. Needs a deb-src entry (scripts/build-win-deps.sh adds one);
# the first run fetches the source, later runs reuse the prefix.
set -euo pipefail
log() { echo "build-bench-deps: $*" >&2; }
die() { log "error: $*"; exit 1; }

version=$(dpkg-query -W -f='${source:Version}' libbenchmark-dev 2>/dev/null) ||
  die "libbenchmark-dev is not installed (scripts/install-deps.sh)"
cache_root=${KORVANE_BENCH_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/korvane-bench-deps}
prefix="$cache_root/benchmark-$version"
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

mkdir -p "$cache_root"
work=$(mktemp -d "$cache_root/.work.XXXXXX")
trap 'rm -rf "$work"' EXIT
log "fetching the source of benchmark $version"
(cd "$work" && apt-get source -qq "benchmark=$version" >"$work/source.log" 2>&1) || {
  cat "$work/source.log" >&2
  die "apt-get source benchmark=$version failed (a deb-src entry is needed: scripts/build-win-deps.sh adds one)"
}
src=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'benchmark-*' | head -n 1)
[ -n "$src" ] || die "no source folder after apt-get source"
log "building benchmark $version (Release)"
cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DGIT_VERSION="${version%-*}" -DBENCHMARK_ENABLE_TESTING=OFF -DBENCHMARK_ENABLE_GTEST_TESTS=OFF -DBENCHMARK_ENABLE_WERROR=OFF \
  -DBENCHMARK_INSTALL_DOCS=OFF >"$work/configure.log" 2>&1 || { tail -n 30 "$work/configure.log" >&2; die "configure failed"; }
cmake --build "$work/build" -j "$(nproc 2>/dev/null || echo 2)" >"$work/build.log" 2>&1 ||
  { tail -n 30 "$work/build.log" >&2; die "build failed"; }
rm -rf "$prefix"
cmake --install "$work/build" >"$work/install.log" 2>&1 || { tail -n 30 "$work/install.log" >&2; die "install failed"; }
touch "$prefix/.complete"
log "done: $prefix"
echo "$prefix"
