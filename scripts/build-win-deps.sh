#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds libsodium and zstd as static libraries for x86_64-w64-mingw32 from
# Debian's source packages and caches them outside the clone:
#
#   ${XDG_CACHE_HOME:-$HOME/.cache}/korvane-win-deps/r<recipe>_<libsodium-version>_<zstd-version>/
#     include/  lib/libsodium.a  lib/libzstd.a  SHA256SUMS
#
# The versions are those of the installed libsodium-dev / libzstd-dev, so the
# Windows build uses the same library releases as the POSIX build. A cached
# prefix is reused without any network access.
#
# The prefix is reproducible: the same source packages and toolchain give the
# same bytes in any folder, as any user, under any umask, locale or time zone
# (archives without member times or owners, no build folder in the objects, a
# fixed SOURCE_DATE_EPOCH). SHA256SUMS lists the digests of every file, for
# comparing prefixes built elsewhere. <recipe> changes whenever the way the
# prefix is built changes, so a prefix made by an older recipe is never reused.
#
# Standard output is the prefix and nothing else, so callers can do
#   export KORVANE_WIN_DEPS_PREFIX="$(scripts/build-win-deps.sh)"
# Progress and errors go to standard error. Fetching sources needs root (or
# sudo) once: it may add a deb-src entry and run apt-get update, which it does
# only when the package lists lack the sources (without root or sudo it goes on
# with the lists as they are).
#
# Environment: KORVANE_WIN_DEPS_CACHE overrides the cache folder,
# KORVANE_WIN_DEPS_JOBS the build parallelism (default: nproc).
set -euo pipefail
# Nothing of the caller's environment reaches the build: fixed locale, time
# zone and file modes, and the compiler flags are this script's alone.
export LC_ALL=C TZ=UTC0
umask 022
unset CFLAGS CXXFLAGS CPPFLAGS LDFLAGS MOREFLAGS ARFLAGS AR_FLAGS MAKEFLAGS MFLAGS SOURCE_DATE_EPOCH

host=x86_64-w64-mingw32
cc=${host}-gcc-posix
ar=${host}-ar
# Archives are deterministic whatever the binutils default is: the D flag of
# ar below (members with time 0, owner 0/0, mode 644) and of ranlib (a symbol
# map with time 0).
ranlib="${host}-ranlib -D"
recipe=2
cache_root=${KORVANE_WIN_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/korvane-win-deps}
jobs=${KORVANE_WIN_DEPS_JOBS:-$(nproc 2>/dev/null || echo 2)}

log() { echo "build-win-deps: $*" >&2; }
die() { log "error: $*"; exit 1; }

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

# Upstream-plus-Debian version of a source package, from its installed -dev package.
installed_source_version() {
  dpkg-query -W -f='${source:Version}' "$1" 2>/dev/null || true
}

sodium_ver=$(installed_source_version libsodium-dev)
zstd_ver=$(installed_source_version libzstd-dev)

prefix_for() { echo "$cache_root/r${recipe}_${1}_${2}"; }

# The archive's source may be older than the installed binary package (a
# point-release fix); an alias file maps the installed pair to the prefix that
# was built for it, so the next run needs no network either.
alias_file=""
[ -n "$sodium_ver" ] && [ -n "$zstd_ver" ] && alias_file="$cache_root/installed-r${recipe}_${sodium_ver}_${zstd_ver}"

cached_prefix() {
  local p
  if [ -n "$alias_file" ] && [ -f "$alias_file" ]; then
    p=$(cat "$alias_file")
    [ -f "$p/.complete" ] && { echo "$p"; return 0; }
  fi
  return 1
}

if cached_prefix; then
  exit 0
fi

command -v "$cc" >/dev/null || die "$cc not found (install gcc-mingw-w64-x86-64-posix)"
command -v dpkg-source >/dev/null || die "dpkg-source not found (install dpkg-dev)"

