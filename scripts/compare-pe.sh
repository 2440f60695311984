#!/usr/bin/env bash
# Compares two builds of a Windows executable byte for byte.
#
#   compare-pe.sh [--objdump OBJDUMP] FIRST SECOND
#
# Prints the SHA-256 of both files. Exit status 0 when they are identical;
# 1 when they differ, after listing every differing byte range (hex file
# offsets, inclusive) with the part of FIRST's PE layout it falls in: the DOS
# header, the COFF file header (its TimeDateStamp named apart), the optional
# header (its CheckSum named apart), the section table, a section by name, the
# COFF symbol or string table, or bytes outside all of them; then a summary
# line naming the differing parts. When OBJDUMP (default:
# x86_64-w64-mingw32-objdump, if installed) is there and the section layouts
# differ, the difference of `objdump -h` follows. Exit status 2 when a file
# cannot be read.
set -euo pipefail

objdump=x86_64-w64-mingw32-objdump
if [ "${1:-}" = "--objdump" ]; then
  objdump=$2
  shift 2
fi
[ $# -eq 2 ] || { echo "usage: compare-pe.sh [--objdump OBJDUMP] FIRST SECOND" >&2; exit 2; }
first=$1
second=$2
for f in "$first" "$second"; do
  [ -f "$f" ] && [ -r "$f" ] || { echo "compare-pe: cannot read $f" >&2; exit 2; }
done

sha256() { sha256sum <"$1" | cut -d ' ' -f 1; }
first_sha=$(sha256 "$first")
second_sha=$(sha256 "$second")
echo "SHA-256 $first_sha  $first"
echo "SHA-256 $second_sha  $second"
if [ "$first_sha" = "$second_sha" ]; then
  echo "identical"
  exit 0
fi

size1=$(stat -c %s "$first")
size2=$(stat -c %s "$second")

# Little-endian unsigned integer of $2 bytes at offset $1 of FIRST ("" past its end).
u() { od -An -v --endian=little -t "u$2" -j "$1" -N "$2" "$first" | tr -d ' '; }
# Bytes at offset $1 of FIRST, length $2, as text.
text_at() { dd if="$first" bs=1 skip="$1" count="$2" 2>/dev/null | tr -d '\0' | tr -c '[:graph:]' '?'; }

# The layout of FIRST as "start end name" lines (end exclusive); bytes in no
# region are reported as outside them. Not a PE image: no regions.
regions=$(mktemp)
trap 'rm -f "$regions"' EXIT
region() { [ "$2" -gt "$1" ] && printf '%d %d %s\n' "$1" "$2" "$3" >>"$regions" || true; }
layout() {
  [ "$size1" -ge 64 ] && [ "$(text_at 0 2)" = "MZ" ] || return 0
  local pe opt nsec optsize symptr nsyms sect i h name rawsize rawptr strtab strsize
  pe=$(u 60 4)
  [ "$((pe + 24))" -le "$size1" ] && [ "$(text_at "$pe" 4)" = "PE" ] || { region 0 64 "DOS header"; return 0; }
  region 0 64 "DOS header"
  region 64 "$pe" "DOS stub"
  region "$pe" "$((pe + 4))" "PE signature"
  region "$((pe + 4))" "$((pe + 8))" "COFF file header"
  region "$((pe + 8))" "$((pe + 12))" "COFF file header TimeDateStamp"
  region "$((pe + 12))" "$((pe + 24))" "COFF file header"
  nsec=$(u "$((pe + 6))" 2)
  symptr=$(u "$((pe + 12))" 4)
  nsyms=$(u "$((pe + 16))" 4)
  optsize=$(u "$((pe + 20))" 2)
  opt=$((pe + 24))
  if [ "$optsize" -ge 68 ]; then
    region "$opt" "$((opt + 64))" "optional header"
    region "$((opt + 64))" "$((opt + 68))" "optional header CheckSum"
    region "$((opt + 68))" "$((opt + optsize))" "optional header"
  else
    region "$opt" "$((opt + optsize))" "optional header"
  fi
  sect=$((opt + optsize))
  region "$sect" "$((sect + 40 * nsec))" "section table"
  strtab=$((symptr + 18 * nsyms))
  if [ "$symptr" -gt 0 ] && [ "$((strtab + 4))" -le "$size1" ]; then
    region "$symptr" "$strtab" "COFF symbol table"
    strsize=$(u "$strtab" 4)
    region "$strtab" "$((strtab + strsize))" "COFF string table"
  fi
  for ((i = 0; i < nsec; i++)); do
    h=$((sect + 40 * i))
    [ "$((h + 40))" -le "$size1" ] || break
    name=$(text_at "$h" 8)
    # Long names ("/4") point into the string table.
    if [[ "$name" =~ ^/([0-9]+)$ ]] && [ "$symptr" -gt 0 ]; then
      name=$(dd if="$first" bs=1 skip="$((strtab + BASH_REMATCH[1]))" count=64 2>/dev/null | tr '\0' '\n' | head -n 1)
    fi
    rawsize=$(u "$((h + 16))" 4)
    rawptr=$(u "$((h + 20))" 4)
    region "$rawptr" "$((rawptr + rawsize))" "section ${name:-#$i}"
  done
}
layout
[ -s "$regions" ] || echo "$first is not a PE image: byte ranges only"

echo "differing bytes (file offsets in FIRST's layout):"
# cmp -l: 1-based offset and the two bytes of every difference; a shorter file
# ends the list with "EOF on ..." on standard error.
{ cmp -l "$first" "$second" 2>/dev/null || true; } | LC_ALL=C awk \
  -v size1="$size1" -v size2="$size2" -v regfile="$regions" '
  BEGIN {
    n = 0
    while ((getline line < regfile) > 0) { split(line, f, " "); n++; rs[n] = f[1] + 0; re[n] = f[2] + 0; sub(/^[0-9]+ [0-9]+ /, "", line); rn[n] = line }
    # Sort by start (few regions).
    for (i = 2; i <= n; i++) for (j = i; j > 1 && rs[j] < rs[j-1]; j--) {
      t = rs[j]; rs[j] = rs[j-1]; rs[j-1] = t; t = re[j]; re[j] = re[j-1]; re[j-1] = t; t = rn[j]; rn[j] = rn[j-1]; rn[j-1] = t }
    open = 0; shown = 0; max_shown = 40; parts = 0
  }
  function where(off,   i) {
    for (i = n; i >= 1; i--) if (off >= rs[i] && off < re[i]) return rn[i]
    return "outside the headers and sections"
  }
  function note(name) { if (!(name in seen)) { seen[name] = 1; order[++parts] = name } count[name]++ }
  function flush() {
    if (!open) return
    total_ranges++
    if (shown < max_shown) { len = last - start + 1; printf "  0x%08x-0x%08x (%d byte%s): %s\n", start, last, len, len == 1 ? "" : "s", cur; shown++ }
    open = 0
  }
  function add(off, name) {
    # One range per run of differing bytes in one part (gaps under 16 bytes joined).
    if (open && name == cur && off - last <= 16) { last = off } else { flush(); open = 1; start = off; last = off; cur = name }
    note(name)
  }
  { add($1 - 1, where($1 - 1)) }
  END {
    common = size1 < size2 ? size1 : size2
    if (size1 != size2) {
      flush()
      extra = size1 > size2 ? "present only in FIRST" : "present only in SECOND"
      open = 1; start = common; last = (size1 > size2 ? size1 : size2) - 1; cur = extra; note(extra)
    }
    flush()
    if (shown < total_ranges) printf "  ... %d more ranges\n", total_ranges - shown
    s = ""
    for (i = 1; i <= parts; i++) s = s (i > 1 ? ", " : "") order[i]
    printf "differing parts: %s\n", s
    if (size1 != size2) printf "sizes differ: %d and %d bytes\n", size1, size2
  }'

if command -v "$objdump" >/dev/null 2>&1; then
  h1=$("$objdump" -h "$first" 2>/dev/null | tail -n +3 || true)
  h2=$("$objdump" -h "$second" 2>/dev/null | tail -n +3 || true)
  if [ -n "$h1" ] && [ -n "$h2" ] && [ "$h1" != "$h2" ]; then
    echo "section layouts differ (objdump -h, FIRST < > SECOND):"
    diff <(echo "$h1") <(echo "$h2") | grep '^[<>]' || true
  fi
fi
exit 1
