#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Tests of compare-pe.sh on copies of a real PE image with chosen bytes
# changed: each case must give the expected exit status and name the changed
# byte range and the part of the image it lies in.
#
#   compare-pe_test.sh IMAGE.exe [OBJDUMP]
#
# The offsets are worked out here independently of compare-pe.sh: the header
# fields from the PE format, the sections from `objdump -h`.
set -euo pipefail
image=$1
objdump=${2:-x86_64-w64-mingw32-objdump}
compare="$(cd "$(dirname "$0")" && pwd)/compare-pe.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

u32() { od -An -v --endian=little -t u4 -j "$1" -N 4 "$image" | tr -d ' '; }
pe=$(u32 60)
time_stamp=$((pe + 8))
checksum=$((pe + 24 + 64))
# File offset of section $1, from objdump -h ("Idx Name Size VMA LMA File-off Algn").
section_offset() {
  local hex
  hex=$("$objdump" -h "$image" | awk -v s="$1" '$2 == s { print $6 }')
  [ -n "$hex" ] || { echo "no section $1 in $image" >&2; exit 1; }
  echo $((16#$hex))
}
text=$(section_offset .text)
rsrc=$(section_offset .rsrc)

# patch FILE OFFSET: inverts the byte at OFFSET.
patch() {
  local b
  b=$(od -An -t u1 -j "$2" -N 1 "$1" | tr -d ' ')
  printf "\\x$(printf %02x $((b ^ 0xff)))" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}
# stamp FILE: writes the current time into the COFF header's TimeDateStamp,
# as a linker that inserts time stamps would.
stamp() {
  local t
  t=$(date +%s)
  printf "\\x$(printf %02x $((t & 255)))\\x$(printf %02x $((t >> 8 & 255)))\\x$(printf %02x $((t >> 16 & 255)))\\x$(printf %02x $((t >> 24 & 255)))" |
    dd of="$1" bs=1 seek="$time_stamp" conv=notrunc status=none
}
# The text compare-pe.sh gives for the byte range $1..$2 (inclusive).
range() {
  local n=$(($2 - $1 + 1)) s=s
  [ "$n" -eq 1 ] && s=""
  printf '0x%08x-0x%08x (%d byte%s)' "$1" "$2" "$n" "$s"
}

failures=0
# case NAME EXPECTED_STATUS "EDITS" PATTERN...: EDITS are run on a copy of the
# image ($f); every PATTERN (fixed text) must appear in the output.
case_() {
  local name=$1 want=$2 edits=$3 got=0 out p
  shift 3
  local f="$work/second.exe"
  cp "$image" "$f"
  eval "$edits"
  out=$("$compare" --objdump "$objdump" "$image" "$f" 2>&1) || got=$?
  local ok=1
  [ "$got" -eq "$want" ] || ok=0
  for p in "$@"; do grep -qF -- "$p" <<<"$out" || ok=0; done
  if [ "$ok" -eq 1 ]; then
    echo "ok    $name"
  else
    echo "FAIL  $name: status $got (want $want), output:"
    sed 's/^/      /' <<<"$out"
    for p in "$@"; do echo "      expected: $p"; done
    failures=$((failures + 1))
  fi
}

case_ "identical copies"            0 ':' "identical"
case_ "time stamp put back"         1 'stamp "$f"' \
  "COFF file header TimeDateStamp" "differing parts: COFF file header TimeDateStamp"
case_ "one time stamp byte"         1 'patch "$f" $((time_stamp + 1))' \
  "$(range $((time_stamp + 1)) $((time_stamp + 1))): COFF file header TimeDateStamp"
case_ "one checksum byte"           1 'patch "$f" $((checksum + 2))' \
  "$(range $((checksum + 2)) $((checksum + 2))): optional header CheckSum"
case_ "one code byte"               1 'patch "$f" $((text + 4096))' \
  "$(range $((text + 4096)) $((text + 4096))): section .text"
case_ "one resource byte"           1 'patch "$f" $((rsrc + 16))' \
  "$(range $((rsrc + 16)) $((rsrc + 16))): section .rsrc"
case_ "header and code"             1 'stamp "$f"; patch "$f" $((text + 8)); patch "$f" $((text + 9))' \
  "$(range $((text + 8)) $((text + 9))): section .text" \
  "differing parts: COFF file header TimeDateStamp, section .text"
case_ "one byte appended"           1 'printf x >>"$f"' \
  "present only in SECOND" "sizes differ"
case_ "second file missing"         2 'rm -f "$f"' "cannot read"

[ "$failures" -eq 0 ] || { echo "$failures case(s) failed"; exit 1; }
echo "all cases passed"
