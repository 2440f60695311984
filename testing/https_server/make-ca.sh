#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Creates the THROWAWAY test PKI for the HTTPS test server in <out-dir>, unless
# it is already complete there:
#   ca.pem / ca.key                 test CA (trusted by test builds as the extra CA)
#   server.pem / server.key         signed by the CA, for IP 127.0.0.1 and DNS localhost
#   wronghost.pem / wronghost.key   signed by the CA, for DNS wrong-host.invalid only
#   untrusted.pem / untrusted.key   self-signed, for 127.0.0.1 and localhost
# None of these keys protects anything; they exist for loopback tests only.
set -euo pipefail

out=${1:?usage: make-ca.sh <out-dir>}
openssl=${OPENSSL:-openssl}
files=(ca.pem ca.key server.pem server.key wronghost.pem wronghost.key untrusted.pem untrusted.key)

complete=1
for f in "${files[@]}"; do [[ -s "$out/$f" ]] || complete=0; done
[[ $complete == 1 ]] && exit 0

mkdir -p "$out"
work=$(mktemp -d "$out/.gen.XXXXXX")
trap 'rm -rf "$work"' EXIT
umask 077

days=3650
# Quiet on success, the tool's own output on failure.
run() { "$@" >"$work/openssl.log" 2>&1 || { cat "$work/openssl.log" >&2; exit 1; }; }

run "$openssl" req -x509 -newkey rsa:2048 -nodes -days "$days" -sha256 \
  -keyout "$work/ca.key" -out "$work/ca.pem" -subj "/CN=Korvane Throwaway Test CA" \
  -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -addext "subjectKeyIdentifier=hash"

leaf() {  # leaf <name> <subjectAltName>
  cat >"$work/$1.ext" <<EOF
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=$2
authorityKeyIdentifier=keyid
EOF
  run "$openssl" req -new -newkey rsa:2048 -nodes -keyout "$work/$1.key" -out "$work/$1.csr" \
    -subj "/CN=$1"
  run "$openssl" x509 -req -in "$work/$1.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
    -CAcreateserial -CAserial "$work/ca.srl" -days "$days" -sha256 \
    -extfile "$work/$1.ext" -out "$work/$1.pem"
}
# Wine's WinHTTP matches an IP host only against DNS names, so 127.0.0.1 is
# listed as both.
leaf server "IP:127.0.0.1,DNS:127.0.0.1,DNS:localhost"
leaf wronghost "DNS:wrong-host.invalid"

run "$openssl" req -x509 -newkey rsa:2048 -nodes -days "$days" -sha256 \
  -keyout "$work/untrusted.key" -out "$work/untrusted.pem" -subj "/CN=Untrusted Test Server" \
  -addext "basicConstraints=critical,CA:FALSE" \
  -addext "subjectAltName=IP:127.0.0.1,DNS:127.0.0.1,DNS:localhost"

# Certificates are public; keep them readable for tools running as other users.
chmod 644 "$work"/*.pem
for f in "${files[@]}"; do mv -f "$work/$f" "$out/$f"; done
