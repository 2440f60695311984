#!/usr/bin/env bash
# Builds libsodium and zstd as static libraries for x86_64-w64-mingw32 from
# Debian's source packages and caches them outside the clone:
#
#   ${XDG_CACHE_HOME:-$HOME/.cache}/korvane-win-deps/<libsodium-version>_<zstd-version>/
#     include/  lib/libsodium.a  lib/libzstd.a
#
# The versions are those of the installed libsodium-dev / libzstd-dev, so the
# Windows build uses the same library releases as the POSIX build. A cached
# prefix is reused without any network access.
#
# Standard output is the prefix and nothing else, so callers can do
#   export KORVANE_WIN_DEPS_PREFIX="$(scripts/build-win-deps.sh)"
# Progress and errors go to standard error. Fetching sources needs root (or
# sudo) once: it may add a deb-src entry and runs apt-get update.
#
# Environment: KORVANE_WIN_DEPS_CACHE overrides the cache folder,
# KORVANE_WIN_DEPS_JOBS the build parallelism (default: nproc).
set -euo pipefail

host=x86_64-w64-mingw32
cc=${host}-gcc-posix
ar=${host}-ar
ranlib=${host}-ranlib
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

prefix_for() { echo "$cache_root/${1}_${2}"; }

# The archive's source may be older than the installed binary package (a
# point-release fix); an alias file maps the installed pair to the prefix that
# was built for it, so the next run needs no network either.
alias_file=""
[ -n "$sodium_ver" ] && [ -n "$zstd_ver" ] && alias_file="$cache_root/installed-${sodium_ver}_${zstd_ver}"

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
  apt_updated=0
}

apt_updated=0
apt_update_once() {
  if [ "$apt_updated" -eq 0 ]; then
    log "apt-get update"
    "${sudo_cmd[@]}" apt-get update -qq >&2
    apt_updated=1
  fi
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
    if [ -n "$ver" ] && apt-get source -qq "$pkg=$ver" >/dev/null 2>"$work/apt-$pkg.log"; then
      :
    else
      [ -n "$ver" ] && log "source $pkg=$ver not available, taking the archive's current one"
      apt-get source -qq "$pkg" >/dev/null 2>"$work/apt-$pkg.log" || { cat "$work/apt-$pkg.log" >&2; exit 1; }
    fi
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
apt_update_once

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

log "building libsodium $sodium_ver"
(
  cd "$sodium_src"
  # Debian's source is the upstream git tree: configure is generated here.
  if [ ! -x configure ]; then
    command -v autoreconf >/dev/null || die "autoreconf not found (install autoconf automake libtool)"
    autoreconf -fi >"$work/sodium-autoreconf.log" 2>&1 || { tail -n 40 "$work/sodium-autoreconf.log" >&2; exit 1; }
  fi
  # Full library (no --enable-minimal): signatures, hashing and the rest are used.
  ./configure --quiet --host="$host" --prefix="$stage" \
    --disable-shared --enable-static --disable-dependency-tracking \
    CC="$cc" AR="$ar" RANLIB="$ranlib" CFLAGS="-O2" >"$work/sodium-configure.log" 2>&1 ||
    { tail -n 40 "$work/sodium-configure.log" >&2; exit 1; }
  make -s -j "$jobs" >"$work/sodium-build.log" 2>&1 || { tail -n 40 "$work/sodium-build.log" >&2; exit 1; }
  make -s install >>"$work/sodium-build.log" 2>&1 || { tail -n 40 "$work/sodium-build.log" >&2; exit 1; }
) || die "libsodium build failed"

log "building zstd $zstd_ver"
(
  cd "$zstd_src/lib"
  # Static library only, with the cross compiler. The assembly decoder is
  # ELF-only, so it stays off for the PE target.
  make -s -j "$jobs" libzstd.a CC="$cc" AR="$ar" RANLIB="$ranlib" ZSTD_NO_ASM=1 \
    >"$work/zstd-build.log" 2>&1 || { tail -n 40 "$work/zstd-build.log" >&2; exit 1; }
  cp libzstd.a "$stage/lib/"
  cp zstd.h zstd_errors.h zdict.h "$stage/include/"
) || die "zstd build failed"

# The cache entry appears whole or not at all.
rm -rf "$prefix.tmp"
mkdir -p "$prefix.tmp"
cp -r "$stage/include" "$prefix.tmp/"
mkdir -p "$prefix.tmp/lib"
cp "$stage/lib/libsodium.a" "$stage/lib/libzstd.a" "$prefix.tmp/lib/"
printf 'libsodium %s\nzstd %s\n' "$sodium_ver" "$zstd_ver" >"$prefix.tmp/.complete"
rm -rf "$prefix"
mv "$prefix.tmp" "$prefix"
record_alias
log "done: $prefix"
echo "$prefix"
