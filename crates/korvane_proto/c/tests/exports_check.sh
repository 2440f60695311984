#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The C library exports exactly the functions its header declares, and its
# ABI is compatible with the committed baseline of its ABI generation.
#   exports_check.sh so  LIBRARY HEADER BASELINE   (nm, abidiff)
#   exports_check.sh dll LIBRARY HEADER DEF_FILE   (x86_64-w64-mingw32-objdump -p)
#   exports_check.sh baseline LIBRARY HEADER BASELINE
#     writes BASELINE from LIBRARY: after adding functions, or with a new
#     ABI generation (KVP_ABI_VERSION, the baseline's file name)
set -eu
kind=$1 lib=$2 header=$(realpath "$3") ref=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ "$kind" = baseline ]; then
  # Only what the header declares: the C++ library inside is no part of it.
  abidw --no-show-locs --exported-interfaces-only --drop-private-types --no-corpus-path --no-comp-dir-path --header-file "$header" --out-file "$work/abi" "$lib"
  top=$(cd "$(dirname "$header")/../../../.." && pwd)
  # The licence line goes inside the root element: abidiff knows the file's
  # kind by how it begins.
  sed -e "s|path='$top/|path='|" -e "1a\\
  <!-- SPDX-License-Identifier: Apache-2.0 -->" "$work/abi" >"$ref"
  echo "wrote $ref"
  exit 0
fi
grep -oE 'KVP_API [^(]*[^a-z0-9_]kvp_[a-z0-9_]+\(' "$header" | grep -oE 'kvp_[a-z0-9_]+\($' | tr -d '(' | sort >"$work/declared"
[ -s "$work/declared" ] || { echo "no kvp_ declarations found in $header"; exit 1; }
case "$kind" in
  so)
    nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' | grep -v '^KVP_[0-9]*$' | sort >"$work/exported"
    ;;
  dll)
    # The export table of `objdump -p`: "[ordinal] name" lines after "[Ordinal/Name Pointer] Table".
    x86_64-w64-mingw32-objdump -p "$lib" |
      sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\] //p' |
      sort >"$work/exported"
    sed -n 's/^[[:space:]]*\(kvp_[a-z0-9_]*\).*/\1/p' "$ref" | sort >"$work/def"
    if ! cmp -s "$work/declared" "$work/def"; then
      echo "the .def file and the header differ (< header, > .def):"
      diff "$work/declared" "$work/def" || true
      exit 1
    fi
    ;;
  *) echo "exports_check.sh: unknown kind $kind"; exit 2 ;;
esac
if ! cmp -s "$work/declared" "$work/exported"; then
  echo "exports differ from the header's functions (< header, > library):"
  diff "$work/declared" "$work/exported" || true
  exit 1
fi
echo "$(wc -l <"$work/exported") exports, all kvp_ functions of the header"
[ "$kind" = so ] || exit 0

# The SONAME carries the ABI generation of the baseline's file name.
generation=$(basename "$ref" .abi | sed 's/.*\.//')
soname=$(objdump -p "$lib" | awk '$1 == "SONAME" {print $2}')
[ "$soname" = "libkorvane_proto_c.so.$generation" ] || {
  echo "SONAME $soname does not match the baseline $ref (generation $generation)"
  exit 1
}
[ -f "$ref" ] || { echo "no ABI baseline $ref for generation $generation"; exit 1; }
command -v abidiff >/dev/null || { echo "abidiff not found (Debian abigail-tools: scripts/install-deps.sh)"; exit 1; }
# abidiff's status is a bit set: 1 and 2 a failure of abidiff itself, 4 an
# ABI change, 8 an incompatible one (a removed function). An added function is
# a change too, so a status of 4 passes only when nothing else changed.
status=0
abidiff --no-show-locs --exported-interfaces-only "$ref" "$lib" >"$work/report" || status=$?
cat "$work/report"
changed=$(sed -n 's/^Functions changes summary: \([0-9]*\) Removed, \([0-9]*\) Changed.*/\1 \2/p' "$work/report")
variables=$(sed -n 's/^Variables changes summary: \([0-9]*\) Removed, \([0-9]*\) Changed.*/\1 \2/p' "$work/report")
if [ $((status & 3)) -ne 0 ]; then
  echo "abidiff failed (status $status)"
  exit 1
fi
if [ $((status & 8)) -ne 0 ] || { [ $((status & 4)) -ne 0 ] && [ "$changed $variables" != "0 0 0 0" ]; }; then
  echo "abidiff: the ABI is incompatible with $ref (status $status): change KVP_ABI_VERSION and the baseline together"
  exit 1
fi
echo "ABI compatible with $ref"
