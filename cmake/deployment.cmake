# Deployment settings: the values that bind a build to one download server and
# one publisher. The defaults are the project's own THROWAWAY DEMO deployment
# (a loopback server and keys whose private halves sit in
# testing/fixtures/keys); a real deployment overrides every one of them.

set(KORVANE_DL_BASE_URL "https://127.0.0.1:18443" CACHE STRING
    "Download base URL: https://host[:port], no trailing slash (demo default: loopback)")
set(KORVANE_ROOT_LAUNCHER_SHA256 "b794b7320764c28eda33492df9c2b86b6804a3a55b724279dcb80f75f53b1ad0" CACHE STRING
    "SHA-256 (64 lower-case hex digits) of the one KorvaneLauncher.exe this installer accepts (demo default: testing/fixtures/root-launcher)")
set(KORVANE_RELEASE_PUBKEY "5a6d3f47dcaf26a1f63ed869004f7c07422b12e090390216a9ae79b707f673f5" CACHE STRING
    "Ed25519 public key of kid rel-202612, 64 hex digits (demo default: throwaway test key)")
set(KORVANE_REVOCATION_PUBKEY "4f4b021e4cb52bcbab1afc86cceec5c35cb2f51948da98600e5d1eff0fa67b96" CACHE STRING
    "Ed25519 public key of kid rec-2026, 64 hex digits (demo default: throwaway test key)")
set(KORVANE_ENVELOPE_CONTEXT_HEX "4b4f5256414e452d454e56454c4f50452d56310a" CACHE STRING
    "20-byte context string prefixed to signed envelope payloads, as 40 hex digits ending in 0a")
set(KORVANE_EXTRA_CA_FILE "" CACHE FILEPATH
    "POSIX backend only: a PEM CA file trusted in addition to the system store (tests and demos; empty: none)")

function(korvane_check_hex name value digits)
  string(LENGTH "${value}" len)
  if(NOT len EQUAL ${digits} OR NOT value MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR "${name} must be ${digits} lower-case hexadecimal digits, got '${value}'")
  endif()
endfunction()

korvane_check_hex(KORVANE_ROOT_LAUNCHER_SHA256 "${KORVANE_ROOT_LAUNCHER_SHA256}" 64)
korvane_check_hex(KORVANE_RELEASE_PUBKEY "${KORVANE_RELEASE_PUBKEY}" 64)
korvane_check_hex(KORVANE_REVOCATION_PUBKEY "${KORVANE_REVOCATION_PUBKEY}" 64)
korvane_check_hex(KORVANE_ENVELOPE_CONTEXT_HEX "${KORVANE_ENVELOPE_CONTEXT_HEX}" 40)
if(NOT KORVANE_ENVELOPE_CONTEXT_HEX MATCHES "0a$")
  message(FATAL_ERROR "KORVANE_ENVELOPE_CONTEXT_HEX must end with a line feed (0a)")
endif()
if(NOT KORVANE_DL_BASE_URL MATCHES "^https://[^/]+$")
  message(FATAL_ERROR "KORVANE_DL_BASE_URL must be https://host[:port] with no path and no trailing slash, got '${KORVANE_DL_BASE_URL}'")
endif()
if(KORVANE_EXTRA_CA_FILE AND WIN32)
  message(FATAL_ERROR "KORVANE_EXTRA_CA_FILE is for the POSIX backend only; Windows trusts its own certificate store")
endif()

# "0a1b" -> "0x0a, 0x1b" for a C++ byte-array initialiser.
function(korvane_hex_to_initializer out hex)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1, " list "${hex}")
  string(REGEX REPLACE ", $" "" list "${list}")
  set(${out} "${list}" PARENT_SCOPE)
endfunction()
korvane_hex_to_initializer(KORVANE_ENVELOPE_CONTEXT_BYTES "${KORVANE_ENVELOPE_CONTEXT_HEX}")
