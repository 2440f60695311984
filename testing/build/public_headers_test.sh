#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The installed headers of korvane_proto as a caller meets them: the build's
# development component installed into a throwaway prefix, then
#   - no header of internal/ and none of the other platform's is there;
#   - every macro those headers define starts with KORVANE_PROTO_;
#   - each header compiles alone (a file that includes only it), with
#     -std=c++23 (or c++2b) -Wall -Wextra -Wpedantic -Werror, under every
#     compiler named.
#
#   public_headers_test.sh BUILD_DIR PLATFORM CXX...     (PLATFORM: posix or windows)
#
# Each CXX is a compiler with the flags it needs, one word list ("g++-12",
# "clang++-16 -stdlib=libc++").
#
# Exits 0 when every check passes. A compiler that is missing is a failure.
set -uo pipefail
usage="usage: public_headers_test.sh BUILD_DIR posix|windows CXX..."
build=${1:?$usage}
platform=${2:?$usage}
shift 2
[ $# -gt 0 ] || { echo "$usage" >&2; exit 2; }
work=$(mktemp -d "${TMPDIR:-/tmp}/korvane-public-headers.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

cmake --install "$build" --component development --prefix "$work/prefix" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; echo "FAIL: cmake --install of the development component"; exit 1; }
inc=$work/prefix/include
headers=$(cd "$inc" && find korvane_proto -name '*.hpp' | sort)
[ -n "$headers" ] || { echo "FAIL: no header installed under $inc"; exit 1; }
echo "$(wc -l <<<"$headers") headers installed"

# What a caller must not see: the project's own short macros, the helpers the
# library shares with the installer, the other platform's services.
internal=(korvane_proto/result.hpp korvane_proto/win_sec/fd_io_posix.hpp korvane_proto/win_sec/lock_file_posix.hpp)
if [ "$platform" = windows ]; then
  foreign='_posix\.hpp$'
else
  foreign='(_win|/wide)\.hpp$'
fi
for h in "${internal[@]}"; do
  [ ! -e "$inc/$h" ] || fail "an internal header is installed: $h"
done
wrong=$(grep -E "$foreign" <<<"$headers")
[ -z "$wrong" ] || fail "headers of the other platform are installed:" $wrong
# Nor does any installed header reach the libraries the library is built on.
deps=$(cd "$inc" && grep -lE '#\s*include\s*[<"](sodium|nlohmann|openssl|zstd|curl)' $headers)
[ -z "$deps" ] || fail "headers that include a dependency of the library:" $deps

macros=$(cd "$inc" && grep -hE '^\s*#\s*define\s' $headers | sed -E 's/^\s*#\s*define\s+([A-Za-z0-9_]+).*/\1/' | sort -u)
foreign_macros=$(grep -v '^KORVANE_PROTO_' <<<"$macros")
[ -z "$foreign_macros" ] || fail "macros outside the KORVANE_PROTO_ prefix:" $foreign_macros

# One compile per header and compiler, as many at a time as there are cores.
n=0
for spec in "$@"; do
  read -ra cc <<<"$spec"
  if ! command -v "${cc[0]}" >/dev/null; then
    fail "no compiler ${cc[0]} (scripts/install-deps.sh installs it)"
    continue
  fi
  n=$((n + 1))
  out=$work/cc$n
  mkdir -p "$out"
  # C++23 by the name the compiler knows (clang 16: c++2b), as CMake's cxx_std_23 gives it.
  std=c++23
  echo 'int main() {}' | "${cc[@]}" -std=$std -fsyntax-only -x c++ - 2>/dev/null || std=c++2b
  # shellcheck disable=SC2016  # expanded by the inner shell; $1 is split into the command and its flags
  xargs -P "$(nproc 2>/dev/null || echo 2)" -I{} sh -c '
      log="$3/$(echo "$4" | tr / _).log"
      printf "#include <%s>\n" "$4" | $1 -std="$5" -Wall -Wextra -Wpedantic -Werror -fsyntax-only \
          -I "$2" -x c++ - >"$log" 2>&1 || echo "$4" >>"$3/failed"' \
    _ "$spec" "$inc" "$out" {} "$std" <<<"$headers"
  if [ -s "$out/failed" ]; then
    while read -r h; do
      fail "$spec: $h does not compile alone:"
      head -n 8 "$out/$(echo "$h" | tr / _).log" | sed 's/^/    /'
    done <"$out/failed"
  else
    echo "ok: $spec ($("${cc[0]}" -dumpversion), -std=$std): every header compiles alone"
  fi
done
[ "$failures" -eq 0 ] && echo "ok: the installed headers are clean"
[ "$failures" -eq 0 ]
