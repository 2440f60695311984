#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The C library as its users take it (called by scripts/package-test.sh):
#   posix PREFIX WORK     the installed tree: its files, the C test program
#                         built with pkg-config alone (C99) and run, and a
#                         CMake consumer with find_package(korvane_proto_c)
#   deb DEB_DIR WORK      libkorvane-proto-c1 and libkorvane-proto-dev as
#                         scripts/make-debs.sh made them: contents, Depends,
#                         the SONAME link
#   windows ZIP_ROOT WORK the unpacked ZIP: the DLL, its import library and
#                         .def file; the C test program cross-built against it
#                         and run under Wine (KORVANE_BUILD_DIR names the Wine
#                         prefix's build folder); the DLL exports only kvp_
set -euo pipefail
trap 'echo "package-test-c: failed (status $?) at line $LINENO: $BASH_COMMAND" >&2' ERR
src=$(cd "$(dirname "$0")/.." && pwd)
kind=$1 root=$2 work=$3
die() { echo "package-test-c: $*" >&2; exit 1; }
seed=$(tr -d ' \n' <"$src/testing/fixtures/keys/lt-202612.seed.hex")
test_c=$src/crates/korvane_proto/c/tests/kvp_c_test.c
header=$src/crates/korvane_proto/include/korvane_proto/korvane_proto.h
mkdir -p "$work"

case "$kind" in
  posix)
    for f in include/korvane_proto/korvane_proto.h lib/libkorvane_proto_c.so.1 lib/libkorvane_proto_c.so \
             lib/pkgconfig/korvane_proto_c.pc lib/cmake/korvane_proto_c/korvane_proto_cConfig.cmake; do
      [ -e "$root/$f" ] || die "not installed: $f"
    done
    flags=$(PKG_CONFIG_PATH="$root/lib/pkgconfig" pkg-config --cflags --libs korvane_proto_c)
    # shellcheck disable=SC2086  # the flags are words
    cc -std=c99 -pedantic -Wall -Wextra -Werror -o "$work/kvp_c_test" "$test_c" $flags -Wl,-rpath,"$root/lib"
    mkdir -p "$work/run"
    "$work/kvp_c_test" "$seed" "$work/run" >/dev/null || die "the C test against the installed library"
    mkdir -p "$work/cmake"
    printf '%s\n' 'cmake_minimum_required(VERSION 3.25)' 'project(c LANGUAGES C)' \
      'find_package(korvane_proto_c 1 CONFIG REQUIRED)' 'add_executable(t t.c)' \
      'target_link_libraries(t PRIVATE korvane::proto_c)' >"$work/cmake/CMakeLists.txt"
    printf '%s\n' '#include <korvane_proto/korvane_proto.h>' \
      'int main(void) { return kvp_abi_version() == KVP_ABI_VERSION ? 0 : 1; }' >"$work/cmake/t.c"
    cmake -S "$work/cmake" -B "$work/cmake/b" -G Ninja -DCMAKE_PREFIX_PATH="$root" >/dev/null
    cmake --build "$work/cmake/b" >/dev/null
    "$work/cmake/b/t" || die "the find_package consumer"
    ;;
  deb)
    arch=$(dpkg --print-architecture)
    rt=$(ls "$root"/libkorvane-proto-c1_*_"$arch".deb) || die "no libkorvane-proto-c1 package in $root"
    dev=$(ls "$root"/libkorvane-proto-dev_*_"$arch".deb) || die "no libkorvane-proto-dev package in $root"
    depends=$(dpkg-deb -f "$rt" Depends)
    for lib in libsodium23 libssl3 libstdc++6 libzstd1; do
      [[ $depends == *"$lib"* ]] || die "libkorvane-proto-c1 Depends lacks $lib: $depends"
    done
    dev_depends=$(dpkg-deb -f "$dev" Depends)
    [[ $dev_depends == *libkorvane-proto-c1* ]] || die "the -dev package does not need the C library"
    # What the static library's pkg-config file requires comes with it.
    for lib in libsodium-dev libssl-dev libzstd-dev; do
      [[ $dev_depends == *"$lib"* ]] || die "libkorvane-proto-dev Depends lacks $lib: $dev_depends"
    done
    dpkg -x "$rt" "$work/root"
    dpkg -x "$dev" "$work/root"
    [ -f "$work/root/usr/include/korvane_proto/korvane_proto.h" ] || die "no header in the -dev package"
    so=$(find "$work/root/usr" -name 'libkorvane_proto_c.so.1' | head -1)
    [ -n "$so" ] || die "no libkorvane_proto_c.so.1 in libkorvane-proto-c1"
    [ "$(objdump -p "$so" | awk '$1 == "SONAME" {print $2}')" = libkorvane_proto_c.so.1 ] || die "SONAME"
    [ -n "$(dpkg-deb -c "$rt" | grep -F 'include/')" ] && die "a header in the runtime package"
    ;;
  windows)
    for f in bin/korvane_proto.dll lib/libkorvane_proto.dll.a lib/korvane_proto.def include/korvane_proto/korvane_proto.h \
             lib/cmake/korvane_proto_c/korvane_proto_cConfig.cmake lib/pkgconfig/korvane_proto_c.pc; do
      [ -f "$root/$f" ] || die "not in the ZIP: $f"
    done
    sh "$src/crates/korvane_proto/c/tests/exports_check.sh" dll "$root/bin/korvane_proto.dll" "$header" \
      "$root/lib/korvane_proto.def"
    x86_64-w64-mingw32-gcc -std=c99 -pedantic -Wall -Wextra -Werror -I "$root/include" -o "$work/kvp_c_test.exe" \
      "$test_c" -L "$root/lib" -lkorvane_proto
    cp "$root/bin/korvane_proto.dll" "$work/"
    (cd "$work" && "$src/scripts/wine-run.sh" "$work/kvp_c_test.exe" "$seed" .) >"$work/wine.log" 2>&1 ||
      { cat "$work/wine.log"; die "the C test against the ZIP's DLL under Wine"; }
    ;;
  *) die "unknown kind $kind" ;;
esac
echo "package-test-c: $kind checks passed"
