#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The build as its users take it, from built trees (nothing is rebuilt here):
#   1. `cmake --install` of the POSIX build into a throwaway prefix; the
#      example launcher and client (examples/) built against it with
#      find_package and run: the grant is accepted, one signed with another
#      deployment's ticket key and one answering another hello are refused;
#      the client built once more with nothing but pkg-config.
#   2. korvane_proto taken by add_subdirectory into the examples project on
#      its own, as a shared library: the examples run against it, and it
#      exports its own namespace only.
#   3. The Windows ZIP of the mingw build: its contents (the licences
#      included), and the examples built against the unpacked archive with
#      the mingw toolchain and run under Wine.
# The Debian packages come from the release build: scripts/deb-test.sh.
#
#   scripts/package-test.sh [POSIX_BUILD_DIR [MINGW_BUILD_DIR]]   (default build/ci build/mingw)
#
# Both builds must exist; a missing one is a failure. Exit status 0 when
# every check passes.
set -euo pipefail
trap 'echo "package-test: failed (status $?) at line $LINENO: $BASH_COMMAND" >&2' ERR
cd "$(dirname "$0")/.."
src=$PWD
posix_build=$(realpath "${1:-build/ci}")
mingw_build=$(realpath "${2:-build/mingw}")
jobs=$(nproc 2>/dev/null || echo 2)
keys=$src/testing/fixtures/keys
for b in "$posix_build" "$mingw_build"; do
  [ -f "$b/CMakeCache.txt" ] || { echo "package-test: no build in $b (build the ci and mingw presets first)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/korvane-package-test.XXXXXX")
# The examples' Wine server is stopped before their folder goes.
cleanup() {
  [ -z "${KORVANE_BUILD_DIR:-}" ] || "$src/scripts/wine-run.sh" --shutdown || true
  rm -rf "$work"
}
trap cleanup EXIT

step() { echo "-- $*"; }
die() { echo "package-test: $*" >&2; exit 1; }
cache_value() { sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt"; }

# run_examples DIR [RUNNER...]: the launch exchange of the examples in DIR,
# run in a folder of their own (the vault and the frames land there).
run_examples() {
  local dir=$1; shift
  local run=("$@") out
  mkdir -p "$dir/run"
  cp "$keys/lt-202612.seed.hex" "$keys/lt-other-deployment.seed.hex" "$dir/run/"
  (
    cd "$dir/run"
    "${run[@]}" "$dir/korvane-example-launcher${exe}" vault.dat lt-202612.seed.hex n-1 grant.bin
    out=$("${run[@]}" "$dir/korvane-example-client${exe}" n-1 grant.bin)
    echo "$out"
    [[ $out == *"accepted"*"account Player (offline)"* ]] || die "the client did not accept the grant: $out"
    # The same vault again: the device keeps its identity.
    "${run[@]}" "$dir/korvane-example-launcher${exe}" vault.dat lt-other-deployment.seed.hex n-1 other.bin >/dev/null
    if out=$("${run[@]}" "$dir/korvane-example-client${exe}" n-1 other.bin 2>&1); then
      die "a ticket of another deployment's key was accepted"
    fi
    [[ $out == *"grant refused: invalid signature"* ]] || die "unexpected refusal: $out"
    if out=$("${run[@]}" "$dir/korvane-example-client${exe}" n-2 grant.bin 2>&1); then
      die "a grant for another hello was accepted"
    fi
    [[ $out == *"answers another hello"* ]] || die "unexpected refusal: $out"
  )
}

version=$(cache_value "$posix_build" CMAKE_PROJECT_VERSION)
[ -n "$version" ] || die "no project version in $posix_build"

# ---------------------------------------------------------------- 1. install
exe=""
prefix=$work/prefix
step "cmake --install $posix_build -> throwaway prefix"
cmake --install "$posix_build" --prefix "$prefix" >/dev/null
for f in bin/korvane-proto bin/korvane-publish bin/KorvaneInstaller include/korvane_proto/deployment.hpp \
         include/korvane_proto/version.hpp include/korvane_proto/dto/pipe.hpp lib/libkorvane_proto.a \
         lib/cmake/korvane_proto/korvane_protoConfig.cmake lib/cmake/korvane_proto/korvane_protoConfigVersion.cmake \
         lib/pkgconfig/korvane_proto.pc share/man/man1/korvane-proto.1 share/man/man1/korvane-publish.1; do
  [ -f "$prefix/$f" ] || die "not installed: $f"
done
for f in result.hpp win_sec/wide.hpp win_sec/fd_io_posix.hpp win_sec/lock_file_posix.hpp; do
  [ ! -e "$prefix/include/korvane_proto/$f" ] || die "installed, but not for callers here: $f"
done
[ "$("$prefix/bin/korvane-proto" --version)" = "korvane-proto $version" ] || die "korvane-proto --version"
[ "$("$prefix/bin/korvane-publish" --version)" = "korvane-publish $version" ] || die "korvane-publish --version"

step "the C library installed"
"$src/scripts/package-test-c.sh" posix "$prefix" "$work/c"

step "examples against the installed package (find_package)"
ticket_key=$(cache_value "$posix_build" KORVANE_TICKET_PUBKEY)
# Warnings are errors: the installed headers compile cleanly in a consumer.
cmake -S examples -B "$work/ex" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_CXX_FLAGS="-Wall -Wextra -Wpedantic -Werror" \
      -DEXPECTED_TICKET_PUBKEY="$ticket_key" >"$work/ex.log" || { cat "$work/ex.log"; die "configure"; }
grep -q "korvane_proto $version (shared: OFF)" "$work/ex.log" || die "the package's version or kind: $(cat "$work/ex.log")"
cmake --build "$work/ex" -j "$jobs" >/dev/null
run_examples "$work/ex"
# A consumer pinned to another deployment is refused at configure.
if cmake -S examples -B "$work/ex-wrong" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
         -DEXPECTED_TICKET_PUBKEY="$(printf '%064d' 0)" >"$work/ex-wrong.log" 2>&1; then
  die "a package of another deployment was taken"
fi
grep -q "for another deployment" "$work/ex-wrong.log" || die "$(cat "$work/ex-wrong.log")"
# A version the package does not promise (SameMajorVersion) is not found.
mkdir -p "$work/v2"
printf 'cmake_minimum_required(VERSION 3.25)\nproject(v LANGUAGES CXX)\nfind_package(korvane_proto 2.0 CONFIG REQUIRED)\n' \
  >"$work/v2/CMakeLists.txt"
if cmake -S "$work/v2" -B "$work/v2/b" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null 2>&1; then
  die "korvane_proto $version was taken for a request of 2.0"
fi

step "the client with pkg-config alone"
pc_flags=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs --static korvane_proto)
# shellcheck disable=SC2086  # the flags are words
c++ -std=c++23 -O1 -o "$work/pc-client" examples/client.cpp $pc_flags
(cd "$work/ex/run" && "$work/pc-client" n-1 grant.bin >/dev/null) || die "the pkg-config client refused the grant"

