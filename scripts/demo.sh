#!/usr/bin/env bash
# Builds the installer and runs its main job on a built-in sample: an offline
# install from a small payload folder into a fresh folder under build/demo.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset posix >/dev/null
cmake --build --preset posix --target KorvaneInstaller -j "$(nproc 2>/dev/null || echo 2)" >/dev/null

demo=build/demo
rm -rf "$demo" && mkdir -p "$demo/payload/launcher/18"
cp testing/fixtures/root-launcher/KorvaneLauncher.exe "$demo/payload/KorvaneLauncher.exe"
printf '#!/bin/sh\necho "korvane launcher build 18"\n' | zstd -q -o "$demo/payload/launcher/18/korvane-launcher.exe.zst"

./build/posix/bin/KorvaneInstaller --payload-dir "$demo/payload" --target-dir "$demo/install" --no-shortcuts
echo "installed into $demo/install:"
find "$demo/install" -type f | sort
echo "--- state.json"
cat "$demo/install/state.json"
echo
