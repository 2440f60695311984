#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The release build and its Debian packages, as a distribution takes them:
#   1. the release preset refuses the demo deployment's pins unless told;
#   2. a release build for the demo deployment (KORVANE_DEMO_DEPLOYMENT=ON)
#      and its packages (scripts/make-debs.sh);
#   3. lintian finds no error in them, mandoc no fault in the man pages;
#   4. unpacked into a throwaway root: the files each package must hold,
#      nothing of a test build in the programs, the tools run, and the
#      example launcher and client build against libkorvane-proto-dev (CMake
#      and pkg-config) and run on the shared library of libkorvane-proto1.
#
#   scripts/deb-test.sh [BUILD_DIR]   (default build/release)
set -euo pipefail
trap 'echo "deb-test: failed (status $?) at line $LINENO: $BASH_COMMAND" >&2' ERR
cd "$(dirname "$0")/.."
src=$PWD
build=$(realpath -m "${1:-build/release}")
export KORVANE_JOBS=${KORVANE_JOBS:-$(nproc 2>/dev/null || echo 2)}
keys=$src/testing/fixtures/keys
die() { echo "deb-test: $*" >&2; exit 1; }
step() { echo "-- $*"; }
work=$(mktemp -d "${TMPDIR:-/tmp}/korvane-deb-test.XXXXXX")
trap 'rm -rf "$work"' EXIT

# ------------------------------------------------------- 1. the demo refused
step "the release preset refuses the demo deployment"
if cmake --preset release -B "$work/refused" >"$work/refused.log" 2>&1; then
  die "a release build took the demo deployment's pins"
fi
for what in "KORVANE_RELEASE_PUBKEY is the demo" "KORVANE_TICKET_PUBKEY is the demo" \
            "KORVANE_ROOT_LAUNCHER_SHA256 is the demo" "KORVANE_DL_BASE_URL is a loopback"; do
  grep -q "$what" "$work/refused.log" || die "the refusal does not name $what: $(cat "$work/refused.log")"
done
# Nothing of the tests either, demo deployment or not.
if cmake --preset release -B "$work/refused2" -DKORVANE_DEMO_DEPLOYMENT=ON -DKORVANE_BUILD_TESTS=ON \
     -DKORVANE_EXTRA_CA_FILE="$work/refused2/testing/ca/ca.pem" -DKORVANE_CODESIGN_TEST_SIGNER=ON \
     >"$work/refused2.log" 2>&1; then
  die "a release build with tests, the test CA and the test signing key was configured"
fi
for what in "KORVANE_BUILD_TESTS is ON" "KORVANE_EXTRA_CA_FILE names a CA of a test build" \
            "KORVANE_CODESIGN_TEST_SIGNER is ON"; do
  grep -q "$what" "$work/refused2.log" || die "the refusal does not name $what: $(cat "$work/refused2.log")"
done

# ------------------------------------------------------------ 2. the packages
step "release build (demo deployment) and its packages"
cmake --preset release -B "$build" -DKORVANE_DEMO_DEPLOYMENT=ON >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; die "configure"; }
scripts/make-debs.sh "$build" "$work/debs" >"$work/debs.list"
mapfile -t debs <"$work/debs.list"
names=()
for d in "${debs[@]}"; do names+=("$(dpkg-deb -f "$d" Package)"); done
echo "${names[*]}"
for p in korvane-tools libkorvane-proto1 libkorvane-proto-dev libkorvane-proto-c1; do
  [[ " ${names[*]} " == *" $p "* ]] || die "no package $p"
done
scripts/package-test-c.sh deb "$work/debs" "$work/c-deb"

# ------------------------------------------------------------ 3. lintian, mandoc
step "lintian"
# As a user: lintian warns that root is not how packages are checked.
lint_status=0
lint=$(lintian --fail-on error --tag-display-limit 0 "${debs[@]}" 2>&1) || lint_status=$?
grep -v "running with root privileges" <<<"$lint" || true
[ "$lint_status" -eq 0 ] || die "lintian found errors (status $lint_status)"

