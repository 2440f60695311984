#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Puts the throwaway code signer into a fresh SoftHSM token, as a release key
# sits in a hardware token:
#
#   softhsm-token.sh PKI_DIR WORK_DIR
#
# Makes WORK_DIR/softhsm2.conf (export it as SOFTHSM2_CONF to use the token),
# a token labelled "kv-release" holding PKI_DIR's signer.key and signer.pem as
# object "codesign", and WORK_DIR/pin with its user PIN; prints the path of
# the SoftHSM PKCS#11 module. Exit status 1, with a line on standard error,
# when SoftHSM2 or OpenSC's pkcs11-tool is missing.
set -euo pipefail
pki=$1 work=$2
module=""
for m in /usr/lib/softhsm/libsofthsm2.so /usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so; do
  [ -f "$m" ] && module=$m && break
done
[ -n "$module" ] && command -v softhsm2-util >/dev/null && command -v pkcs11-tool >/dev/null ||
  { echo "softhsm-token: SoftHSM2 (softhsm2-util, libsofthsm2.so) or pkcs11-tool is not installed" >&2; exit 1; }

export SOFTHSM2_CONF="$work/softhsm2.conf"
mkdir -p "$work/tokens"
printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' "$work/tokens" >"$SOFTHSM2_CONF"
printf '4711\n' >"$work/pin"
openssl pkcs8 -topk8 -nocrypt -in "$pki/signer.key" -out "$work/signer.p8"
openssl x509 -in "$pki/signer.pem" -outform DER -out "$work/signer.der"
softhsm2-util --init-token --free --label kv-release --pin 4711 --so-pin 4712 >/dev/null
softhsm2-util --import "$work/signer.p8" --token kv-release --label codesign --id 01 --pin 4711 >/dev/null
rm -f "$work/signer.p8"
pkcs11-tool --module "$module" --token-label kv-release --login --pin 4711 \
  --write-object "$work/signer.der" --type cert --id 01 --label codesign >/dev/null 2>&1
echo "$module"
