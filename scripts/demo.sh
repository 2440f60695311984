#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The installer's main job end to end, on loopback: a throwaway publisher key
# pair, an installer built to trust exactly those keys, one demo CA and one
# sample root launcher, a signed release published with korvane-publish and
# served over HTTPS on 127.0.0.1, and the network install into build/demo/install.
# Nothing here protects anything: every key and certificate is made for this run.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
port=${KORVANE_DEMO_PORT:-18481}
demo=build/demo
root_launcher=testing/fixtures/root-launcher/KorvaneLauncher.exe
build=25

step() { printf '\n== %s\n' "$*"; }

step "Building the installer and the publisher (posix preset)"
cmake --preset posix >/dev/null
cmake --build --preset posix --target KorvaneInstaller korvane-publish -j "$jobs" >/dev/null
publish=build/posix/bin/korvane-publish

rm -rf "$demo"
mkdir -p "$demo/keys"

step "Generating throwaway keys into $demo/keys"
for kid in rel-202612 rec-2026; do
  "$publish" keygen --out-seed "$demo/keys/$kid.seed.hex" --out-pub "$demo/keys/$kid.pub.hex"
done

step "Making the demo CA and server certificate"
testing/https_server/make-ca.sh "$PWD/$demo/ca"

step "Configuring build/demo-build for https://127.0.0.1:$port with these keys"
root_sha=$(sha256sum "$root_launcher" | cut -d' ' -f1)
cmake -S . -B build/demo-build -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVANE_BUILD_TESTS=OFF \
  -DKORVANE_DL_BASE_URL="https://127.0.0.1:$port" \
  -DKORVANE_RELEASE_PUBKEY="$(cat "$demo/keys/rel-202612.pub.hex")" \
  -DKORVANE_REVOCATION_PUBKEY="$(cat "$demo/keys/rec-2026.pub.hex")" \
  -DKORVANE_ROOT_LAUNCHER_SHA256="$root_sha" \
  -DKORVANE_EXTRA_CA_FILE="$PWD/$demo/ca/ca.pem" >/dev/null
# The demo build's publisher checks releases against the demo build's pins
# (and trusts the demo CA for verify --url).
cmake --build build/demo-build --target KorvaneInstaller korvane-publish -j "$jobs" >/dev/null
demo_publish=build/demo-build/bin/korvane-publish

step "Publishing launcher build $build into $demo/tree"
printf '#!/bin/sh\necho "korvane launcher build %s"\n' "$build" >"$demo/korvane-launcher.exe"
# The release is checked as the demo installer would check it before its channel head is written.
"$demo_publish" publish --tree "$demo/tree" --root-launcher "$root_launcher" --launcher "$demo/korvane-launcher.exe" \
  --build "$build" --release-seed "$demo/keys/rel-202612.seed.hex" --release-version "1.0.0.$build"
"$demo_publish" verify --tree "$demo/tree"

step "Serving $demo/tree on https://127.0.0.1:$port"
trap 'testing/https_server/stop.sh "$PWD/$demo/tree"' EXIT
testing/https_server/start.sh "$PWD/$demo/tree" "$PWD/$demo/ca" "$port"
"$demo_publish" verify --url "https://127.0.0.1:$port"

step "Installing over the network into $demo/install"
build/demo-build/bin/KorvaneInstaller --target-dir "$demo/install" --no-shortcuts
echo "installer exit status: 0"
# The started root launcher (a stand-in script) notes its start in launched.txt;
# give it a moment so the listing below is complete.
for _ in $(seq 1 50); do [[ -s "$demo/install/launched.txt" ]] && break; sleep 0.1; done

step "Installed into $demo/install"
find "$demo/install" -type f | sort
echo "--- state.json"
cat "$demo/install/state.json"
echo
