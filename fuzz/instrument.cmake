# SPDX-License-Identifier: Apache-2.0
# The fuzz build: every object of the build carries libFuzzer's coverage
# instrumentation and the sanitizers, so a fault anywhere under a target
# stops it with a report. Included before any target is defined.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR WIN32)
  message(FATAL_ERROR "KORVANE_BUILD_FUZZERS needs clang on POSIX (the fuzz preset uses clang++-14)")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)

# clang 14 cannot compile libstdc++ 12's <expected>; fuzz/compat supplies it.
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_FLAGS "-std=c++2b")
check_cxx_source_compiles("#include <expected>
int main() { std::expected<int, int> e{1}; return *e - 1; }" KORVANE_HAVE_STD_EXPECTED)
unset(CMAKE_REQUIRED_FLAGS)
if(NOT KORVANE_HAVE_STD_EXPECTED)
  include_directories(BEFORE "${CMAKE_CURRENT_LIST_DIR}/compat")
endif()
