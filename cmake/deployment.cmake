# SPDX-License-Identifier: Apache-2.0
# Deployment settings: the values that bind a build to one download server and
# one publisher. The defaults are the project's own THROWAWAY DEMO deployment
# (a loopback server and keys whose private halves sit in
# testing/fixtures/keys); a real deployment overrides every one of them.

# The demo deployment's own values, named once: the defaults below, what a
# release build refuses (release.cmake) and what the README's examples need
# (testing/CMakeLists.txt).
set(kv_demo_KORVANE_DL_BASE_URL "https://127.0.0.1:18443")
set(kv_demo_KORVANE_ROOT_LAUNCHER_SHA256 "b794b7320764c28eda33492df9c2b86b6804a3a55b724279dcb80f75f53b1ad0")
set(kv_demo_KORVANE_RELEASE_PUBKEY "5a6d3f47dcaf26a1f63ed869004f7c07422b12e090390216a9ae79b707f673f5")
set(kv_demo_KORVANE_REVOCATION_PUBKEY "4f4b021e4cb52bcbab1afc86cceec5c35cb2f51948da98600e5d1eff0fa67b96")
set(kv_demo_KORVANE_TICKET_PUBKEY "dfb0860c445157e18ee673650ea0c344afc82fd79a56bf31a489b8fba199597e")
set(kv_demo_KORVANE_API_BASE_URL "https://api.korvane.example")
set(kv_demo_KORVANE_SESSION_SERVER_URL "https://session.korvane.example")

set(KORVANE_DL_BASE_URL "${kv_demo_KORVANE_DL_BASE_URL}" CACHE STRING
    "Download base URL: https://host[:port], no trailing slash (demo default: loopback)")
set(KORVANE_ROOT_LAUNCHER_SHA256 "${kv_demo_KORVANE_ROOT_LAUNCHER_SHA256}" CACHE STRING
    "SHA-256 (64 lower-case hex digits) of the one KorvaneLauncher.exe this installer accepts (demo default: testing/fixtures/root-launcher)")
set(KORVANE_RELEASE_PUBKEY "${kv_demo_KORVANE_RELEASE_PUBKEY}" CACHE STRING
    "Ed25519 public key of kid rel-202612, 64 hex digits (demo default: throwaway test key)")
set(KORVANE_REVOCATION_PUBKEY "${kv_demo_KORVANE_REVOCATION_PUBKEY}" CACHE STRING
    "Ed25519 public key of kid rec-2026, 64 hex digits (demo default: throwaway test key)")
set(KORVANE_ENVELOPE_CONTEXT_HEX "4b4f5256414e452d454e56454c4f50452d56310a" CACHE STRING
    "20-byte context string prefixed to signed envelope payloads, as 40 hex digits ending in 0a")
set(KORVANE_TICKET_PUBKEY "${kv_demo_KORVANE_TICKET_PUBKEY}" CACHE STRING
    "Ed25519 public key of the launch-ticket issuer, kid lt-202612, 64 hex digits (demo default: throwaway test key)")
set(KORVANE_TICKET_CONTEXT_HEX "4b4f5256414e452d5449434b45542d56313a" CACHE STRING
    "18-byte context string prefixed to signed launch tickets, as 36 hex digits ending in 3a (demo: KORVANE-TICKET-V1:)")
set(KORVANE_DEVICE_REQ_CONTEXT_HEX "4b4f5256414e452d4445565245513a" CACHE STRING
    "15-byte context string prefixed to signed device requests, as 30 hex digits ending in 3a (demo: KORVANE-DEVREQ:)")
set(KORVANE_FP_PREFIX "KORVANE-FP:" CACHE STRING
    "11-byte ASCII prefix of the machine fingerprint hash input, ending in ':'")
set(KORVANE_VAULT_ENTROPY_HEX "4b4f5256414e452d5641554c542d563031" CACHE STRING
    "17-byte ASCII entropy bound into the device vault's protection, as 34 hex digits (demo: KORVANE-VAULT-V01)")
set(KORVANE_API_BASE_URL "${kv_demo_KORVANE_API_BASE_URL}" CACHE STRING
    "Service API base URL: https://host[:port], no trailing slash (default: a placeholder under a reserved example domain)")
set(KORVANE_SESSION_SERVER_URL "${kv_demo_KORVANE_SESSION_SERVER_URL}" CACHE STRING
    "Default session server URL: https://host with a lower-case host, no port, path or trailing slash (default: a placeholder)")
option(KORVANE_ENFORCE_HEAD_EXPIRY
       "Installer: refuse a channel head whose expires_at (unix seconds, as korvane-publish writes it) has passed by more than KORVANE_HEAD_EXPIRY_SKEW (default OFF: the head's times are not interpreted)"
       OFF)
set(KORVANE_HEAD_EXPIRY_SKEW "300" CACHE STRING
    "Seconds by which the installer's clock may run ahead of the publisher's before an expired head is refused (0 to 604800; with KORVANE_ENFORCE_HEAD_EXPIRY)")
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
korvane_check_hex(KORVANE_VAULT_ENTROPY_HEX "${KORVANE_VAULT_ENTROPY_HEX}" 34)
# Printable ASCII (0x20-0x7e) only, for the texts compiled in as hex.
function(korvane_check_ascii_hex name hex)
  string(REGEX MATCHALL "[0-9a-f][0-9a-f]" pairs "${hex}")
  foreach(p IN LISTS pairs)
    math(EXPR v "0x${p}")
    if(v LESS 32 OR v GREATER 126)
      message(FATAL_ERROR "${name} must hold printable ASCII only (byte 0x${p})")
    endif()
  endforeach()
