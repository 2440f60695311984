# SPDX-License-Identifier: Apache-2.0
# Cross build for 64-bit Windows with Debian's mingw-w64 (POSIX thread model,
# which libstdc++'s <thread> and <mutex> need).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KV_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KV_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KV_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${KV_MINGW}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${KV_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# Without the cross tools CMake would go on to cache empty compiler flags in
# the build folder, and every later configure there would keep them (an
# unoptimised Release that does not link). Stop before that, saying what to do.
foreach(kv_tool ${CMAKE_C_COMPILER} ${CMAKE_CXX_COMPILER} ${CMAKE_RC_COMPILER})
  find_program(kv_tool_path ${kv_tool} NO_CACHE)
  if(NOT kv_tool_path)
    message(FATAL_ERROR "${kv_tool} is not installed: the Windows build needs Debian's mingw-w64 cross compiler. "
                        "Run scripts/install-deps.sh, then configure again.")
  endif()
  unset(kv_tool_path)
endforeach()
# A folder spoiled that way before this check existed: every per-build-type
# flag of C and C++ cached empty, which CMake itself never does. Drop them so
# that CMake sets its defaults again.
foreach(kv_lang C CXX)
  if(DEFINED CACHE{CMAKE_${kv_lang}_FLAGS_DEBUG} AND "$CACHE{CMAKE_${kv_lang}_FLAGS_DEBUG}" STREQUAL ""
     AND "$CACHE{CMAKE_${kv_lang}_FLAGS_RELEASE}" STREQUAL "" AND "$CACHE{CMAKE_${kv_lang}_FLAGS_MINSIZEREL}" STREQUAL ""
     AND "$CACHE{CMAKE_${kv_lang}_FLAGS_RELWITHDEBINFO}" STREQUAL "")
    foreach(kv_config DEBUG RELEASE MINSIZEREL RELWITHDEBINFO)
      unset(CMAKE_${kv_lang}_FLAGS_${kv_config} CACHE)
    endforeach()
  endif()
endforeach()

# Every executable links the C and C++ runtimes and winpthread statically, so
# it needs no DLL beyond those that ship with Windows.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Debug is -Og -g (CMake adds the -g), not -O0: in C++23 libstdc++'s
# type_info::operator== is inline, and unoptimised code emits an out-of-line
# copy that the static link then finds a second time in libstdc++.a's tinfo.o
# ("multiple definition"). Optimised code inlines it; -Og keeps the code
# debuggable. testing/build/mingw_build_types_test.sh links every build type.
set(CMAKE_C_FLAGS_DEBUG_INIT "-Og")
set(CMAKE_CXX_FLAGS_DEBUG_INIT "-Og")

# Test executables run under Wine through the project's wrapper.
get_filename_component(KV_WINE_RUN "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh" ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR "${KV_WINE_RUN}")
