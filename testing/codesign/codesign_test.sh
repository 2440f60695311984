#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Tests of Authenticode signing on the host: the signing step
# (cmake/codesign.sh) on copies of the installer as linked, the executables
# the build signed, and scripts/compare-pe.sh on signed and unsigned images.
#
#   codesign_test.sh SOURCE_DIR PKI_DIR UNSIGNED_IMAGE [SIGNED_EXECUTABLE...]
#
# PKI_DIR is the throwaway code-signing PKI (testing/codesign/make-ca.sh).
# UNSIGNED_IMAGE is the installer as the linker wrote it. Every
# SIGNED_EXECUTABLE (the build's, when it signs) must verify against the test
# root and have the Authenticode digest of its unsigned copy beside
# UNSIGNED_IMAGE. The Authenticode digest is worked out here by hand from the
# PE format, independently of osslsigncode and compare-pe.sh.
set -euo pipefail
src=$1 pki=$2 unsigned=$3
shift 3
sign="$src/cmake/codesign.sh"
compare="$src/scripts/compare-pe.sh"
work=$(mktemp -d)
tsa_pid=""
trap '[ -z "$tsa_pid" ] || kill "$tsa_pid" 2>/dev/null; rm -rf "$work"' EXIT

for f in "$unsigned" "$pki/ca.pem" "$pki/signer.p12" "$pki/signer.pass" "$pki/other-signer.p12"; do
  [ -s "$f" ] || { echo "FAIL  missing test data: $f"; exit 1; }
done
command -v osslsigncode >/dev/null || { echo "FAIL  osslsigncode is not installed"; exit 1; }

u32() { od -An -v --endian=little -t u4 -j "$1" -N 4 "$2" | tr -d ' '; }
# The Authenticode SHA-256 of PE32+ image $1: every byte except the header
# checksum, the certificate-table directory entry and the certificate table.
hand_digest() {
  local f=$1 pe checksum entry table end
  pe=$(u32 60 "$f")
  checksum=$((pe + 24 + 64))
  entry=$((pe + 24 + 112 + 4 * 8))
  table=$(u32 "$entry" "$f")
  [ "$table" -gt 0 ] || table=$(stat -c %s "$f")
  end=$((table + $(u32 $((entry + 4)) "$f")))
  { head -c "$checksum" "$f"
    tail -c +$((checksum + 5)) "$f" | head -c $((entry - checksum - 4))
    tail -c +$((entry + 9)) "$f" | head -c $((table - entry - 8))
    tail -c +$((end + 1)) "$f"
  } | sha256sum | cut -d ' ' -f 1
}
# flip FILE OFFSET: inverts one byte.
flip() {
  local b
  b=$(od -An -t u1 -j "$2" -N 1 "$1" | tr -d ' ')
  printf "\\x$(printf %02x $((b ^ 0xff)))" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}
