# SPDX-License-Identifier: Apache-2.0
# Tests of the C interface (included by ../CMakeLists.txt):
#   kvp_c_test        the C program, built as C99 with warnings as errors by
#                     the build's C compiler (under Wine for Windows)
#   kvp_c_test_clang  the same program built by clang at test time (POSIX)
#   kvp_ctypes_test   the same table of cases from Python's ctypes (POSIX)
#   kvp_abi_check     exports and ABI against the committed baseline (POSIX)
#   kvp_dll_exports   the DLL's export table (Windows)
set(kv_c_dir ${CMAKE_CURRENT_LIST_DIR})
file(READ ${PROJECT_SOURCE_DIR}/testing/fixtures/keys/lt-202612.seed.hex kv_ticket_seed)
string(STRIP "${kv_ticket_seed}" kv_ticket_seed)
set(kv_c_header ${kv_c_dir}/../../include/korvane_proto/korvane_proto.h)

add_executable(kvp_c_test ${kv_c_dir}/kvp_c_test.c)
target_link_libraries(kvp_c_test PRIVATE korvane_proto_c)
set_target_properties(kvp_c_test PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
target_compile_options(kvp_c_test PRIVATE -pedantic -Wall -Wextra -Werror)
if(CMAKE_CROSSCOMPILING)
  # Beside the DLL, so that Wine finds it; the C runtime of mingw only.
  set_target_properties(kvp_c_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_target_properties(korvane_proto_c PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  add_test(NAME kvp_c_test COMMAND kvp_c_test ${kv_ticket_seed} .)
  set_tests_properties(kvp_c_test PROPERTIES LABELS "proto_c;wine" FIXTURES_REQUIRED korvane_wine
                       WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  add_test(NAME kvp_dll_exports
    COMMAND sh ${kv_c_dir}/exports_check.sh dll $<TARGET_FILE:korvane_proto_c> ${kv_c_header} ${kv_c_dir}/../korvane_proto.def)
  set_tests_properties(kvp_dll_exports PROPERTIES LABELS proto_c)
else()
  add_test(NAME kvp_c_test COMMAND ${KORVANE_TEST_ISOLATE} $<TARGET_FILE:kvp_c_test> ${kv_ticket_seed} -)
  set_tests_properties(kvp_c_test PROPERTIES LABELS proto_c)
  if(NOT KORVANE_SANITIZE)
    # Another compiler, and another language, over the same library; both
    # would need the sanitizers' runtime preloaded in an instrumented build.
    # A tool that is missing fails its test (scripts/install-deps.sh installs them).
    find_program(KORVANE_CLANG NAMES clang-16 clang)
    if(NOT KORVANE_CLANG)
      set(KORVANE_CLANG clang-16)
    endif()
    add_test(NAME kvp_c_test_clang
      COMMAND ${KORVANE_TEST_ISOLATE} sh ${kv_c_dir}/clang_run.sh ${KORVANE_CLANG} ${kv_c_dir}/kvp_c_test.c
              ${kv_c_dir}/../../include $<TARGET_FILE:korvane_proto_c> ${kv_ticket_seed})
    set_tests_properties(kvp_c_test_clang PROPERTIES LABELS proto_c)
    find_program(KORVANE_PYTHON3 NAMES python3 REQUIRED)
    add_test(NAME kvp_ctypes_test
      COMMAND ${KORVANE_TEST_ISOLATE} ${KORVANE_PYTHON3} ${kv_c_dir}/kvp_ctypes_test.py
              $<TARGET_FILE:korvane_proto_c> ${kv_ticket_seed})
    set_tests_properties(kvp_ctypes_test PROPERTIES LABELS proto_c)
    add_test(NAME kvp_abi_check
      COMMAND sh ${kv_c_dir}/exports_check.sh so $<TARGET_FILE:korvane_proto_c> ${kv_c_header}
              ${kv_c_dir}/../abi/korvane_proto_c.${KORVANE_PROTO_C_ABI}.abi)
    set_tests_properties(kvp_abi_check PROPERTIES LABELS proto_c)
  endif()
endif()
