#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Windows' own verdict on the signatures, under Wine: WinVerifyTrust (through
# verify_trust.exe) must accept the installer signed with the test key once
# the test root is in the test prefix's store, and refuse the same image
# signed by a root that is not there, a signed copy with one byte of code
# changed, and the unsigned image; the chain Wine builds for the signer must
# end in the trusted test root, or in an untrusted one for the other root. A
# refusal that Wine's implementation does not make is reported and the test
# ends as skipped (77), never as passed.
#
#   trust_win_test.sh [--untrusted-root-verdict] SOURCE_DIR PKI_DIR UNSIGNED_IMAGE WINE_RUN ADD_ROOT_CA_EXE VERIFY_TRUST_EXE
#
# Wine 8 does not refuse a chain to an untrusted root: by default that case
# checks the chain only, and --untrusted-root-verdict runs its verdict alone,
# so that this one skip does not hide the other cases.
set -euo pipefail
only_untrusted=0
[ "${1:-}" != --untrusted-root-verdict ] || { only_untrusted=1; shift; }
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
# case NAME FILE WANT CHAIN: WANT is "trusted" or the refusal's HRESULT on
# Windows ("-": any verdict); CHAIN how the chain built for the signer must end ("-": not
# looked at, as a bad image digest may end the check before any chain).
case_() {
  local name=$1 file=$2 want=$3 want_chain=$4 out verdict chain
  out=$("$wine_run" "$verify_trust" "$(win_path "$file")" 2>&1 | tr -d '\r') || true
  verdict=$(grep -E '^(trusted|refused )' <<<"$out" | head -n 1)
  chain=$(sed -n 's/^chain: //p' <<<"$out" | head -n 1)
  if [ "$want_chain" != - ] && [ "$chain" != "$want_chain" ]; then
    echo "FAIL  $name: chain ${chain:-?} (want $want_chain); output: $out"
    failures=$((failures + 1))
  elif [ "$want" = - ]; then
    echo "ok    $name: chain: $chain (verdict ${verdict:-?} not looked at)"
  elif [ "$want" = trusted ] && [ "$verdict" = trusted ]; then
    echo "ok    $name: trusted, $chain"
  elif [ "$want" != trusted ] && [ "$verdict" = "refused $want" ]; then
    echo "ok    $name: refused $want, chain: $chain"
  elif [ "$want" != trusted ] && [ "$verdict" = trusted ]; then
    echo "SKIP  $name: Wine's WinVerifyTrust accepts it although its chain ends in an $chain;" \
      "Wine cannot tell this case (Windows refuses with $want)"
    skipped=$((skipped + 1))
  elif [ "$want" != trusted ] && [[ "$verdict" == refused* ]]; then
    echo "ok    $name: refused (Wine: ${verdict#refused }, Windows: $want), chain: $chain"
  else
    echo "FAIL  $name: ${verdict:-$out} (want $want)"
    failures=$((failures + 1))
  fi
}
if [ "$only_untrusted" -eq 1 ]; then
  case_ "root not in the store" "$work/other-root.exe" 0x800b0109 "untrusted root"           # CERT_E_UNTRUSTEDROOT
else
  case_ "test root in the prefix's store" "$work/trusted.exe" trusted "trusted root"
  case_ "root not in the store" "$work/other-root.exe" - "untrusted root"
  case_ "one .text byte flipped after signing" "$work/flipped.exe" 0x80096010 -              # TRUST_E_BAD_DIGEST
  case_ "the image unsigned" "$unsigned" 0x800b0100 none                                     # TRUST_E_NOSIGNATURE
fi

[ "$failures" -eq 0 ] || { echo "$failures case(s) failed"; exit 1; }
[ "$skipped" -eq 0 ] || { echo "$skipped case(s) skipped: Wine cannot tell them"; exit 77; }
echo "all cases passed"