endfunction()
# The launch-ticket key and the two colon-terminated contexts. Each context
# must keep its signatures apart from the others': none may begin another.
# (A function, so that the tests' second deployment goes through it too.)
function(korvane_check_ticket_settings ticket_pubkey ticket_ctx devreq_ctx envelope_ctx)
  korvane_check_hex(KORVANE_TICKET_PUBKEY "${ticket_pubkey}" 64)
  korvane_check_hex(KORVANE_TICKET_CONTEXT_HEX "${ticket_ctx}" 36)
  korvane_check_hex(KORVANE_DEVICE_REQ_CONTEXT_HEX "${devreq_ctx}" 30)
  foreach(entry "KORVANE_TICKET_CONTEXT_HEX=${ticket_ctx}" "KORVANE_DEVICE_REQ_CONTEXT_HEX=${devreq_ctx}")
    string(REPLACE "=" ";" entry "${entry}")
    list(GET entry 0 name)
    list(GET entry 1 hex)
    if(NOT hex MATCHES "3a$")
      message(FATAL_ERROR "${name} must end with a colon (3a)")
    endif()
    if(envelope_ctx MATCHES "^${hex}")
      message(FATAL_ERROR "${name} must differ from, and not begin, the envelope context")
    endif()
    korvane_check_ascii_hex(${name} "${hex}")
  endforeach()
  if(ticket_ctx MATCHES "^${devreq_ctx}")
    message(FATAL_ERROR "KORVANE_TICKET_CONTEXT_HEX must not begin with the device-request context")
  endif()
endfunction()
korvane_check_ticket_settings("${KORVANE_TICKET_PUBKEY}" "${KORVANE_TICKET_CONTEXT_HEX}"
                              "${KORVANE_DEVICE_REQ_CONTEXT_HEX}" "${KORVANE_ENVELOPE_CONTEXT_HEX}")
korvane_check_ascii_hex(KORVANE_VAULT_ENTROPY_HEX "${KORVANE_VAULT_ENTROPY_HEX}")
string(LENGTH "${KORVANE_FP_PREFIX}" kv_fp_len)
if(NOT kv_fp_len EQUAL 11 OR NOT KORVANE_FP_PREFIX MATCHES "^[ -~]+:$" OR KORVANE_FP_PREFIX MATCHES "[\\\"]")
  message(FATAL_ERROR "KORVANE_FP_PREFIX must be 11 printable ASCII bytes ending in ':' (no quote or backslash), got '${KORVANE_FP_PREFIX}'")
endif()
if(NOT KORVANE_API_BASE_URL MATCHES "^https://([A-Za-z0-9.-]+|\\[[0-9A-Fa-f:.]+\\])(:[0-9]+)?$")
  message(FATAL_ERROR "KORVANE_API_BASE_URL must be https://host[:port] with no path and no trailing slash, got '${KORVANE_API_BASE_URL}'")
endif()
# Candidate session-server URLs are lower-cased and compared with this value
# byte for byte, so it must be spelled canonically: lower-case DNS labels, no
# empty label, no trailing dot, nothing after the host.
if(NOT KORVANE_SESSION_SERVER_URL MATCHES "^https://[a-z0-9]([a-z0-9-]*[a-z0-9])?(\\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)*$")
  message(FATAL_ERROR "KORVANE_SESSION_SERVER_URL must be https://host with a lower-case host and no port, path or trailing slash, got '${KORVANE_SESSION_SERVER_URL}'")
endif()
if(NOT KORVANE_DL_BASE_URL MATCHES "^https://[^/]+$")
  message(FATAL_ERROR "KORVANE_DL_BASE_URL must be https://host[:port] with no path and no trailing slash, got '${KORVANE_DL_BASE_URL}'")
endif()
if(NOT KORVANE_HEAD_EXPIRY_SKEW MATCHES "^[0-9]+$" OR KORVANE_HEAD_EXPIRY_SKEW GREATER 604800)
  message(FATAL_ERROR "KORVANE_HEAD_EXPIRY_SKEW must be a whole number of seconds from 0 to 604800, got '${KORVANE_HEAD_EXPIRY_SKEW}'")
endif()
# For the generated header: a C++ bool.
function(korvane_head_expiry_bool out enforce)
  if(enforce)
    set(${out} "true" PARENT_SCOPE)
  else()
    set(${out} "false" PARENT_SCOPE)
  endif()
endfunction()
korvane_head_expiry_bool(KORVANE_ENFORCE_HEAD_EXPIRY_CXX "${KORVANE_ENFORCE_HEAD_EXPIRY}")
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
korvane_hex_to_initializer(KORVANE_TICKET_CONTEXT_BYTES "${KORVANE_TICKET_CONTEXT_HEX}")
korvane_hex_to_initializer(KORVANE_DEVICE_REQ_CONTEXT_BYTES "${KORVANE_DEVICE_REQ_CONTEXT_HEX}")
korvane_hex_to_initializer(KORVANE_VAULT_ENTROPY_BYTES "${KORVANE_VAULT_ENTROPY_HEX}")

include(${CMAKE_CURRENT_LIST_DIR}/release.cmake)