text_offset() { echo $((16#$(x86_64-w64-mingw32-objdump -h "$1" | awk '$2 == ".text" { print $6 }'))); }
verify() { osslsigncode verify -CAfile "$2" -TSA-CAfile "$pki/ca.pem" -in "$1" 2>&1; }

failures=0
# check NAME COMMAND...: the command must succeed.
check() {
  local name=$1 out
  shift
  if out=$("$@" 2>&1); then
    echo "ok    $name"
  else
    echo "FAIL  $name:"
    sed 's/^/      /' <<<"$out"
    failures=$((failures + 1))
  fi
}
# refuses NAME COMMAND...: the command must fail.
refuses() {
  local name=$1 out
  shift
  if out=$("$@" 2>&1); then
    echo "FAIL  $name: succeeded:"
    sed 's/^/      /' <<<"$out"
    failures=$((failures + 1))
  else
    echo "ok    $name"
  fi
}
# has TEXT COMMAND...: the command succeeds and prints TEXT.
has() {
  local text=$1 out
  shift
  out=$("$@" 2>&1) && grep -qF -- "$text" <<<"$out" || { echo "$out"; echo "(expected: $text)"; return 1; }
}
# fails_with STATUS TEXT COMMAND...: the command exits with STATUS and prints TEXT.
fails_with() {
  local want=$1 text=$2 out got=0
  shift 2
  out=$("$@" 2>&1) || got=$?
  [ "$got" -eq "$want" ] && grep -qF -- "$text" <<<"$out" || { echo "$out"; echo "(expected status $want and: $text)"; return 1; }
}
sign_p12() {  # sign_p12 FILE [OPTIONS...]: the build's signing step with the test key
  local f=$1
  shift
  bash "$sign" --pkcs12 "$pki/signer.p12" --password-file "$pki/signer.pass" --ca-file "$pki/ca.pem" \
    --name "Korvane Client" --url "https://korvane.example" "$@" "$f"
}

# --- The signing step on a copy of the image as linked. ---
cp "$unsigned" "$work/signed.exe"
check "signing step signs and verifies" has "verified" sign_p12 "$work/signed.exe" --unsigned-copy "$work/kept/unsigned.exe"
check "unsigned copy kept as linked" cmp "$unsigned" "$work/kept/unsigned.exe"
check "verify with the test root" verify "$work/signed.exe" "$pki/ca.pem"
refuses "verify with another root" verify "$work/signed.exe" "$pki/other-ca.pem"
check "SHA-256 digest, product name and URL in the signature" bash -c '
  out=$(osslsigncode verify -CAfile "$2" -in "$1")
  grep -q "^Message digest algorithm *: SHA256" <<<"$out" && grep -q "Text description: Korvane Client" <<<"$out" &&
    grep -q "URL description: https://korvane.example" <<<"$out"' _ "$work/signed.exe" "$pki/ca.pem"
check "hand Authenticode digest: signed equals unsigned" test "$(hand_digest "$work/signed.exe")" = "$(hand_digest "$unsigned")"
check "compare-pe: signed vs unsigned, same image" bash -c '
  out=$("$1" "$2" "$3") && grep -qF "$2 (signed)" <<<"$out" && grep -qF "$3 (unsigned)" <<<"$out" &&
    grep -qF "same signed image" <<<"$out" && grep -qF "Authenticode SHA-256 $4  $2 (its signature covers it)" <<<"$out" &&
    grep -qF "Authenticode SHA-256 $4  $3" <<<"$out" || { echo "$out"; exit 1; }' \
  _ "$compare" "$work/signed.exe" "$unsigned" "$(hand_digest "$unsigned")"
check "signing step again on its output" has "verified" sign_p12 "$work/signed.exe" --unsigned-copy "$work/kept/again.exe"
check "  still keeps the image as linked" cmp "$unsigned" "$work/kept/again.exe"

# One byte of code changed after signing.
cp "$work/signed.exe" "$work/flipped.exe"
flip "$work/flipped.exe" $(($(text_offset "$work/flipped.exe") + 4096))
refuses "one .text byte flipped: verify fails" verify "$work/flipped.exe" "$pki/ca.pem"
check "one .text byte flipped: compare-pe names it" fails_with 1 "section .text" "$compare" "$work/signed.exe" "$work/flipped.exe"
check "  and the signature that no longer covers it" fails_with 1 "does NOT cover" "$compare" "$unsigned" "$work/flipped.exe"

# Two unsigned files are compared byte for byte, checksum included.
cp "$unsigned" "$work/checksum.exe"
flip "$work/checksum.exe" $(($(u32 60 "$unsigned") + 24 + 64))
check "unsigned, checksum changed: a difference" fails_with 1 "optional header CheckSum" "$compare" "$unsigned" "$work/checksum.exe"

# --- Refusals of the signing step: no file is left where the signed one belongs. ---
cp "$unsigned" "$work/bad.exe"
refuses "wrong chain: the step fails" sign_p12 "$work/bad.exe" --ca-file "$pki/other-ca.pem"
refuses "  and leaves no executable" test -e "$work/bad.exe"
cp "$unsigned" "$work/bad.exe"
printf 'not-the-password\n' >"$work/wrong.pass"
refuses "wrong password: the step fails" sign_p12 "$work/bad.exe" --password-file "$work/wrong.pass"
refuses "  and leaves no executable" test -e "$work/bad.exe"
cp "$unsigned" "$work/env.exe"
check "password from the environment" env KORVANE_CODESIGN_PASSWORD="$(head -n 1 "$pki/signer.pass")" \
  bash "$sign" --pkcs12 "$pki/signer.p12" --ca-file "$pki/ca.pem" "$work/env.exe"

# --- RFC 3161 time stamp from a responder on loopback (openssl ts). ---
mkdir -p "$work/tsa"
python3 "$src/testing/codesign/tsa_server.py" "$pki" "$work/tsa" 2>"$work/tsa/log" &
tsa_pid=$!
for _ in $(seq 100); do [ -s "$work/tsa/url" ] && break; sleep 0.1; done
if [ -s "$work/tsa/url" ]; then
  cp "$unsigned" "$work/stamped.exe"
  check "signing with a time stamp" has "time-stamped by" sign_p12 "$work/stamped.exe" --timestamp-url "$(cat "$work/tsa/url")"
  check "  the time stamp verifies" has "Timestamp Server Signature verification: ok" verify "$work/stamped.exe" "$pki/ca.pem"
  check "  same image as unsigned" has "same signed image" "$compare" "$work/stamped.exe" "$unsigned"
else
  echo "FAIL  the time-stamping responder did not start: $(cat "$work/tsa/log")"
  failures=$((failures + 1))
fi

# --- A key in a PKCS#11 token (SoftHSM). ---
if hsm_module=$(bash "$src/testing/codesign/softhsm-token.sh" "$pki" "$work/hsm"); then
  export SOFTHSM2_CONF="$work/hsm/softhsm2.conf"
  cp "$unsigned" "$work/token.exe"
  check "PKCS#11 key, certificate from the token" has "verified" bash "$sign" \
    --pkcs11-uri "pkcs11:token=kv-release;object=codesign;type=private" --pkcs11-module "$hsm_module" \
    --password-file "$work/hsm/pin" --ca-file "$pki/ca.pem" "$work/token.exe"
  cp "$unsigned" "$work/token2.exe"
  check "PKCS#11 key, certificate from a file" has "verified" bash "$sign" \
    --pkcs11-uri "pkcs11:token=kv-release;object=codesign" --pkcs11-module "$hsm_module" --cert "$pki/signer.pem" \
    --password-file "$work/hsm/pin" --ca-file "$pki/ca.pem" "$work/token2.exe"
  check "  same image as unsigned" has "same signed image" "$compare" "$work/token.exe" "$unsigned"

  # --- Through CMake: korvane_codesign() in a small project, token key and time stamp. ---
  mkdir -p "$work/proj"
  printf 'int main(void) { return 0; }\n' >"$work/proj/probe.c"
  cat >"$work/proj/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(kv_codesign_probe C)
include("$src/cmake/codesign.cmake")
add_executable(probe probe.c)
korvane_codesign(probe)
CMAKE
  configure() {  # configure BUILD_DIR [-D...]
    local dir=$1
    shift
    cmake -G Ninja -S "$work/proj" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/toolchain-mingw64.cmake" "$@"
  }
  check "CMake: a token key configured" configure "$work/proj-signed" \
    -DKORVANE_CODESIGN_PKCS11_URI="pkcs11:token=kv-release;object=codesign;type=private" \
    -DKORVANE_CODESIGN_PKCS11_MODULE="$hsm_module" -DKORVANE_CODESIGN_PASSWORD_FILE="$work/hsm/pin" \
    -DKORVANE_CODESIGN_CA_FILE="$pki/ca.pem" -DKORVANE_CODESIGN_TIMESTAMP_URL="$(cat "$work/tsa/url" 2>/dev/null)"
  check "  the build signs, time-stamps and verifies" has "probe.exe signed by /CN=Korvane Throwaway Code Signer, time-stamped by" \
    cmake --build "$work/proj-signed"
  check "  the signature verifies" has "Timestamp Server Signature verification: ok" verify "$work/proj-signed/probe.exe" "$pki/ca.pem"
  check "  same image as the kept unsigned one" has "same signed image" \
    "$compare" "$work/proj-signed/probe.exe" "$work/proj-signed/unsigned/probe.exe"
  check "CMake: another chain configured" configure "$work/proj-bad" \
    -DKORVANE_CODESIGN_PKCS11_URI="pkcs11:token=kv-release;object=codesign" \
    -DKORVANE_CODESIGN_PKCS11_MODULE="$hsm_module" -DKORVANE_CODESIGN_PASSWORD_FILE="$work/hsm/pin" \
    -DKORVANE_CODESIGN_CA_FILE="$pki/other-ca.pem"
  refuses "  the build fails" cmake --build "$work/proj-bad"
  refuses "  and leaves no executable" test -e "$work/proj-bad/probe.exe"
  check "CMake: no key, one line says the build is unsigned" bash -c '
    n=$("$@" 2>&1 | grep -c "executables are unsigned") && [ "$n" -eq 1 ]' _ \
    cmake -G Ninja -S "$work/proj" -B "$work/proj-unsigned" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/toolchain-mingw64.cmake"
else
  echo "FAIL  no SoftHSM token for the PKCS#11 cases"
  failures=$((failures + 1))
fi

# --- The executables the build signed. ---
for exe in "$@"; do
  name=$(basename "$exe")
  check "$name: signed by the build, verifies" verify "$exe" "$pki/ca.pem"
  check "$name: same image as its unsigned copy" has "same signed image" "$compare" "$exe" "$(dirname "$unsigned")/$name"
done

[ "$failures" -eq 0 ] || { echo "$failures case(s) failed"; exit 1; }
echo "all cases passed"
