#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks that the Windows installer is reproducible: builds KorvaneInstaller.exe
# a second time from the same sources in another folder, against a dependency
# prefix rebuilt from scratch into another folder, and compares both the
# prefix and the installer with the first build's, byte for byte.
#
# The second build is always unsigned, as anyone's rebuild without the signing
# key is: a signed first installer is compared with it by the image its
# Authenticode signature covers (scripts/compare-pe.sh), and its signature
# must cover that image.
#
#   scripts/repro-check.sh [FIRST_BUILD]
#
# FIRST_BUILD is a configured `mingw` preset build folder (default:
# build/mingw of this checkout); its installer target is brought up to date
# first. Its sources are those of its CMakeCache.txt's source folder (with git:
# the tracked and the untracked, not ignored files as they are on disk, so that
# local changes are in both builds); its prefix is its KORVANE_WIN_DEPS_PREFIX.
#
# The second build differs from the first in: the source, build and prefix
# folders, the umask (077; 022 if that is the current one), the time zone,
# the locale, an environment reset to PATH alone, the time of the build, and,
# when run as root with setpriv, the user (nobody). The first lines of the
# output say which of these it could arrange.
#
# Exit status 0 when the prefix's files and the installer are identical (or,
# when the first is signed, have the same Authenticode digest); 1 when
# anything differs, after naming the differing files and archive members, and
# the installer's differing byte ranges and sections (scripts/compare-pe.sh);
# 2 when a build could not be made.
#
# Environment:
#   KORVANE_REPRO_DEPS=reuse  do not rebuild the prefix (no network): the second
#                             build uses the first one's prefix, whose files are
#                             checked against the SHA256SUMS recorded when it was
#                             built.
#   KORVANE_REPRO_USER=NAME   the second build's user when run as root (default
#                             nobody; "-" for the current user).
#   KORVANE_REPRO_KEEP=1      keep the second build's folder.
set -euo pipefail

log() { echo "repro-check: $*" >&2; }
die() { log "error: $*"; exit 2; }
elapsed() { echo "$(($(date +%s) - $1))s"; }

# --- The second build, run inside the copied sources as the second user. ---
# repro-check.sh --second-build WORK DEPS_MODE FIRST_PREFIX
if [ "${1:-}" = "--second-build" ]; then
  work=$2 deps_mode=$3 first_prefix=$4
  src="$work/korvane-second"
  cd "$src"
  t0=$(date +%s)
  if [ "$deps_mode" = "rebuild" ]; then
    KORVANE_WIN_DEPS_CACHE="$work/win-deps" scripts/build-win-deps.sh >"$work/prefix" 2>"$work/logs/deps.log" ||
      { tail -n 40 "$work/logs/deps.log" >&2; die "rebuilding the dependency prefix failed"; }
    log "dependency prefix rebuilt in $(elapsed "$t0"): $(cat "$work/prefix")"
  else
    echo "$first_prefix" >"$work/prefix"
  fi
  t1=$(date +%s)
  export KORVANE_WIN_DEPS_PREFIX
  KORVANE_WIN_DEPS_PREFIX=$(cat "$work/prefix")
  cmake --preset mingw -DKORVANE_CODESIGN_TEST_SIGNER=OFF -DKORVANE_CODESIGN_PKCS12= -DKORVANE_CODESIGN_PKCS11_URI= >"$work/logs/configure.log" 2>&1 ||
    { tail -n 40 "$work/logs/configure.log" >&2; die "configuring the second build failed"; }
  cmake --build --preset mingw --target KorvaneInstaller >"$work/logs/build.log" 2>&1 ||
    { tail -n 40 "$work/logs/build.log" >&2; die "the second build failed"; }
  log "installer built again in $(elapsed "$t1")"
  exit 0
fi