root=$work/root
for d in "${debs[@]}"; do dpkg -x "$d" "$root"; done
step "mandoc -Tlint"
for page in "$root"/usr/share/man/man1/*.1.gz; do
  mandoc -Tlint "$page" || die "mandoc: $page"
done
# Every subcommand of the tools has its section, with its options.
man_text() { mandoc -Tascii "$root/usr/share/man/man1/$1.1.gz" | sed 's/.\x08//g'; }
pub=$(man_text korvane-publish)
for want in "   publish" "   verify" "   push" "   status" "   prune" "       --build N" "       --lock-timeout SECONDS"; do
  [[ $pub == *"$want"* ]] || die "korvane-publish(1) lacks '$want'"
done
proto=$(man_text korvane-proto)
for want in "   ticket sign" "   vault show" "       --seed-file FILE" "EXIT STATUS"; do
  [[ $proto == *"$want"* ]] || die "korvane-proto(1) lacks '$want'"
done

# ------------------------------------------------------------ 4. the contents
step "contents, programs"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
for p in "${names[@]}"; do
  [ -s "$root/usr/share/doc/$p/copyright" ] || die "$p: no copyright"
  gzip -t "$root/usr/share/doc/$p/changelog.Debian.gz" || die "$p: no changelog.Debian.gz"
done
for f in usr/bin/korvane-proto usr/bin/korvane-publish "usr/lib/$multiarch/libkorvane_proto.so.1" \
         "usr/lib/$multiarch/libkorvane_proto.so" "usr/lib/$multiarch/libkorvane_proto.a" \
         "usr/lib/$multiarch/cmake/korvane_proto/korvane_protoConfig.cmake" \
         "usr/lib/$multiarch/pkgconfig/korvane_proto.pc" usr/include/korvane_proto/deployment.hpp; do
  [ -e "$root/$f" ] || die "not in the packages: $f"
done
[ ! -e "$root/usr/bin/KorvaneInstaller" ] || die "the installer is not a tool"
# Nothing of a test build: no test CA, no build folder.
for f in "$root"/usr/bin/* "$root/usr/lib/$multiarch"/libkorvane_proto.so.1; do
  s=$(strings "$f")
  [[ $s != *testing/ca* && $s != *"$src/build"* ]] || die "$f names a test build's file"
done
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
[ "$("$root/usr/bin/korvane-proto" --version)" = "korvane-proto $version" ] || die "the packaged korvane-proto"
[[ $("$root/usr/bin/korvane-publish" --help) == *"korvane-publish keygen"* ]] || die "the packaged korvane-publish"

step "examples against libkorvane-proto-dev (CMake: the shared library)"
export LD_LIBRARY_PATH=$root/usr/lib/$multiarch
cmake -S examples -B "$work/ex" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$root/usr" \
      -DCMAKE_CXX_FLAGS="-Wall -Wextra -Wpedantic -Werror" >"$work/ex.log" 2>&1 || { cat "$work/ex.log"; die "configure"; }
grep -q "korvane_proto $version (shared: ON)" "$work/ex.log" || die "the package's kind: $(cat "$work/ex.log")"
cmake --build "$work/ex" -j "$KORVANE_JOBS" >/dev/null
[[ $(ldd "$work/ex/korvane-example-client") == *"$root/usr/lib/$multiarch/libkorvane_proto.so.1"* ]] ||
  die "the example does not run on the packaged shared library"
mkdir -p "$work/run"
cp "$keys/lt-202612.seed.hex" "$work/run/"
(
  cd "$work/run"
  "$work/ex/korvane-example-launcher" vault.dat lt-202612.seed.hex n-1 grant.bin
  out=$("$work/ex/korvane-example-client" n-1 grant.bin)
  [[ $out == *"accepted"* ]] || die "the client did not accept the grant: $out"
)
step "the client with pkg-config, statically"
flags=$(PKG_CONFIG_SYSROOT_DIR="" PKG_CONFIG_PATH="$root/usr/lib/$multiarch/pkgconfig" \
        pkg-config --cflags --libs --static korvane_proto)
# shellcheck disable=SC2086  # the flags are words
c++ -std=c++23 -O1 -o "$work/pc-client" examples/client.cpp ${flags/-lkorvane_proto/-l:libkorvane_proto.a}
[[ $(ldd "$work/pc-client") != *libkorvane_proto* ]] || die "the static client links the shared library"
(cd "$work/run" && "$work/pc-client" n-1 grant.bin >/dev/null) || die "the pkg-config client refused the grant"
echo "deb-test: all checks passed"
