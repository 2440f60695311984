# SPDX-License-Identifier: Apache-2.0
# Release builds (the `release` and `release-mingw` presets set
# KORVANE_RELEASE_BUILD): what ships must not carry anything of the tests. A
# release build builds no tests, trusts no test CA, signs with no test key,
# and takes the deployment's own settings: the throwaway demo deployment's
# pins and its loopback server are refused, unless KORVANE_DEMO_DEPLOYMENT
# says that a build for the demo deployment is wanted (the project's own
# package tests). Included by deployment.cmake, after its settings.

option(KORVANE_RELEASE_BUILD "A release build: no tests, no test CA or signing key, the deployment's settings required" OFF)
option(KORVANE_DEMO_DEPLOYMENT "In a release build, accept the throwaway demo deployment's settings" OFF)

if(KORVANE_RELEASE_BUILD)
  set(kv_release_faults)
  if(KORVANE_BUILD_TESTS)
    list(APPEND kv_release_faults "KORVANE_BUILD_TESTS is ON (a release build builds no tests)")
  endif()
  if(KORVANE_CODESIGN_TEST_SIGNER)
    list(APPEND kv_release_faults "KORVANE_CODESIGN_TEST_SIGNER is ON (the throwaway test signing key)")
  endif()
  string(FIND "${KORVANE_EXTRA_CA_FILE}" "${CMAKE_BINARY_DIR}/" kv_ca_in_build)
  if(KORVANE_EXTRA_CA_FILE MATCHES "/testing/ca/" OR (KORVANE_EXTRA_CA_FILE AND kv_ca_in_build EQUAL 0))
    list(APPEND kv_release_faults "KORVANE_EXTRA_CA_FILE names a CA of a test build: ${KORVANE_EXTRA_CA_FILE}")
  endif()
  if(NOT KORVANE_DEMO_DEPLOYMENT)
    # The demo deployment: its keys' private halves are in the repository.
    foreach(kv_name KORVANE_ROOT_LAUNCHER_SHA256 KORVANE_RELEASE_PUBKEY KORVANE_REVOCATION_PUBKEY
                    KORVANE_TICKET_PUBKEY KORVANE_API_BASE_URL KORVANE_SESSION_SERVER_URL)
      if("${${kv_name}}" STREQUAL "${kv_demo_${kv_name}}")
        list(APPEND kv_release_faults "${kv_name} is the demo deployment's (${kv_demo_${kv_name}})")
      endif()
    endforeach()
    if(KORVANE_DL_BASE_URL MATCHES "^https://(127\\.|localhost([:]|$)|\\[::1\\])")
      list(APPEND kv_release_faults "KORVANE_DL_BASE_URL is a loopback address (${KORVANE_DL_BASE_URL})")
    endif()
  endif()
  if(kv_release_faults)
    list(JOIN kv_release_faults "\n  " kv_release_text)
    message(FATAL_ERROR "This release build is refused:\n  ${kv_release_text}\n"
                        "Give the deployment's own settings (-DKORVANE_DL_BASE_URL=... and the other KORVANE_* "
                        "pins, see cmake/deployment.cmake), or -DKORVANE_DEMO_DEPLOYMENT=ON for a build of the "
                        "throwaway demo deployment.")
  endif()
  if(KORVANE_DEMO_DEPLOYMENT)
    message(WARNING "Release build for the throwaway DEMO deployment (KORVANE_DEMO_DEPLOYMENT=ON): "
                    "its keys' private halves are public; never ship it.")
  endif()
endif()