# ------------------------------------------- 2. add_subdirectory, shared library
step "korvane_proto alone by add_subdirectory, shared"
cmake -S examples -B "$work/sub" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVANE_SOURCE_DIR="$src" \
      -DBUILD_SHARED_LIBS=ON >"$work/sub.log" || { cat "$work/sub.log"; die "configure"; }
cmake --build "$work/sub" -j "$jobs" >/dev/null
so=$(find "$work/sub/korvane_proto" -name "libkorvane_proto.so.*" -type f)
[ -n "$so" ] || die "no shared library was built"
# (Outputs are taken whole before matching: grep -q closing a pipe early
# would fail the writer under pipefail.)
[[ $(ldd "$work/sub/korvane-example-client") == *libkorvane_proto.so* ]] || die "the examples do not use the shared library"
run_examples "$work/sub"
exported=$(nm -D --defined-only "$so" | awk '{print $3}' | c++filt)
[ -n "$exported" ] || die "the shared library exports nothing"
foreign=$(grep -v -E '^(korvane_proto::|vtable for korvane_proto::|typeinfo (name )?for korvane_proto::)' \
          <<<"$exported" || true)
[ -z "$foreign" ] || die "the shared library exports more than its namespace: $(head -5 <<<"$foreign")"
grep -q -E '^korvane_proto::(crypto::(detail::|ensure_sodium)|win_sec::(lock_file::|write_all_fd))' <<<"$exported" \
  && die "the shared library exports internal helpers"
grep -q '^korvane_proto::crypto::verify_launch_ticket(' <<<"$exported" || die "the public API is not exported"

# ---------------------------------------------------------------- 3. Windows
step "Windows ZIP, examples under Wine"
cpack --config "$mingw_build/CPackConfig.cmake" -B "$work/zip" >/dev/null
zip=$work/zip/korvane-${version}-win64.zip
[ -f "$zip" ] || die "no $zip"
unzip -q "$zip" -d "$work/win"
win=$work/win/korvane-${version}-win64
for f in bin/korvane-proto.exe include/korvane_proto/deployment.hpp include/korvane_proto/win_sec/registry_win.hpp \
         lib/libkorvane_proto.a lib/cmake/korvane_proto/korvane_protoConfig.cmake lib/pkgconfig/korvane_proto.pc; do
  [ -f "$win/$f" ] || die "not in the ZIP: $f"
done
[ ! -e "$win/include/korvane_proto/win_sec/lock_file_posix.hpp" ] || die "a POSIX header in the Windows ZIP"
# The licences of the project and of what its programs link statically.
for f in LICENSE NOTICE licenses/third-party/libsodium.txt licenses/third-party/zstd.txt \
         licenses/third-party/mingw-w64.txt licenses/third-party/gcc-runtime.txt; do
  [ -s "$win/$f" ] || die "not in the ZIP: $f"
done
win_deps=$(cache_value "$mingw_build" KORVANE_WIN_DEPS_PREFIX_USED)
# A consumer's cross toolchain names the folders of its target libraries as
# find roots: here the unpacked archive and the Windows libsodium.
printf 'include("%s")\nlist(APPEND CMAKE_FIND_ROOT_PATH "%s" "%s")\n' \
  "$src/cmake/toolchain-mingw64.cmake" "$win" "$win_deps" >"$work/toolchain.cmake"
cmake -S examples -B "$work/wex" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$work/toolchain.cmake" \
      >"$work/wex.log" || { cat "$work/wex.log"; die "configure"; }
grep -q "korvane_proto $version (shared: OFF)" "$work/wex.log" || die "the ZIP's package: $(cat "$work/wex.log")"
cmake --build "$work/wex" -j "$jobs" >/dev/null
exe=.exe
# A Wine prefix of its own, in the examples' build folder: the mingw build's
# prefix is left to its tests (a prefix keeps links to the HOME it was made in).
export KORVANE_BUILD_DIR=$work/wex
run_examples "$work/wex" "$src/scripts/wine-run.sh"
"$src/scripts/package-test-c.sh" windows "$win" "$work/c-win"
out=$("$src/scripts/wine-run.sh" "$win/bin/korvane-proto.exe" --version)
[ "${out%$'\r'}" = "korvane-proto $version" ] || die "korvane-proto.exe --version: $out"

echo "package-test: all checks passed"
