# Third-party libraries as imported targets:
#   korvane::sodium korvane::zstd korvane::json   (both platforms)
#   korvane::curl korvane::libcrypto korvane::libssl (POSIX only)
# Windows builds take libsodium and zstd from the prefix that
# scripts/build-win-deps.sh fills (static archives).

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
  set(KORVANE_WIN_DEPS_PREFIX "$ENV{KORVANE_WIN_DEPS_PREFIX}" CACHE PATH
      "Prefix holding libsodium and zstd built for x86_64-w64-mingw32 (scripts/build-win-deps.sh)")
  if(NOT EXISTS "${KORVANE_WIN_DEPS_PREFIX}/lib/libsodium.a" OR NOT EXISTS "${KORVANE_WIN_DEPS_PREFIX}/lib/libzstd.a")
    message(FATAL_ERROR "KORVANE_WIN_DEPS_PREFIX='${KORVANE_WIN_DEPS_PREFIX}' lacks libsodium.a/libzstd.a; run scripts/build-win-deps.sh")
  endif()
  add_library(korvane::sodium STATIC IMPORTED)
  set_target_properties(korvane::sodium PROPERTIES
    IMPORTED_LOCATION "${KORVANE_WIN_DEPS_PREFIX}/lib/libsodium.a"
    INTERFACE_INCLUDE_DIRECTORIES "${KORVANE_WIN_DEPS_PREFIX}/include"
    INTERFACE_COMPILE_DEFINITIONS "SODIUM_STATIC=1")
  add_library(korvane::zstd STATIC IMPORTED)
  set_target_properties(korvane::zstd PROPERTIES
    IMPORTED_LOCATION "${KORVANE_WIN_DEPS_PREFIX}/lib/libzstd.a"
    INTERFACE_INCLUDE_DIRECTORIES "${KORVANE_WIN_DEPS_PREFIX}/include")
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(KV_SODIUM REQUIRED IMPORTED_TARGET libsodium)
  pkg_check_modules(KV_ZSTD REQUIRED IMPORTED_TARGET libzstd)
  pkg_check_modules(KV_CURL REQUIRED IMPORTED_TARGET libcurl)
  pkg_check_modules(KV_LIBCRYPTO REQUIRED IMPORTED_TARGET libcrypto)
  # The HTTPS backend hands libcurl's OpenSSL connections their trusted certificates.
  pkg_check_modules(KV_LIBSSL REQUIRED IMPORTED_TARGET libssl)
  add_library(korvane::sodium ALIAS PkgConfig::KV_SODIUM)
  add_library(korvane::zstd ALIAS PkgConfig::KV_ZSTD)
  add_library(korvane::curl ALIAS PkgConfig::KV_CURL)
  add_library(korvane::libcrypto ALIAS PkgConfig::KV_LIBCRYPTO)
  add_library(korvane::libssl ALIAS PkgConfig::KV_LIBSSL)
endif()
