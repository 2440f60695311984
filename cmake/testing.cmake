# SPDX-License-Identifier: Apache-2.0
# GoogleTest from Debian's source package, built with this project's own
# compiler and flags (so the cross build and sanitizer builds get a matching copy).
set(KORVANE_GTEST_SOURCE_DIR "/usr/src/googletest" CACHE PATH "GoogleTest sources (Debian: googletest package)")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
add_subdirectory("${KORVANE_GTEST_SOURCE_DIR}" "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
include(GoogleTest)

# The published Ed25519 vectors, kept in the repository (testing/vectors/README.md).
# A plain variable: it shadows the cache entry of older build folders, which
# pointed outside the checkout.
set(KORVANE_VECTORS_DIR "${PROJECT_SOURCE_DIR}/testing/vectors")

# GoogleTest's main with one difference: a run whose every case was skipped
# ends with 77 (testing/support/gtest_main.cpp).
set(KORVANE_TEST_SKIPPED 77)
add_library(korvane_gtest_main STATIC "${PROJECT_SOURCE_DIR}/testing/support/gtest_main.cpp")
add_library(korvane::gtest_main ALIAS korvane_gtest_main)
target_link_libraries(korvane_gtest_main PUBLIC GTest::gtest)

set(KORVANE_TEST_ISOLATE "${PROJECT_SOURCE_DIR}/testing/isolate.sh")

# The HTTPS tests need the build to trust the throwaway CA that
# testing/CMakeLists.txt makes: a build with tests and no CA of its own trusts
# that one (its key is in the build folder, so such a build is for testing,
# never to install). A plain variable, so a later configure without tests
# trusts nothing again.
if(NOT WIN32 AND NOT KORVANE_EXTRA_CA_FILE)
  set(KORVANE_EXTRA_CA_FILE "${CMAKE_BINARY_DIR}/testing/ca/ca.pem")
  message(STATUS "Tests on: the programs trust the build's throwaway test CA ${KORVANE_EXTRA_CA_FILE}"
                 " (-DKORVANE_BUILD_TESTS=OFF for a build to install)")
endif()

# Windows test binaries run under Wine: CMAKE_CROSSCOMPILING_EMULATOR is set by
# the toolchain/preset to the project's wine wrapper.

# korvane_add_test(<name> [ONE_PROCESS] SOURCES ... LIBS ... [LABELS <one label>] [PROPERTIES ...])
# One label only: test discovery flattens a list there, and the properties
# after it would be misread.
# Natively every case is its own CTest test. Under Wine one process runs the
# whole executable, since each Wine start costs about a second; ONE_PROCESS
# does the same natively, for a program whose cases share a server it starts.
function(korvane_add_test name)
  cmake_parse_arguments(T "ONE_PROCESS" "" "SOURCES;LIBS;LABELS;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} korvane::win32_api GTest::gtest korvane::gtest_main GTest::gmock)
  if(WIN32)
    target_link_options(${name} PRIVATE -static)
  endif()
  target_compile_definitions(${name} PRIVATE
    KORVANE_VECTORS_DIR="${KORVANE_VECTORS_DIR}"
    KORVANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    KORVANE_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(NOT CMAKE_CROSSCOMPILING)
    # Every test process in namespaces of its own: own loopback, /tmp (so the
    # lock folder), XDG_RUNTIME_DIR and HOME (testing/isolate.sh). Test
    # discovery runs the program through this too.
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${KORVANE_TEST_ISOLATE}")
  endif()
  if(CMAKE_CROSSCOMPILING)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS};wine" SKIP_RETURN_CODE ${KORVANE_TEST_SKIPPED}
                         ${T_PROPERTIES})
    # Wine prefix and server setup/teardown (testing/CMakeLists.txt).
    set_property(TEST ${name} APPEND PROPERTY FIXTURES_REQUIRED korvane_wine)
  elseif(T_ONE_PROCESS)
    add_test(NAME ${name} COMMAND "${KORVANE_TEST_ISOLATE}" $<TARGET_FILE:${name}>)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" SKIP_RETURN_CODE ${KORVANE_TEST_SKIPPED} ${T_PROPERTIES})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120
                         PROPERTIES LABELS "${T_LABELS}" SKIP_RETURN_CODE ${KORVANE_TEST_SKIPPED} ${T_PROPERTIES})
  endif()
endfunction()
