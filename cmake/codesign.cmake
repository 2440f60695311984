# SPDX-License-Identifier: Apache-2.0
# Authenticode signing of the executables the Windows build ships.
#
# A build signs when a code-signing key is configured, either
#   KORVANE_CODESIGN_PKCS12       a PKCS#12 file holding key, certificate and chain, or
#   KORVANE_CODESIGN_PKCS11_URI   a key in a PKCS#11 token, with
#   KORVANE_CODESIGN_PKCS11_MODULE (and optionally KORVANE_CODESIGN_PKCS11_ENGINE,
#                                 KORVANE_CODESIGN_CERT)
# The password or PIN comes from KORVANE_CODESIGN_PASSWORD_FILE or, at build
# time, from the environment variable KORVANE_CODESIGN_PASSWORD; it is never
# stored in the cache. Every signature is checked with `osslsigncode verify`
# against KORVANE_CODESIGN_CA_FILE right after signing, or the build fails.
# Without a key the executables are left unsigned, and configure says so.
#
# Signing keeps the build reproducible in the sense that matters: the
# Authenticode digest (the image without checksum, certificate-table entry and
# certificate table) of a signed executable equals the unsigned rebuild's, and
# scripts/compare-pe.sh compares by it. The linker's unsigned output is kept
# in <build>/unsigned/ for that comparison.

set(KORVANE_CODESIGN_PKCS12 "" CACHE FILEPATH
    "PKCS#12 file with the Authenticode signing key and its certificate chain (empty: no PKCS#12 key)")
set(KORVANE_CODESIGN_PKCS11_URI "" CACHE STRING
    "PKCS#11 URI of an Authenticode signing key in a token, e.g. pkcs11:token=release;object=codesign")
set(KORVANE_CODESIGN_PKCS11_MODULE "" CACHE FILEPATH "PKCS#11 module of the token holding KORVANE_CODESIGN_PKCS11_URI")
set(KORVANE_CODESIGN_PKCS11_ENGINE "" CACHE FILEPATH
    "OpenSSL pkcs11 engine for osslsigncode (empty: the installed one, Debian libengine-pkcs11-openssl)")
set(KORVANE_CODESIGN_CERT "" CACHE FILEPATH
    "Signer certificate and intermediates (PEM) for a token key (empty: the token's certificate beside the key)")
set(KORVANE_CODESIGN_PASSWORD_FILE "" CACHE FILEPATH
    "File holding the PKCS#12 password or token PIN (empty: the KORVANE_CODESIGN_PASSWORD environment variable at build time)")
set(KORVANE_CODESIGN_TIMESTAMP_URL "" CACHE STRING "RFC 3161 time-stamping service URL (empty: no time stamp)")
set(KORVANE_CODESIGN_CA_FILE "" CACHE FILEPATH
    "Root certificates (PEM) the signature must chain to (empty: osslsigncode's default bundle)")
set(KORVANE_CODESIGN_TSA_CA_FILE "" CACHE FILEPATH
    "Root certificates (PEM) of the time-stamping service (empty: KORVANE_CODESIGN_CA_FILE)")
set(KORVANE_CODESIGN_PRODUCT_NAME "Korvane Client" CACHE STRING "Product name in the signature's attributes")
set(KORVANE_CODESIGN_PRODUCT_URL "https://korvane.example" CACHE STRING "Product URL in the signature's attributes")

option(KORVANE_CODESIGN_TEST_SIGNER
       "Without a configured key, sign with the throwaway test key that configure makes (test builds only)" OFF)

# The throwaway code-signing PKI of the test build (testing/codesign/make-ca.sh),
# made at configure time as the TLS test CA is, for the signing tests and for
# KORVANE_CODESIGN_TEST_SIGNER.
set(KORVANE_TEST_CODESIGN_DIR "${CMAKE_BINARY_DIR}/testing/codesign")
if(WIN32 AND (KORVANE_BUILD_TESTS OR KORVANE_CODESIGN_TEST_SIGNER))
  execute_process(
    COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/../testing/codesign/make-ca.sh" "${KORVANE_TEST_CODESIGN_DIR}"
    RESULT_VARIABLE kv_codesign_ca_result)
  if(NOT kv_codesign_ca_result EQUAL 0)
    message(FATAL_ERROR "testing/codesign/make-ca.sh failed (${kv_codesign_ca_result}); is the openssl CLI installed?")
  endif()
  if(KORVANE_CODESIGN_TEST_SIGNER AND NOT KORVANE_CODESIGN_PKCS12 AND NOT KORVANE_CODESIGN_PKCS11_URI)
    set(KORVANE_CODESIGN_PKCS12 "${KORVANE_TEST_CODESIGN_DIR}/signer.p12")
    set(KORVANE_CODESIGN_PASSWORD_FILE "${KORVANE_TEST_CODESIGN_DIR}/signer.pass")
    set(KORVANE_CODESIGN_CA_FILE "${KORVANE_TEST_CODESIGN_DIR}/ca.pem")
  endif()