# apt-get source needs a deb-src entry; add one for bookworm main if there is none.
ensure_deb_src() {
  if grep -rqsE '^(deb-src|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    return 0
  fi
  log "adding a deb-src entry for bookworm main (/etc/apt/sources.list.d/korvane-deb-src.sources)"
  "${sudo_cmd[@]}" tee /etc/apt/sources.list.d/korvane-deb-src.sources >/dev/null <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
}

# Fetching runs in subshells, so a marker file records that the lists were updated.
apt_update_once() {
  [ -f "$work/.apt-updated" ] && return 0
  touch "$work/.apt-updated"
  if [ "$(id -u)" -ne 0 ] && ! command -v sudo >/dev/null; then
    log "cannot run apt-get update as $(id -un); using the package lists as they are"
    return 0
  fi
  log "apt-get update"
  "${sudo_cmd[@]}" apt-get update -qq >&2
}

work=$(mktemp -d "${TMPDIR:-/tmp}/korvane-win-deps.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Fetches and unpacks source package $1, preferring version $2 when given.
# Prints the unpacked folder.
fetch_source() {
  local pkg=$1 ver=$2 dir
  mkdir -p "$work/src-$pkg"
  (
    cd "$work/src-$pkg"
    # apt drops privileges to _apt for downloads; it must be able to write here.
    chmod 0777 .
    get() { apt-get source -qq "$1" >/dev/null 2>"$work/apt-$pkg.log"; }
    # The wanted version from the lists as they are; apt-get update only when
    # they lack it.
    if [ -n "$ver" ] && get "$pkg=$ver"; then exit 0; fi
    apt_update_once
    if [ -n "$ver" ] && get "$pkg=$ver"; then exit 0; fi
    [ -n "$ver" ] && log "source $pkg=$ver not available, taking the archive's current one"
    get "$pkg" || { cat "$work/apt-$pkg.log" >&2; exit 1; }
  ) || die "apt-get source $pkg failed"
  dir=$(find "$work/src-$pkg" -mindepth 1 -maxdepth 1 -type d | head -n 1)
  [ -n "$dir" ] || die "no unpacked source for $pkg"
  echo "$dir"
}

# Version text recorded in a fetched source package's .dsc.
dsc_version() {
  sed -n 's/^Version: //p' "$(find "$work/src-$1" -maxdepth 1 -name '*.dsc' | head -n 1)"
}

# One builder at a time per cache; a second caller waits and then finds the entry.
mkdir -p "$cache_root"
exec 9>"$cache_root/.lock"
flock 9
if cached_prefix; then
  exit 0
fi

ensure_deb_src

log "fetching sources"
sodium_src=$(fetch_source libsodium "$sodium_ver")
zstd_src=$(fetch_source libzstd "$zstd_ver")
sodium_ver=$(dsc_version libsodium)
zstd_ver=$(dsc_version libzstd)
prefix=$(prefix_for "$sodium_ver" "$zstd_ver")
record_alias() { [ -z "$alias_file" ] || echo "$prefix" >"$alias_file"; }
if [ -f "$prefix/.complete" ]; then
  record_alias
  echo "$prefix"
  exit 0
fi

stage="$work/stage"
mkdir -p "$stage/include" "$stage/lib"

# The build folder is a fresh temporary one: it must not reach the objects
# (__FILE__, debug info), so it is mapped to ".".
map_flags="-ffile-prefix-map=$work=."
# Tools that want a time get the package's own release time (its changelog).
changelog_epoch() { dpkg-parsechangelog -l "$1/debian/changelog" -S Timestamp; }

log "building libsodium $sodium_ver"
(
  cd "$sodium_src"
  SOURCE_DATE_EPOCH=$(changelog_epoch "$sodium_src") && export SOURCE_DATE_EPOCH
  # Debian's source is the upstream git tree: configure is generated here.
  if [ ! -x configure ]; then
    command -v autoreconf >/dev/null || die "autoreconf not found (install autoconf automake libtool)"
    autoreconf -fi >"$work/sodium-autoreconf.log" 2>&1 || { tail -n 40 "$work/sodium-autoreconf.log" >&2; exit 1; }
  fi
  # Full library (no --enable-minimal): signatures, hashing and the rest are used.
  # libtool archives with "$AR $AR_FLAGS".
  AR_FLAGS=crD ./configure --quiet --host="$host" --prefix="$stage" \
    --disable-shared --enable-static --disable-dependency-tracking \
    CC="$cc" AR="$ar" RANLIB="$ranlib" CFLAGS="-O2 $map_flags" >"$work/sodium-configure.log" 2>&1 ||
    { tail -n 40 "$work/sodium-configure.log" >&2; exit 1; }
  make -s -j "$jobs" >"$work/sodium-build.log" 2>&1 || { tail -n 40 "$work/sodium-build.log" >&2; exit 1; }
  make -s install >>"$work/sodium-build.log" 2>&1 || { tail -n 40 "$work/sodium-build.log" >&2; exit 1; }
) || die "libsodium build failed"

log "building zstd $zstd_ver"
(
  cd "$zstd_src/lib"
  SOURCE_DATE_EPOCH=$(changelog_epoch "$zstd_src") && export SOURCE_DATE_EPOCH
  # Static library only, with the cross compiler. The assembly decoder is
  # ELF-only, so it stays off for the PE target. MOREFLAGS adds to the
  # Makefile's own CFLAGS (a CFLAGS here would replace them); ARFLAGS replaces
  # its "rcs".
  make -s -j "$jobs" libzstd.a CC="$cc" AR="$ar" RANLIB="$ranlib" ZSTD_NO_ASM=1 \
    ARFLAGS=rcsD MOREFLAGS="$map_flags" \
    >"$work/zstd-build.log" 2>&1 || { tail -n 40 "$work/zstd-build.log" >&2; exit 1; }
  cp libzstd.a "$stage/lib/"
  cp zstd.h zstd_errors.h zdict.h "$stage/include/"
) || die "zstd build failed"

# Fails unless archive $1 is deterministic: the symbol map and every member
# with time 0 and owner 0/0, members with mode 644, and no build folder inside.
check_archive() {
  local a=$1 name bad
  name=$(basename "$a")
  # The first member header (after "!<arch>\n") is the symbol map's: time at
  # bytes 16-27, owner and group at 28-39.
  bad=$(dd if="$a" bs=1 skip=24 count=24 2>/dev/null | tr -s ' ')
  [ "$bad" = "0 0 0 " ] || die "$name: symbol map header has time/owner '$bad'"
  bad=$("$ar" tv "$a" | grep -Ev '^rw-r--r-- 0/0 +[0-9]+ Jan  1 00:00 1970 ' || true)
  [ -z "$bad" ] || die "$name: members with a time, owner or mode: $(head -n 3 <<<"$bad")"
  if grep -qF "$work" "$a"; then die "$name holds the build folder $work"; fi
}
check_archive "$stage/lib/libsodium.a"
check_archive "$stage/lib/libzstd.a"

# The cache entry appears whole or not at all.
rm -rf "$prefix.tmp"
mkdir -p "$prefix.tmp"
cp -r "$stage/include" "$prefix.tmp/"
mkdir -p "$prefix.tmp/lib"
cp "$stage/lib/libsodium.a" "$stage/lib/libzstd.a" "$prefix.tmp/lib/"
(cd "$prefix.tmp" && find include lib -type f | sort | xargs -d '\n' sha256sum >SHA256SUMS)
printf 'libsodium %s\nzstd %s\nrecipe %s\n' "$sodium_ver" "$zstd_ver" "$recipe" >"$prefix.tmp/.complete"
rm -rf "$prefix"
mv "$prefix.tmp" "$prefix"
record_alias
log "done: $prefix"
echo "$prefix"
