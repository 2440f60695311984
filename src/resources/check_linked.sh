#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# check_linked.sh OBJDUMP EXE MAP: fails when the shipped installer EXE keeps a
# symbol table (it must be stripped) or when its link MAP shows the zstd
# compressor or the signing code, which the installer never runs, or when it is
# not laid out for small deltas (cmake/delta-layout.cmake). Only what the map lists as
# placed in the output counts; the sections the linker dropped
# (--gc-sections) are listed before that part.
set -euo pipefail
objdump=$1
exe=$2
map=$3
status=0
if "$objdump" -t "$exe" | grep -q '^\[ *[0-9]'; then
  echo "$(basename "$exe") is not stripped: it has a symbol table" >&2
  status=1
fi
[ -f "$map" ] || { echo "no link map at $map" >&2; exit 1; }
placed=$(sed -n '/^Linker script and memory map/,$p' "$map")
[ -n "$placed" ] || { echo "$map has no memory map part" >&2; exit 1; }
for symbol in zstd_compress ZSTD_compress ZSTD_compressStream ZSTD_compressCCtx ZSTD_createCCtx ZSTD_initCStream; do
  if grep -q -- "$symbol" <<<"$placed"; then
    echo "$(basename "$exe") links $symbol:" >&2
    grep -- "$symbol" <<<"$placed" | head -n 3 >&2
    status=1
  fi
done
# Nor the signing side: the library's signing key, key generation, ticket and
# device-request signing, and libsodium's signing wrappers and key-pair
# functions. (libsodium's ed25519 sign.o itself stays: its verifier, open.o,
# takes the SHA-512 set-up helper from it.)
for symbol in 'ed25519_sign.cpp.obj' 'keygen.cpp.obj' 'ticket.cpp.obj' 'device_request.cpp.obj' \
              'libsodium_la-crypto_sign.o' crypto_sign_seed_keypair crypto_sign_keypair crypto_sign_ed25519_seed_keypair; do
  if grep -q -- "$symbol" <<<"$placed"; then
    echo "$(basename "$exe") links $symbol:" >&2
    grep -- "$symbol" <<<"$placed" | head -n 3 >&2
    status=1
  fi
done
# The layout that keeps deltas between builds small (cmake/delta-layout.cmake):
# sections on 64 KiB boundaries, and in .text the libraries' code first, then
# korvane_proto's, then the installer's own objects.
align=$("$objdump" -p "$exe" | awk '$1 == "SectionAlignment" {print $2}')
if [ "$align" != 00010000 ]; then
  echo "$(basename "$exe") has section alignment ${align:-none}, not 00010000: the delta layout was not applied" >&2
  status=1
fi
# One pass over the .text inputs, in link order: korvane_proto's members
# (.obj in its archive), the installer's own objects (.obj), the libraries' (.o).
read -r last_lib first_proto last_proto first_own < <(
  grep -E '^ \.text ' <<<"$placed" | awk '{ f = $NF }
    f ~ /libkorvane_proto\.a\(/ { if (!fp) fp = NR; lp = NR; next }
    f ~ /\.obj\)?$/ { if (!fo) fo = NR; next }
    f ~ /\.o\)?$/ { ll = NR }
    END { print ll + 0, fp + 0, lp + 0, fo + 0 }')
if [ "$last_lib" -eq 0 ] || [ "$first_proto" -eq 0 ] || [ "$first_own" -eq 0 ] ||
   [ "$last_lib" -gt "$first_proto" ] || [ "$last_proto" -gt "$first_own" ]; then
  echo "$(basename "$exe"): .text is not laid out libraries, korvane_proto, installer" \
       "(last library line $last_lib, korvane_proto $first_proto-$last_proto, first own $first_own; 0: none)" >&2
  status=1
fi
# The decompressor must be there, or the check above proves nothing.
grep -q ZSTD_decompressStream <<<"$placed" || { echo "the map lists no ZSTD_decompressStream" >&2; status=1; }
[ "$status" -ne 0 ] || echo "$(basename "$exe"): stripped; no zstd compressor and no signing code linked; laid out for deltas"
exit "$status"
