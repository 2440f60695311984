#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Signs one Windows executable with Authenticode in place, then checks the
# signature; the build step behind korvane_codesign() (cmake/codesign.cmake).
#
#   codesign.sh [OPTIONS] FILE
#
#   --unsigned-copy PATH   first keep the file as linked (unsigned) at PATH
#   --pkcs12 FILE          the key and certificate chain in a PKCS#12 file, or
#   --pkcs11-uri URI       the key in a PKCS#11 token ("pkcs11:token=...;object=...")
#   --pkcs11-module SO     the token's PKCS#11 module (with --pkcs11-uri)
#   --pkcs11-engine SO     OpenSSL's pkcs11 engine, when not the installed default
#   --cert FILE            signer certificate and intermediates (PEM) for a token
#                          key; without it the token's certificate at the same URI
#   --password-file FILE   the PKCS#12 password or token PIN; without it the
#                          KORVANE_CODESIGN_PASSWORD environment variable, if set
#   --timestamp-url URL    RFC 3161 time-stamping service
#   --ca-file FILE         roots the signature must chain to (osslsigncode's default
#                          bundle when not given)
#   --tsa-ca-file FILE     roots of the time-stamp's signer (default: --ca-file)
#   --name TEXT, --url URL product name and URL in the signed attributes
#   --osslsigncode PROG
#
# The password never reaches a command line: osslsigncode reads it from the
# file or, for the environment variable, from a pipe. The file is signed into
# a temporary copy that replaces it only after `osslsigncode verify` accepted
# it; on any failure FILE is removed, so no unsigned or badly signed
# executable is left where the signed one belongs, and the status is non-zero.
set -euo pipefail

tool=osslsigncode unsigned_copy="" pkcs12="" p11_uri="" p11_module="" p11_engine="" cert="" pass_file=""
ts_url="" ca_file="" tsa_ca_file="" name="" url=""
while [ $# -gt 1 ]; do
  case $1 in
    --unsigned-copy) unsigned_copy=$2 ;;
    --pkcs12) pkcs12=$2 ;;
    --pkcs11-uri) p11_uri=$2 ;;
    --pkcs11-module) p11_module=$2 ;;
    --pkcs11-engine) p11_engine=$2 ;;
    --cert) cert=$2 ;;
    --password-file) pass_file=$2 ;;
    --timestamp-url) ts_url=$2 ;;
    --ca-file) ca_file=$2 ;;
    --tsa-ca-file) tsa_ca_file=$2 ;;
    --name) name=$2 ;;
    --url) url=$2 ;;
    --osslsigncode) tool=$2 ;;
    *) echo "codesign: unknown option $1" >&2; exit 2 ;;
  esac
  shift 2
done
[ $# -eq 1 ] || { echo "usage: codesign.sh [OPTIONS] FILE" >&2; exit 2; }
file=$1
base=$(basename "$file")
tmp="$file.signing"

fail() {
  echo "codesign: $base: $*" >&2
  rm -f "$tmp" "$file"
  exit 1
}
[ -f "$file" ] || fail "no such file"
command -v "$tool" >/dev/null || fail "$tool not found (Debian: apt-get install osslsigncode)"
for f in "$pkcs12" "$cert" "$pass_file" "$ca_file" "$tsa_ca_file"; do
  [ -z "$f" ] || [ -r "$f" ] || fail "cannot read $f"
done

key=()
if [ -n "$pkcs12" ]; then
  key=(-pkcs12 "$pkcs12")
elif [ -n "$p11_uri" ]; then
  [ -n "$p11_module" ] || fail "a PKCS#11 key needs its module (KORVANE_CODESIGN_PKCS11_MODULE)"
  [ -z "$p11_engine" ] || key+=(-pkcs11engine "$p11_engine")
  key+=(-pkcs11module "$p11_module" -key "$p11_uri")
  if [ -n "$cert" ]; then
    key+=(-certs "$cert")
  else
    # The certificate object beside the key: the same URI, type=cert.
    cert_uri=$(sed -E 's/type=[a-z-]+;?//; s/;$//; s/^pkcs11:/pkcs11:type=cert;/' <<<"$p11_uri")
    key+=(-pkcs11cert "$cert_uri")
  fi
else
  fail "no key given (--pkcs12 or --pkcs11-uri)"
fi

sign=(sign "${key[@]}" -h sha256)
[ -z "$name" ] || sign+=(-n "$name")
[ -z "$url" ] || sign+=(-i "$url")
[ -z "$ts_url" ] || sign+=(-ts "$ts_url")
verify=(verify)
[ -z "$ca_file" ] || verify+=(-CAfile "$ca_file")
[ -z "${tsa_ca_file:-$ca_file}" ] || verify+=(-TSA-CAfile "${tsa_ca_file:-$ca_file}")

mode=$(stat -c %a "$file")
rm -f "$tmp"
# Signed already (the step run again on its own output): back to the image as linked.
if "$tool" remove-signature -in "$file" -out "$tmp" >/dev/null 2>&1; then
  mv -f "$tmp" "$file"
fi
rm -f "$tmp"
if [ -n "$unsigned_copy" ]; then
  mkdir -p "$(dirname "$unsigned_copy")"
  cp -f "$file" "$unsigned_copy"
fi
if [ -n "$pass_file" ]; then
  out=$("$tool" "${sign[@]}" -readpass "$pass_file" -in "$file" -out "$tmp" 2>&1) || fail "signing failed: $out"
elif [ -n "${KORVANE_CODESIGN_PASSWORD+set}" ]; then
  out=$(printf '%s' "$KORVANE_CODESIGN_PASSWORD" | "$tool" "${sign[@]}" -readpass - -in "$file" -out "$tmp" 2>&1) ||
    fail "signing failed: $out"
else
  out=$("$tool" "${sign[@]}" -in "$file" -out "$tmp" 2>&1 </dev/null) || fail "signing failed: $out"
fi
out=$("$tool" "${verify[@]}" -in "$tmp" 2>&1) ||
  fail "the signature does not verify against ${ca_file:-the default roots of osslsigncode}:
$(grep -iE 'error|fail|verif' <<<"$out" | head -n 20)"
chmod "$mode" "$tmp"
mv -f "$tmp" "$file"
signer=$(sed -n '/^Signer.s certificate:/,/Subject:/s/^[[:space:]]*Subject: //p' <<<"$out" | head -n 1)
digest=$(sed -n 's/^Calculated message digest *: *\([0-9A-F]*\).*/\1/p' <<<"$out" | head -n 1)
echo "codesign: $base signed by ${signer:-?}${ts_url:+, time-stamped by $ts_url}; verified; Authenticode SHA-256 ${digest,,}"
