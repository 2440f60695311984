#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs a Windows program of the cross build under Wine (the build's
# CMAKE_CROSSCOMPILING_EMULATOR).
#
#   wine-run.sh PROGRAM.exe [ARGS...]   run it, exit with its exit status
#   wine-run.sh --setup                 prepare the prefix, start the wine server
#   wine-run.sh --shutdown              stop the wine server of the prefix
#
# Every build folder gets its own throwaway prefix, <build>/wine/prefix, made
# on first use with `wineboot -i` under a lock, so tests never see the user's
# ~/.wine, and whose user folders (Desktop...) are its own, not links into the
# host's home. When the build has a loopback test CA (<build>/testing/ca/ca.pem),
# it is added to the prefix's own root store once (again only when it
# changes). The wine server is kept running between tests (it lingers two
# minutes after its last client) instead of restarting for every program.
#
# The build folder is the nearest folder above PROGRAM (or above the current
# folder for --setup/--shutdown) that holds CMakeCache.txt; KORVANE_BUILD_DIR
# overrides it.
set -euo pipefail
# A step that fails under `set -e` says which one, instead of a silent exit.
trap 'echo "wine-run: failed (status $?) at line $LINENO: $BASH_COMMAND" >&2' ERR

die() { echo "wine-run: $*" >&2; exit 125; }

find_build_dir() {
  local d
  d=$(cd "$1" 2>/dev/null && pwd -P) || return 1
  while [ "$d" != "/" ]; do
    [ -f "$d/CMakeCache.txt" ] && { echo "$d"; return 0; }
    d=$(dirname "$d")
  done
  return 1
}

mode=run
case "${1:-}" in
  --setup) mode=setup; shift ;;
  --shutdown) mode=shutdown; shift ;;
  "") die "usage: wine-run.sh PROGRAM.exe [ARGS...] | --setup | --shutdown" ;;
esac

if [ -n "${KORVANE_BUILD_DIR:-}" ]; then
  build_dir=$KORVANE_BUILD_DIR
elif [ "$mode" = run ]; then
  build_dir=$(find_build_dir "$(dirname "$1")") || die "no build folder (CMakeCache.txt) above $1"
else
  build_dir=$(find_build_dir .) || die "no build folder (CMakeCache.txt) above $(pwd)"
fi

wine_dir="$build_dir/wine"
export WINEPREFIX="$wine_dir/prefix"
export WINEARCH=win64
export WINEDEBUG=-all
# Wine maps Windows file names to Unix ones through the locale's character
# set: without a UTF-8 locale, names such as "payload-ü" cannot be created.
export LANG=C.UTF-8 LC_ALL=C.UTF-8
# No Mono/Gecko download prompts during prefix creation.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset WINESERVER WINELOADER

# "Z:\..." for a host path: Wine maps Z: to the host's root.
win_path() {
  local p
  p=$(realpath "$1")
  echo "Z:${p//\//\\}"
}

# Starts the prefix's wine server if none runs, and then Wine's own
# background processes (services, the desktop window's explorer.exe) with
# their output on /dev/null: started on demand by a test instead, they would
# inherit its output pipe and keep CTest waiting until they exit.
start_server() {
  local rc=0
  # 8>&-: the long-lived server must not inherit (and so hold) the prefix lock.
  wineserver -p120 </dev/null >/dev/null 2>&1 8>&- || rc=$?
  case $rc in
    0) wineboot </dev/null >/dev/null 2>&1 8>&- || die "wineboot failed" ;;
    2) ;;  # already running
    *) die "cannot start wineserver" ;;
  esac
}

# Wine links the prefix user's Desktop, Documents, Downloads... to the host
# user's folders, or to $HOME itself when there are none: a test's shortcut on
# the Windows desktop would land in the real home. The prefix keeps folders of
# its own instead (checked on every use: Wine may put the links back when it
# updates the prefix).
private_user_folders() {
  local link
  for link in "$WINEPREFIX"/drive_c/users/*/*; do
    [ -L "$link" ] || continue
    rm -f "$link"
    mkdir -p "$link"
  done
}

prepare_prefix() {
  mkdir -p "$wine_dir"
  exec 8>"$wine_dir/.lock"
  flock 8
  if [ ! -f "$wine_dir/prefix.ready" ]; then
    rm -rf "$WINEPREFIX"
    mkdir -p "$WINEPREFIX"
    if ! wineboot -i >"$wine_dir/wineboot.log" 2>&1 8>&-; then
      cat "$wine_dir/wineboot.log" >&2
      die "wineboot -i failed"
    fi
    # Let this first server exit on its own: that writes the registry files.
    wineserver -w
    touch "$wine_dir/prefix.ready"
  fi
  private_user_folders
  start_server

  local ca="$build_dir/testing/ca/ca.pem"
  if [ -f "$ca" ]; then
    local digest
    digest=$(sha256sum "$ca" | cut -d' ' -f1)
    if [ "$(cat "$wine_dir/ca.added" 2>/dev/null || true)" != "$digest" ]; then
      local tool="$build_dir/bin/add_root_ca.exe"
      [ -f "$tool" ] || die "$ca exists but $tool is not built"
      if ! wine "$tool" "$(win_path "$ca")" </dev/null >"$wine_dir/add_root_ca.log" 2>&1 8>&-; then
        cat "$wine_dir/add_root_ca.log" >&2
        die "adding $ca to the prefix's root store failed"
      fi
      echo "$digest" >"$wine_dir/ca.added"
    fi
  fi
  flock -u 8
  exec 8>&-
}

case "$mode" in
  setup)
    prepare_prefix
    ;;
  shutdown)
    if [ -d "$WINEPREFIX" ]; then
      wineserver -k 2>/dev/null || true
      wineserver -w 2>/dev/null || true
    fi
    ;;
  run)
    prepare_prefix
    exec wine "$@"
    ;;
esac