# --- The check. ---
[ $# -le 1 ] || die "usage: repro-check.sh [FIRST_BUILD]"
here=$(cd "$(dirname "$0")" && pwd)
t_start=$(date +%s)
first_build=$(cd "${1:-$here/../build/mingw}" 2>/dev/null && pwd) ||
  die "no first build at ${1:-build/mingw}: configure and build the mingw preset first"
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$first_build/CMakeCache.txt"; }
[ -f "$first_build/CMakeCache.txt" ] || die "$first_build is not a configured build folder"
first_src=$(cache_value CMAKE_HOME_DIRECTORY)
# The prefix configure settled on (named, from the environment, or built by it).
first_prefix=$(cache_value KORVANE_WIN_DEPS_PREFIX_USED)
[ -n "$first_prefix" ] || first_prefix=$(cache_value KORVANE_WIN_DEPS_PREFIX)
[ -d "$first_src" ] && [ -d "$first_prefix" ] || die "$first_build names no source folder or dependency prefix"
cmake --build "$first_build" --target KorvaneInstaller >/dev/null || die "the first build failed"
first_exe="$first_build/bin/KorvaneInstaller.exe"
[ -f "$first_exe" ] || die "$first_exe not found"

deps_mode=rebuild
[ "${KORVANE_REPRO_DEPS:-}" = "reuse" ] && deps_mode=reuse

work=$(mktemp -d "${TMPDIR:-/tmp}/korvane-repro.XXXXXX")
cleanup() { [ "${KORVANE_REPRO_KEEP:-}" = "1" ] && log "kept $work" || rm -rf "$work"; }
trap cleanup EXIT
mkdir -p "$work/korvane-second" "$work/logs" "$work/home" "$work/tmp"

# The same sources, as the first build sees them.
if git -C "$first_src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  commit=$(git -C "$first_src" describe --always --dirty --abbrev=12)
  (cd "$first_src" && git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [ -e "$f" ] || [ -L "$f" ] && printf '%s\0' "$f"; done |
    tar --null -T - -cf -) | tar -C "$work/korvane-second" -xf -
else
  commit="(not a git checkout)"
  tar -C "$first_src" --exclude=./build --exclude=./.git -cf - . | tar -C "$work/korvane-second" -xf -
fi

# What differs in the second build.
mask=0077
[ "$(umask)" = "0077" ] && mask=0022
runner=()
who="the same user ($(id -un))"
if [ "$(id -u)" -eq 0 ]; then
  user=${KORVANE_REPRO_USER:-nobody}
  if [ "$user" != "-" ] && command -v setpriv >/dev/null && id -u "$user" >/dev/null 2>&1; then
    chmod 0755 "$work"
    chown -R "$(id -u "$user"):$(id -g "$user")" "$work"
    runner=(setpriv --reuid="$(id -u "$user")" --regid="$(id -g "$user")" --clear-groups)
    who="user $user instead of $(id -un)"
  fi
fi
log "sources $commit; first build $first_build (prefix $first_prefix)"
log "second build in $work/korvane-second as $who, umask $mask instead of $(umask), TZ=KRV-14, LC_ALL=C.UTF-8, environment reset"
first_state=unsigned
"$here/compare-pe.sh" "$first_exe" "$first_exe" | grep -q "(signed)$" && first_state=signed
if [ "$first_state" = signed ]; then
  log "first installer signed, the second build unsigned: compared by their Authenticode digest"
else
  log "first installer unsigned, as the second build: compared byte for byte"
fi
[ "$first_state" = unsigned ] || command -v osslsigncode >/dev/null || die "a signed installer needs osslsigncode to compare"
[ "$deps_mode" = "rebuild" ] || log "KORVANE_REPRO_DEPS=reuse: the dependency prefix is not rebuilt, only checked against its SHA256SUMS"

status=0
"${runner[@]}" env -i PATH="$PATH" HOME="$work/home" TMPDIR="$work/tmp" TZ=KRV-14 LC_ALL=C.UTF-8 LANG=C.UTF-8 \
  bash -c 'umask "$1"; shift; exec bash "$@"' umask "$mask" \
  "$work/korvane-second/scripts/repro-check.sh" --second-build "$work" "$deps_mode" "$first_prefix" || status=$?
[ "$status" -eq 0 ] || exit 2
second_prefix=$(cat "$work/prefix")
second_exe="$work/korvane-second/build/mingw/bin/KorvaneInstaller.exe"

# Digest lines "<sha256>  <path>" of every file of a prefix, by relative path.
prefix_digests() { (cd "$1" && find include lib -type f | LC_ALL=C sort | xargs -d '\n' sha256sum); }
result=0
if [ "$deps_mode" = "rebuild" ]; then
  if diff <(prefix_digests "$first_prefix") <(prefix_digests "$second_prefix") >"$work/logs/prefix.diff"; then
    log "dependency prefix identical:"
    prefix_digests "$first_prefix" | grep ' lib/' | sed 's/^/  /' >&2
  else
    result=1
    log "FAIL: the rebuilt dependency prefix differs from $first_prefix in:"
    sed -n 's/^[<>] [0-9a-f]*  //p' "$work/logs/prefix.diff" | sort -u | while read -r f; do
      if [ -f "$first_prefix/$f" ] && [ -f "$second_prefix/$f" ] && [[ "$f" == *.a ]]; then
        mkdir -p "$work/ar1" "$work/ar2"
        members=$(for m in $(x86_64-w64-mingw32-ar t "$first_prefix/$f") $(x86_64-w64-mingw32-ar t "$second_prefix/$f"); do echo "$m"; done | sort -u)
        (cd "$work/ar1" && rm -f ./* && x86_64-w64-mingw32-ar x "$first_prefix/$f")
        (cd "$work/ar2" && rm -f ./* && x86_64-w64-mingw32-ar x "$second_prefix/$f")
        bad=$(for m in $members; do cmp -s "$work/ar1/$m" "$work/ar2/$m" || echo "$m"; done | tr '\n' ' ')
        echo "  $f: members ${bad:-none (archive headers or order differ)}" >&2
      else
        echo "  $f" >&2
      fi
    done
  fi
else
  if [ -f "$first_prefix/SHA256SUMS" ]; then
    (cd "$first_prefix" && sha256sum --quiet -c SHA256SUMS) >&2 || { result=1; log "FAIL: $first_prefix no longer matches its SHA256SUMS"; }
    grep ' lib/' "$first_prefix/SHA256SUMS" | sed 's/^/  /' >&2
  else
    log "$first_prefix has no SHA256SUMS (made by an older build-win-deps.sh): its archives are not checked"
  fi
fi

if pe_report=$("$here/compare-pe.sh" "$first_exe" "$second_exe"); then
  if [ "$first_state" = signed ]; then
    log "KorvaneInstaller.exe: the same signed image in both builds (signed first, unsigned second):"
  else
    log "KorvaneInstaller.exe identical in both builds:"
  fi
  echo "$pe_report" | sed 's/^/  /' >&2
else
  result=1
  log "FAIL: KorvaneInstaller.exe differs between the two builds:"
  echo "$pe_report" | sed 's/^/  /' >&2
fi
log "done in $(elapsed "$t_start")"
exit "$result"
