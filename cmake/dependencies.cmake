# SPDX-License-Identifier: Apache-2.0
# Third-party libraries as imported targets:
#   korvane::sodium korvane::zstd korvane::json   (both platforms)
#   korvane::curl korvane::libcrypto korvane::libssl (POSIX only)
# Windows builds take libsodium and zstd (static archives) from the prefix
# that scripts/build-win-deps.sh fills.

set(KORVANE_HOST_INCLUDE_LINKS "${CMAKE_BINARY_DIR}/host-headers")

# nlohmann::json is header-only; the cross compiler must not see all of
# /usr/include, so expose just its folder through a link.
find_path(KORVANE_NLOHMANN_DIR nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
file(MAKE_DIRECTORY "${KORVANE_HOST_INCLUDE_LINKS}")
if(NOT EXISTS "${KORVANE_HOST_INCLUDE_LINKS}/nlohmann")
  file(CREATE_LINK "${KORVANE_NLOHMANN_DIR}/nlohmann" "${KORVANE_HOST_INCLUDE_LINKS}/nlohmann" SYMBOLIC)
endif()
add_library(korvane_json INTERFACE)
target_include_directories(korvane_json SYSTEM INTERFACE "${KORVANE_HOST_INCLUDE_LINKS}")
add_library(korvane::json ALIAS korvane_json)

if(WIN32)
  # Where the static libraries for the target come from, first that is given:
  # this cache variable (-D, or the mingw preset, which hands on the
  # environment variable of the same name on every configure), the environment
  # variable itself, or else scripts/build-win-deps.sh, run here (it reuses its
  # cache under ~/.cache/korvane-win-deps). Nothing is remembered between
  # configures, so their order does not matter.
  set(KORVANE_WIN_DEPS_PREFIX "" CACHE PATH
      "Prefix holding libsodium and zstd built for x86_64-w64-mingw32 (empty: the environment variable of this name, else scripts/build-win-deps.sh)")
  set(kv_win_deps "${KORVANE_WIN_DEPS_PREFIX}")
  set(kv_win_deps_from "KORVANE_WIN_DEPS_PREFIX")
  if(kv_win_deps STREQUAL "")
    set(kv_win_deps "$ENV{KORVANE_WIN_DEPS_PREFIX}")
    set(kv_win_deps_from "the environment's KORVANE_WIN_DEPS_PREFIX")
  endif()
  if(kv_win_deps STREQUAL "")
    message(STATUS "KORVANE_WIN_DEPS_PREFIX not given: scripts/build-win-deps.sh finds or builds libsodium and zstd")
    execute_process(COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/../scripts/build-win-deps.sh"
                    OUTPUT_VARIABLE kv_win_deps OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE kv_win_deps_result)
    if(NOT kv_win_deps_result EQUAL 0)
      message(FATAL_ERROR "scripts/build-win-deps.sh failed (${kv_win_deps_result}); see its messages above, "
                          "or set KORVANE_WIN_DEPS_PREFIX to a prefix it made")
    endif()
    set(kv_win_deps_from "scripts/build-win-deps.sh")
  endif()
  if(NOT EXISTS "${kv_win_deps}/lib/libsodium.a" OR NOT EXISTS "${kv_win_deps}/lib/libzstd.a")
    message(FATAL_ERROR "'${kv_win_deps}' (from ${kv_win_deps_from}) lacks lib/libsodium.a or lib/libzstd.a: "
                        "point KORVANE_WIN_DEPS_PREFIX at the folder scripts/build-win-deps.sh prints, or leave it unset")
  endif()
  message(STATUS "Windows libraries from ${kv_win_deps} (${kv_win_deps_from})")
  set(KORVANE_WIN_DEPS_PREFIX_USED "${kv_win_deps}" CACHE INTERNAL "The prefix this configure took")
  add_library(korvane::sodium STATIC IMPORTED)
  set_target_properties(korvane::sodium PROPERTIES
    IMPORTED_LOCATION "${kv_win_deps}/lib/libsodium.a"
    INTERFACE_INCLUDE_DIRECTORIES "${kv_win_deps}/include"
    INTERFACE_COMPILE_DEFINITIONS "SODIUM_STATIC=1")
  add_library(korvane::zstd STATIC IMPORTED)
  set_target_properties(korvane::zstd PROPERTIES
    IMPORTED_LOCATION "${kv_win_deps}/lib/libzstd.a"
    INTERFACE_INCLUDE_DIRECTORIES "${kv_win_deps}/include")
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(KV_SODIUM REQUIRED IMPORTED_TARGET libsodium)
  pkg_check_modules(KV_LIBCRYPTO REQUIRED IMPORTED_TARGET libcrypto)
  add_library(korvane::sodium ALIAS PkgConfig::KV_SODIUM)
  add_library(korvane::libcrypto ALIAS PkgConfig::KV_LIBCRYPTO)
  pkg_check_modules(KV_ZSTD REQUIRED IMPORTED_TARGET libzstd)
  add_library(korvane::zstd ALIAS PkgConfig::KV_ZSTD)
  # korvane_proto alone (add_subdirectory in another project) needs no more.
  if(NOT KORVANE_DEPENDENCIES_PROTO_ONLY)
    pkg_check_modules(KV_CURL REQUIRED IMPORTED_TARGET libcurl)
    # The HTTPS backend hands libcurl's OpenSSL connections their trusted certificates.
    pkg_check_modules(KV_LIBSSL REQUIRED IMPORTED_TARGET libssl)
    add_library(korvane::curl ALIAS PkgConfig::KV_CURL)
    add_library(korvane::libssl ALIAS PkgConfig::KV_LIBSSL)
  endif()
endif()
