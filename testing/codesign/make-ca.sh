#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Creates the THROWAWAY code-signing PKI of the test build in <out-dir>, unless
# it is already complete there:
#   ca.pem / ca.key                 test code-signing root (the chain builds verify against)
#   signer.pem / signer.key         code-signing certificate issued by that root
#   signer.p12                      signer.key with signer.pem and ca.pem, protected by
#   signer.pass                     this random password
#   other-ca.pem, other-signer.p12  a second root and signer that nothing trusts
#                                   (same password), for the refusals
#   tsa.pem / tsa.key               time-stamping certificate issued by the root, and
#   tsa.cnf                         the `openssl ts -reply` settings of the test responder
# None of these keys protects anything; they exist for the tests only.
set -euo pipefail

out=${1:?usage: make-ca.sh <out-dir>}
openssl=${OPENSSL:-openssl}
files=(ca.pem ca.key signer.pem signer.key signer.p12 signer.pass other-ca.pem other-signer.p12 tsa.pem tsa.key tsa.cnf)

complete=1
for f in "${files[@]}"; do [[ -s "$out/$f" ]] || complete=0; done
[[ $complete == 1 ]] && exit 0

mkdir -p "$out"
work=$(mktemp -d "$out/.gen.XXXXXX")
trap 'rm -rf "$work"' EXIT
umask 077

days=3650
run() { "$@" >"$work/openssl.log" 2>&1 || { cat "$work/openssl.log" >&2; exit 1; }; }

root() {  # root <name> <CN>
  run "$openssl" req -x509 -newkey rsa:2048 -nodes -days "$days" -sha256 \
    -keyout "$work/$1.key" -out "$work/$1.pem" -subj "/CN=$2" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -addext "subjectKeyIdentifier=hash"
}
leaf() {  # leaf <name> <issuer> <CN> <extendedKeyUsage>
  cat >"$work/$1.ext" <<EXT
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=$4
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
EXT
  run "$openssl" req -new -newkey rsa:2048 -nodes -keyout "$work/$1.key" -out "$work/$1.csr" -subj "/CN=$3"
  run "$openssl" x509 -req -in "$work/$1.csr" -CA "$work/$2.pem" -CAkey "$work/$2.key" \
    -CAcreateserial -CAserial "$work/$2.srl" -days "$days" -sha256 -extfile "$work/$1.ext" -out "$work/$1.pem"
}

root ca "Korvane Throwaway Code Signing CA"
leaf signer ca "Korvane Throwaway Code Signer" codeSigning
# A time-stamping certificate must carry that one purpose, marked critical.
leaf tsa ca "Korvane Throwaway Time Stamping" critical,timeStamping
root other-ca "Korvane Untrusted Code Signing CA"
leaf other-signer other-ca "Korvane Untrusted Code Signer" codeSigning

run "$openssl" rand -hex -out "$work/signer.pass" 16
# As a release key arrives: key, certificate and chain in one PKCS#12 file.
run "$openssl" pkcs12 -export -inkey "$work/signer.key" -in "$work/signer.pem" -certfile "$work/ca.pem" \
  -name "Korvane Throwaway Code Signer" -passout "file:$work/signer.pass" -out "$work/signer.p12"
run "$openssl" pkcs12 -export -inkey "$work/other-signer.key" -in "$work/other-signer.pem" \
  -certfile "$work/other-ca.pem" -passout "file:$work/signer.pass" -out "$work/other-signer.p12"

# The responder's settings; its serial file and answers live in the folder it runs in.
cat >"$work/tsa.cnf" <<CNF
[ tsa ]
default_tsa = tsa_config
[ tsa_config ]
serial = ./tsa.serial
signer_cert = $out/tsa.pem
certs = $out/ca.pem
signer_key = $out/tsa.key
signer_digest = sha256
default_policy = 1.3.6.1.4.1.99999.1
digests = sha256, sha384, sha512
accuracy = secs:1
ordering = no
tsa_name = no
ess_cert_id_chain = no
ess_cert_id_alg = sha256
CNF

# Certificates and settings are public; keep them readable for tools running as other users.
chmod 644 "$work"/*.pem "$work/tsa.cnf"
for f in "${files[@]}"; do mv -f "$work/$f" "$out/$f"; done
