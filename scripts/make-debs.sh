#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The Debian packages, made from a release build (the `release` preset):
#   korvane-tools         korvane-publish and korvane-proto, their man pages
#   libkorvane-proto1     the shared library libkorvane_proto.so.1
#   libkorvane-proto-c1   the C interface libkorvane_proto_c.so.1 (when the build has it)
#   libkorvane-proto-dev  headers, the static library and the link to the shared
#                         one, CMake and pkg-config packages
# each with /usr/share/doc/<package>/copyright and changelog.Debian.gz.
#
#   scripts/make-debs.sh [BUILD_DIR [OUT_DIR]]   (default build/release, BUILD_DIR/debs)
#
# Builds what the packages take (the tools, the man pages, the static library
# in BUILD_DIR; the shared library in BUILD_DIR/shared, configured with
# BUILD_DIR's settings), stages each package from `cmake --install
# --component` and makes it with dpkg-deb. Prints the packages' paths.
# SOURCE_DATE_EPOCH, when set, fixes every date in them (else the date of the
# checkout's last commit).
set -euo pipefail
trap 'echo "make-debs: failed (status $?) at line $LINENO: $BASH_COMMAND" >&2' ERR
cd "$(dirname "$0")/.."
src=$PWD
build=$(realpath -m "${1:-build/release}")
out=$(realpath -m "${2:-$build/debs}")
jobs=${KORVANE_JOBS:-$(nproc 2>/dev/null || echo 2)}
die() { echo "make-debs: $*" >&2; exit 1; }
cache_value() { sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt"; }

[ -f "$build/CMakeCache.txt" ] || die "no build in $build (cmake --preset release first)"
[ "$(cache_value "$build" KORVANE_RELEASE_BUILD)" = ON ] ||
  die "$build is not a release build: the packages come from the release preset (cmake --preset release)"
version=$(cache_value "$build" CMAKE_PROJECT_VERSION)
[ -n "$version" ] || die "no project version in $build"
debver=$version-1
arch=$(dpkg --print-architecture)
libdir=$(cache_value "$build" CMAKE_INSTALL_LIBDIR)
maintainer="Korvane developers <dev@korvane.example>"
homepage=https://korvane.example
: "${SOURCE_DATE_EPOCH:=$(git -C "$src" log -1 --format=%ct 2>/dev/null || date +%s)}"
export SOURCE_DATE_EPOCH
[ -f "$build/packaging/components" ] || die "$build has no packaging/components (configure it again)"
mapfile -t components <"$build/packaging/components"
has_c=0
for c in "${components[@]}"; do [ "$c" != c-runtime ] || has_c=1; done

# ------------------------------------------------------------------ builds
targets=(korvane-proto korvane-publish korvane_man_pages korvane_proto)
[ "$has_c" -eq 0 ] || targets+=(korvane_proto_c)
cmake --build "$build" -j "$jobs" --target "${targets[@]}" >/dev/null
# The shared library: the same settings, BUILD_SHARED_LIBS on.
cmake -S "$src" -B "$build/shared" -G Ninja -C "$build/packaging/shared-build.cmake" >"$build/shared.log" 2>&1 ||
  { cat "$build/shared.log"; die "configure of the shared library"; }
cmake --build "$build/shared" -j "$jobs" --target korvane_proto >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/korvane-make-debs.XXXXXX")
trap 'rm -rf "$work"' EXIT
stage() {  # stage NAME BUILD COMPONENT
  DESTDIR="$work/stage/$1" cmake --install "$2" --prefix /usr --component "$3" >/dev/null
}
stage tools "$build" tools
stage dev "$build" development
stage shared "$build/shared" development
if [ "$has_c" -eq 1 ]; then
  stage c-runtime "$build" c-runtime
  stage c-dev "$build" c-development
fi

# ------------------------------------------------------------ package trees
root() { echo "$work/pkg/$1"; }
take() {  # take PACKAGE STAGE PATH...: moves the staged paths into the package
  local pkg=$1 from=$work/stage/$2 p
  shift 2
  for p in "$@"; do
    [ -e "$from/$p" ] || [ -L "$from/$p" ] || die "not staged: $p"
    mkdir -p "$(root "$pkg")/$(dirname "$p")"
    mv "$from/$p" "$(root "$pkg")/$p"
  done
}
staged() { (cd "$work/stage/$1" && compgen -G "$2" | sort) || true; }

take korvane-tools tools usr/bin/korvane-proto usr/bin/korvane-publish
for page in $(staged tools "usr/share/man/man1/*.1"); do
  take korvane-tools tools "$page"
  gzip -9n "$(root korvane-tools)/$page"
done
[ -e "$(root korvane-tools)/usr/share/man/man1/korvane-publish.1.gz" ] || die "no man page of korvane-publish"

# The shared library: its file and the SONAME link; the link for -l goes to -dev.
mapfile -t so_files < <(staged shared "usr/$libdir/libkorvane_proto.so.*")
[ ${#so_files[@]} -ge 2 ] || die "the shared library's files: ${so_files[*]}"
take libkorvane-proto1 shared "${so_files[@]}"
take libkorvane-proto-dev shared "usr/$libdir/libkorvane_proto.so"
# The CMake package of the shared build (korvane::proto is the shared
# library, as Debian links); pkg-config's file is the static build's, whose
# Requires.private serves --static links of libkorvane_proto.a too.
take libkorvane-proto-dev shared "usr/$libdir/cmake/korvane_proto"
take libkorvane-proto-dev dev usr/include "usr/$libdir/libkorvane_proto.a" "usr/$libdir/pkgconfig/korvane_proto.pc"
dev_depends="libkorvane-proto1 (= $debver), libsodium-dev, libssl-dev, libzstd-dev, pkg-config"
if [ "$has_c" -eq 1 ]; then
  mapfile -t c_files < <(staged c-runtime "usr/$libdir/libkorvane_proto_c.so.*")
  [ ${#c_files[@]} -ge 1 ] || die "no C interface library staged"
  take libkorvane-proto-c1 c-runtime "${c_files[@]}"
  # Everything else of the C interface (headers, the link, CMake, pkg-config) is development.
  (cd "$work/stage/c-dev" && find . -mindepth 1 \( -type f -o -type l \) | sed 's|^\./||') | while read -r f; do
    [ -e "$(root libkorvane-proto-dev)/$f" ] || take libkorvane-proto-dev c-dev "$f"
  done
  dev_depends+=", libkorvane-proto-c1 (= $debver)"
fi

# ------------------------------------------------------------ Debian files
date_r=$(date -u -R -d "@$SOURCE_DATE_EPOCH")

copyright() {
  cat <<EOF
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: Korvane
Upstream-Contact: $maintainer
Source: $homepage

Files: *
Copyright: 2026-2027 The Korvane developers
License: Apache-2.0

Files: include/nlohmann/*
Copyright: 2013-2022 Niels Lohmann <https://nlohmann.me>
License: MIT
Comment: nlohmann::json, a header-only library, is compiled into the programs
 and libraries of these packages.

License: Apache-2.0
 Licensed under the Apache License, Version 2.0 (the "License"); you may not
 use this file except in compliance with the License. You may obtain a copy of
 the License at
 .
     http://www.apache.org/licenses/LICENSE-2.0
 .
 Unless required by applicable law or agreed to in writing, software
 distributed under the License is distributed on an "AS IS" BASIS, WITHOUT
 WARRANTIES OR CONDITIONS OF ANY KIND, either express or implied. See the
 License for the specific language governing permissions and limitations under
 the License.
 .
 On Debian systems, the complete text of the Apache License, Version 2.0 can
 be found in "/usr/share/common-licenses/Apache-2.0".

License: MIT
 Permission is hereby granted, free of charge, to any person obtaining a copy
 of this software and associated documentation files (the "Software"), to deal
 in the Software without restriction, including without limitation the rights
 to use, copy, modify, merge, publish, distribute, sublicense, and/or sell
 copies of the Software, and to permit persons to whom the Software is
 furnished to do so, subject to the following conditions:
 .
 The above copyright notice and this permission notice shall be included in
 all copies or substantial portions of the Software.
 .
 THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR
 IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY,
 FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE
 AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER
 LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM,
 OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN THE
 SOFTWARE.
EOF
}

changelog() {
  cat <<EOF
korvane ($debver) unstable; urgency=medium

  * Release $version.

 -- $maintainer  $date_r
EOF
}

# Depends of the ELF files in a package tree, by dpkg-shlibdeps (which wants
# a debian/control; the package's own libraries resolve through -l).
shlibs_depends() {
  local pkg=$1 dir elfs
  mapfile -t elfs < <(find "$(root "$pkg")" -type f \( -perm -u+x -o -name '*.so.*' \) | sort)
  [ ${#elfs[@]} -gt 0 ] || return 0
  dir=$work/shlibdeps
  mkdir -p "$dir/debian"
  printf 'Source: korvane\n\nPackage: %s\nArchitecture: any\n' "$pkg" >"$dir/debian/control"
  (cd "$dir" && dpkg-shlibdeps -O -e"${elfs[@]}" 2>/dev/null) | sed -n 's/^shlibs:Depends=//p'
}

# finish PACKAGE SECTION MULTI_ARCH DEPENDS SUMMARY DESCRIPTION
finish() {
  local pkg=$1 section=$2 multiarch=$3 depends=$4 summary=$5 description=$6
  local r
  r=$(root "$pkg")
  mkdir -p "$r/DEBIAN" "$r/usr/share/doc/$pkg"
  copyright >"$r/usr/share/doc/$pkg/copyright"
  changelog | gzip -9n >"$r/usr/share/doc/$pkg/changelog.Debian.gz"
  # What dh_strip and dh_fixperms do.
  find "$r" -type f \( -perm -u+x -o -name '*.so.*' \) -print | while read -r f; do
    readelf -h "$f" >/dev/null 2>&1 || continue
    strip --remove-section=.comment --remove-section=.note --strip-unneeded "$f"
  done
  find "$r" -type f -name '*.a' -exec strip --strip-debug --remove-section=.comment --remove-section=.note \
    --enable-deterministic-archives {} +
  find "$r" -type d -exec chmod 0755 {} +
  find "$r" -type f -exec chmod 0644 {} +
  [ ! -d "$r/usr/bin" ] || find "$r/usr/bin" -type f -exec chmod 0755 {} +
  local shdeps
  shdeps=$(shlibs_depends "$pkg")
  [ -z "$shdeps" ] || depends=${depends:+$depends, }$shdeps
  {
    echo "Package: $pkg"
    echo "Source: korvane"
    echo "Version: $debver"
    echo "Architecture: $arch"
    echo "Maintainer: $maintainer"
    echo "Installed-Size: $(du -sk --exclude=DEBIAN "$r" | cut -f1)"
    [ -z "$depends" ] || echo "Depends: $depends"
    echo "Section: $section"
    echo "Priority: optional"
    [ -z "$multiarch" ] || echo "Multi-Arch: $multiarch"
    echo "Homepage: $homepage"
    echo "Description: $summary"
    fold -s -w 76 <<<"$description" | sed 's/ *$//; s/^/ /'
  } >"$r/DEBIAN/control"
  (cd "$r" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z | xargs -0 -r md5sum) \
    >"$r/DEBIAN/md5sums"
  mkdir -p "$out"
  dpkg-deb --root-owner-group -Zxz --build "$r" "$out/${pkg}_${debver}_${arch}.deb" >/dev/null
  echo "$out/${pkg}_${debver}_${arch}.deb"
}

# A shared library package: its shlibs entry and the ldconfig trigger.
library_control() {  # library_control PACKAGE LIBNAME
  local r
  r=$(root "$1")
  mkdir -p "$r/DEBIAN"
  echo "$2 1 $1 (>= $debver)" >"$r/DEBIAN/shlibs"
  echo "activate-noawait ldconfig" >"$r/DEBIAN/triggers"
  chmod 0644 "$r/DEBIAN/shlibs" "$r/DEBIAN/triggers"
}

rm -f "$out"/*.deb
finish korvane-tools utils "" "" "Korvane operators' tools: korvane-publish and korvane-proto" \
  "korvane-publish lays out, signs and checks a static Korvane release tree and pushes it to S3-compatible storage; korvane-proto puts the Korvane protocol library on the command line: launch tickets, device requests, pipe frames, the device vault."
library_control libkorvane-proto1 libkorvane_proto
finish libkorvane-proto1 libs same "" "Korvane protocol library" \
  "korvane_proto holds what the Korvane installer, launcher and game client share: signed envelopes and launch tickets, device requests, pipe frames, the records of the service and the device vault. This package holds the shared library."
if [ "$has_c" -eq 1 ]; then
  library_control libkorvane-proto-c1 libkorvane_proto_c
  finish libkorvane-proto-c1 libs same "" "Korvane protocol library, C interface" \
    "korvane_proto holds what the Korvane installer, launcher and game client share. This package holds its C interface, for programs in any language."
fi
finish libkorvane-proto-dev libdevel same "$dev_depends" "Korvane protocol library: development files" \
  "korvane_proto holds what the Korvane installer, launcher and game client share. This package holds its headers, the static library and the link to the shared one, and the CMake (find_package(korvane_proto)) and pkg-config (korvane_proto) packages."
