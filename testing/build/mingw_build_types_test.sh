#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The Windows toolchain builds and links a C++ program in every build type
# (Debug, Release, RelWithDebInfo, MinSizeRel): testing/build/typeinfo_probe,
# which compares type_info objects and throws, linked statically. Unoptimised
# code keeps an out-of-line copy of libstdc++'s inline type_info::operator==,
# which then clashes with the library's own definition in tinfo.o.
#
#   mingw_build_types_test.sh SOURCE_DIR
#
# Exits 0 when every build type links, 1 otherwise, 77 (skipped) without the
# mingw-w64 compiler.
set -uo pipefail
src=$1
command -v x86_64-w64-mingw32-g++-posix >/dev/null || { echo "skipped: no mingw-w64 compiler"; exit 77; }
work=$(mktemp -d "${TMPDIR:-/tmp}/korvane-mingw-build-types.XXXXXX")
trap 'rm -rf "$work"' EXIT

failures=0
for type in Debug Release RelWithDebInfo MinSizeRel; do
  out=$( { cmake -S "$src/testing/build/typeinfo_probe" -B "$work/$type" -G Ninja \
             -DCMAKE_TOOLCHAIN_FILE="$src/cmake/toolchain-mingw64.cmake" -DCMAKE_BUILD_TYPE="$type" &&
           cmake --build "$work/$type"; } 2>&1)
  if [ $? -eq 0 ]; then
    echo "ok: $type links"
  else
    echo "FAIL: $type:"
    grep -E 'error|multiple definition' <<<"$out" | head -n 5 | sed 's/^/    /'
    failures=$((failures + 1))
  fi
done
[ "$failures" -eq 0 ]