endif()

set(KORVANE_CODESIGN_ENABLED OFF)
set(KORVANE_CODESIGN_STEP "${CMAKE_CURRENT_LIST_DIR}/codesign.sh")
if(WIN32)
  if(KORVANE_CODESIGN_PKCS12 AND KORVANE_CODESIGN_PKCS11_URI)
    message(FATAL_ERROR "Set KORVANE_CODESIGN_PKCS12 or KORVANE_CODESIGN_PKCS11_URI, not both")
  endif()
  if(KORVANE_CODESIGN_PKCS11_URI AND NOT KORVANE_CODESIGN_PKCS11_MODULE)
    message(FATAL_ERROR "KORVANE_CODESIGN_PKCS11_URI needs KORVANE_CODESIGN_PKCS11_MODULE (the token's PKCS#11 module)")
  endif()
  if(KORVANE_CODESIGN_PKCS11_URI AND NOT KORVANE_CODESIGN_PKCS11_URI MATCHES "^pkcs11:")
    message(FATAL_ERROR "KORVANE_CODESIGN_PKCS11_URI is not a PKCS#11 URI (pkcs11:...): ${KORVANE_CODESIGN_PKCS11_URI}")
  endif()
  if(KORVANE_CODESIGN_PKCS12 OR KORVANE_CODESIGN_PKCS11_URI)
    find_program(KORVANE_OSSLSIGNCODE osslsigncode NO_CMAKE_FIND_ROOT_PATH)
    if(NOT KORVANE_OSSLSIGNCODE)
      message(FATAL_ERROR "Code signing is configured but osslsigncode is not installed (Debian: osslsigncode)")
    endif()
    foreach(kv_file KORVANE_CODESIGN_PKCS12 KORVANE_CODESIGN_CERT KORVANE_CODESIGN_PASSWORD_FILE
                    KORVANE_CODESIGN_CA_FILE KORVANE_CODESIGN_TSA_CA_FILE)
      if(${kv_file} AND NOT EXISTS "${${kv_file}}")
        message(FATAL_ERROR "${kv_file}: no such file: ${${kv_file}}")
      endif()
    endforeach()
    set(KORVANE_CODESIGN_ENABLED ON)
    message(STATUS "Code signing: the shipped executables are signed with "
                   "${KORVANE_CODESIGN_PKCS12}${KORVANE_CODESIGN_PKCS11_URI}")
  else()
    message(STATUS "Code signing: no certificate configured (KORVANE_CODESIGN_PKCS12 or "
                   "KORVANE_CODESIGN_PKCS11_URI); the Windows executables are unsigned")
  endif()
endif()

# korvane_codesign(<target>): signs the Windows executable <target> after
# every link, when signing is configured; nothing otherwise and off Windows.
function(korvane_codesign target)
  if(NOT KORVANE_CODESIGN_ENABLED)
    return()
  endif()
  set(args --osslsigncode "${KORVANE_OSSLSIGNCODE}"
           --unsigned-copy "${CMAKE_BINARY_DIR}/unsigned/$<TARGET_FILE_NAME:${target}>"
           --name "${KORVANE_CODESIGN_PRODUCT_NAME}" --url "${KORVANE_CODESIGN_PRODUCT_URL}")
  foreach(pair pkcs12:PKCS12 pkcs11-uri:PKCS11_URI pkcs11-module:PKCS11_MODULE pkcs11-engine:PKCS11_ENGINE
               cert:CERT password-file:PASSWORD_FILE timestamp-url:TIMESTAMP_URL ca-file:CA_FILE
               tsa-ca-file:TSA_CA_FILE)
    string(REPLACE ":" ";" pair "${pair}")
    list(GET pair 0 option)
    list(GET pair 1 var)
    if(NOT "${KORVANE_CODESIGN_${var}}" STREQUAL "")
      # A PKCS#11 URI separates its attributes with ";", CMake's list separator.
      string(REPLACE ";" "$<SEMICOLON>" value "${KORVANE_CODESIGN_${var}}")
      list(APPEND args "--${option}" "${value}")
    endif()
  endforeach()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND bash "${KORVANE_CODESIGN_STEP}" ${args} "$<TARGET_FILE:${target}>"
    VERBATIM)
endfunction()
