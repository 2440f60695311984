#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Compares two builds of a Windows executable: byte for byte, or, when either
# carries an Authenticode signature, by the image the signature covers.
#
#   compare-pe.sh [--objdump OBJDUMP] [--osslsigncode OSSLSIGNCODE] FIRST SECOND
#
# Prints the SHA-256 of both files, and whether each is signed or unsigned.
# Exit status 0 when they are identical. When either file is signed (a
# certificate table in its PE header), it also prints the Authenticode SHA-256
# of both (osslsigncode's: the image without the header checksum, the
# certificate-table directory entry and the certificate table) and, for a
# signed file, whether its signature's own digest matches its image; exit
# status 0 also when the Authenticode digests are equal and every signature
# covers its image, that is, when the files differ only in the signature: a
# signed release and the unsigned rebuild of its commit. Two unsigned files
# must be identical. Otherwise exit status 1, after listing every differing byte range (hex file
# offsets, inclusive) with the part of FIRST's PE layout it falls in: the DOS
# header, the COFF file header (its TimeDateStamp named apart), the optional
# header (its CheckSum named apart), the section table, a section by name, the
# COFF symbol or string table, or bytes outside all of them; then a summary
# line naming the differing parts. When OBJDUMP (default:
# x86_64-w64-mingw32-objdump, if installed) is there and the section layouts
# differ, the difference of `objdump -h` follows. Exit status 2 when a file
# cannot be read, or a signed one cannot be digested (osslsigncode missing).
set -euo pipefail

objdump=x86_64-w64-mingw32-objdump
osslsigncode=osslsigncode
while [ $# -gt 2 ]; do
  case $1 in
    --objdump) objdump=$2 ;;
    --osslsigncode) osslsigncode=$2 ;;
    *) break ;;
  esac
  shift 2
done
[ $# -eq 2 ] || { echo "usage: compare-pe.sh [--objdump OBJDUMP] [--osslsigncode OSSLSIGNCODE] FIRST SECOND" >&2; exit 2; }
first=$1
second=$2
for f in "$first" "$second"; do
  [ -f "$f" ] && [ -r "$f" ] || { echo "compare-pe: cannot read $f" >&2; exit 2; }
done

# Little-endian unsigned integer of $2 bytes at offset $1 of file $3 ("" past its end).
uf() { od -An -v --endian=little -t "u$2" -j "$1" -N "$2" "$3" | tr -d ' '; }
# File offset of the certificate-table (security) directory entry of PE image
# $1; nothing when it is no PE image or has no such entry.
cert_entry() {
  local pe opt magic dirs n
  [ "$(head -c 2 "$1")" = "MZ" ] || return 0
  pe=$(uf 60 4 "$1")
  [ -n "$pe" ] && [ "$(dd if="$1" bs=1 skip="$pe" count=4 2>/dev/null | tr -d '\0')" = "PE" ] || return 0
  opt=$((pe + 24))
  magic=$(uf "$opt" 2 "$1")
  case $magic in
    267) dirs=$((opt + 96)) ;;   # PE32
    523) dirs=$((opt + 112)) ;;  # PE32+
    *) return 0 ;;
  esac
  n=$(uf "$((dirs - 4))" 4 "$1")
  [ "${n:-0}" -ge 5 ] && echo $((dirs + 4 * 8))
}
# "signed" when image $1 has a certificate table, else "unsigned".
signature_state() {
  local e size
  e=$(cert_entry "$1")
  size=0
  [ -z "$e" ] || size=$(uf "$((e + 4))" 4 "$1")
  [ "${size:-0}" -gt 0 ] && echo signed || echo unsigned
}
# The Authenticode SHA-256 of image $1, as osslsigncode computes it for a
# signature (lower-case hex).
authenticode_sha256() {
  local tmp hex=""
  # osslsigncode writes only a file that does not exist yet.
  tmp=$(mktemp -d)
  if "$osslsigncode" extract-data -h sha256 -in "$1" -out "$tmp/data" >/dev/null 2>&1; then
    # The digest is the last OCTET STRING of the SpcIndirectDataContent.
    hex=$(openssl asn1parse -inform DER -in "$tmp/data" 2>/dev/null | sed -n 's/.*OCTET STRING *\[HEX DUMP\]://p' | tail -n 1)
  fi
  rm -rf "$tmp"
  [ ${#hex} -eq 64 ] && echo "${hex,,}"
}
# The digest that the signature of image $1 signed, when it matches the
# image's own; nothing otherwise.
signed_digest_matching() {
  local out current calculated
  out=$("$osslsigncode" verify -ignore-timestamp -ignore-cdp -ignore-crl -in "$1" 2>&1 || true)
  current=$(sed -n 's/^Current message digest *: *\([0-9A-F]*\).*/\1/p' <<<"$out" | head -n 1)
  calculated=$(sed -n 's/^Calculated message digest *: *\([0-9A-F]*\).*/\1/p' <<<"$out" | head -n 1)
  [ -n "$current" ] && [ "$current" = "$calculated" ] && echo "$current"
}

sha256() { sha256sum <"$1" | cut -d ' ' -f 1; }
first_sha=$(sha256 "$first")
second_sha=$(sha256 "$second")
first_state=$(signature_state "$first")
second_state=$(signature_state "$second")
echo "SHA-256 $first_sha  $first ($first_state)"
echo "SHA-256 $second_sha  $second ($second_state)"
if [ "$first_sha" = "$second_sha" ]; then
  echo "identical"
  exit 0
fi

if [ "$first_state" = signed ] || [ "$second_state" = signed ]; then
  command -v "$osslsigncode" >/dev/null 2>&1 ||
    { echo "compare-pe: $osslsigncode is needed to compare signed images (Debian: osslsigncode)" >&2; exit 2; }
  covered=1
  digests=()
  for f in "$first" "$second"; do
    d=$(authenticode_sha256 "$f") || { echo "compare-pe: osslsigncode cannot digest $f" >&2; exit 2; }
    digests+=("$d")
    note=""
    if [ "$(signature_state "$f")" = signed ]; then
      if signed_digest_matching "$f" >/dev/null; then
        note=" (its signature covers it)"
      else
        note=" (its signature does NOT cover it)"
        covered=0
      fi
    fi
    echo "Authenticode SHA-256 $d  $f$note"
  done
  if [ "${digests[0]}" = "${digests[1]}" ] && [ "$covered" -eq 1 ]; then
    echo "same signed image: the files differ only in the checksum, the certificate-table entry and the certificate table"
    exit 0
  fi
  [ "${digests[0]}" = "${digests[1]}" ] || echo "Authenticode digests differ"
  [ "$covered" -eq 1 ] || echo "a signature does not cover its file's image"
fi

size1=$(stat -c %s "$first")
size2=$(stat -c %s "$second")

# Little-endian unsigned integer of $2 bytes at offset $1 of FIRST ("" past its end).
u() { uf "$1" "$2" "$first"; }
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
  local centry cptr csize
  centry=$(cert_entry "$first")
  if [ -n "$centry" ] && [ "$((centry + 8))" -le "$((opt + optsize))" ]; then
    region "$centry" "$((centry + 8))" "optional header certificate-table entry"
    cptr=$(u "$centry" 4)
    csize=$(u "$((centry + 4))" 4)
    # Its offset is a file offset, not an address.
    [ "${csize:-0}" -eq 0 ] || region "$cptr" "$((cptr + csize))" "certificate table"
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
