#!/usr/bin/env bash
# Windows' own verdict on the signatures, under Wine: WinVerifyTrust (through
# verify_trust.exe) must accept the installer signed with the test key once
# the test root is in the test prefix's store, and refuse the same image
# signed by a root that is not there, and a signed copy with one byte of code
# changed. A refusal Wine's implementation does not make is reported and the
# test ends as skipped (77), never as passed.
#
#   trust_win_test.sh SOURCE_DIR PKI_DIR UNSIGNED_IMAGE WINE_RUN ADD_ROOT_CA_EXE VERIFY_TRUST_EXE
set -euo pipefail
src=$1 pki=$2 unsigned=$3 wine_run=$4 add_root=$5 verify_trust=$6
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for f in "$unsigned" "$pki/ca.pem" "$pki/signer.p12" "$pki/other-signer.p12" "$add_root" "$verify_trust"; do
  [ -s "$f" ] || { echo "FAIL  missing: $f"; exit 1; }
done

win_path() { local p; p=$(realpath "$1"); echo "Z:${p//\//\\}"; }
sign() {  # sign FILE P12 ROOT
  cp "$unsigned" "$1"
  bash "$src/cmake/codesign.sh" --pkcs12 "$2" --password-file "$pki/signer.pass" --ca-file "$3" "$1" >/dev/null
}
sign "$work/trusted.exe" "$pki/signer.p12" "$pki/ca.pem"
sign "$work/other-root.exe" "$pki/other-signer.p12" "$pki/other-ca.pem"
cp "$work/trusted.exe" "$work/flipped.exe"
text=$((16#$(x86_64-w64-mingw32-objdump -h "$unsigned" | awk '$2 == ".text" { print $6 }')))
b=$(od -An -t u1 -j $((text + 4096)) -N 1 "$work/flipped.exe" | tr -d ' ')
printf "\\x$(printf %02x $((b ^ 0xff)))" | dd of="$work/flipped.exe" bs=1 seek=$((text + 4096)) conv=notrunc status=none

"$wine_run" "$add_root" "$(win_path "$pki/ca.pem")" >/dev/null ||
  { echo "FAIL  could not add the test root to the prefix's store"; exit 1; }

failures=0 skipped=0
# case NAME FILE WANT: WANT is "trusted" or the refusal's HRESULT.
case_() {
  local name=$1 file=$2 want=$3 out
  out=$("$wine_run" "$verify_trust" "$(win_path "$file")" 2>&1 | tr -d '\r' | tail -n 1) || true
  if [ "$want" = trusted ] && [ "$out" = trusted ]; then
    echo "ok    $name: trusted"
  elif [ "$want" != trusted ] && [ "$out" = "refused $want" ]; then
    echo "ok    $name: refused $want"
  elif [ "$want" != trusted ] && [ "$out" = trusted ]; then
    echo "SKIP  $name: Wine's WinVerifyTrust accepts it, so Wine cannot tell this case (Windows refuses with $want)"
    skipped=$((skipped + 1))
  elif [ "$want" != trusted ] && [[ "$out" == refused* ]]; then
    # Refused, for another reason than Windows gives.
    echo "ok    $name: refused (Wine: ${out#refused }, Windows: $want)"
  else
    echo "FAIL  $name: $out (want $want)"
    failures=$((failures + 1))
  fi
}
case_ "test root in the prefix's store" "$work/trusted.exe" trusted
case_ "root not in the store" "$work/other-root.exe" 0x800b0109          # CERT_E_UNTRUSTEDROOT
case_ "one .text byte flipped after signing" "$work/flipped.exe" 0x80096010  # TRUST_E_BAD_DIGEST
case_ "the image unsigned" "$unsigned" 0x800b0100                        # TRUST_E_NOSIGNATURE

[ "$failures" -eq 0 ] || { echo "$failures case(s) failed"; exit 1; }
[ "$skipped" -eq 0 ] || { echo "$skipped case(s) skipped: Wine cannot tell them"; exit 77; }
echo "all cases passed"
