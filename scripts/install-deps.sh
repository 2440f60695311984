#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs every build and test dependency on Debian 12 (bookworm).
# Idempotent and quiet when everything is already present.
set -euo pipefail

packages=(
  # native build
  build-essential cmake ninja-build pkg-config git ca-certificates
  libsodium-dev libzstd-dev libcurl4-openssl-dev libssl-dev nlohmann-json3-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # tools used by tests and the demo (strace: the installer killed at each file change)
  openssl zstd python3 curl strace
  # the tests' own network and mount namespaces (testing/isolate.sh: unshare, ip)
  util-linux iproute2
  # Windows cross build and its tests under Wine
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-tools
  wine wine64 xvfb xauth x11-utils xdotool imagemagick dpkg-dev
  # what Wine only recommends but the tests need: TLS for WinHTTP (gnutls),
  # fonts and X extensions for the error box
  libgnutls30 fonts-wine libfreetype6 libxrender1 libxrandr2 libxi6 libxcursor1 libxcomposite1 libxfixes3 libxinerama1
  # libsodium from its Debian source (git tree) needs configure generated
  autoconf automake libtool
  # fuzz targets: clang with libFuzzer and the sanitizer runtimes
  clang-14 lld-14 libfuzzer-14-dev libclang-rt-14-dev
  # the C interface: its ABI check against the committed baseline
  abigail-tools
  # the compilers the public headers are tested with: g++ 12 (above) and
  # clang 16 with its libc++ (libstdc++ 12's <expected> needs concepts clang 16
  # lacks); clang 16 also builds the C interface's test
  clang-16 libc++-16-dev libc++abi-16-dev
  # PKCS#11 signing: the standard header, a software token and a second signer to compare with
  libp11-kit-dev p11-kit softhsm2 opensc
  # Authenticode signing of the Windows executables; osslsigncode reaches a
  # key in a PKCS#11 token only through OpenSSL's pkcs11 engine
  osslsigncode libengine-pkcs11-openssl
  # the Debian packages' checks (lintian) and the man pages' (mandoc)
  lintian mandoc
  # the S3 server of the push tests: a one-node Ceph cluster with its RADOS Gateway
  radosgw ceph-mon ceph-osd ceph-common
  # the rollout harness: an edge cache, delay (vde_switch, wirefilter) and loss
  nginx vde2 nftables
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
echo "install-deps: installing ${missing[*]}" >&2
$SUDO apt-get update -qq
# No package's service starts (nginx would listen on port 80): the tests start their own.
policy=""
if [ ! -e /usr/sbin/policy-rc.d ]; then
  policy=/usr/sbin/policy-rc.d
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null && $SUDO chmod 755 "$policy"
fi
status=0
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null || status=$?
[ -z "$policy" ] || $SUDO rm -f "$policy"
exit "$status"
