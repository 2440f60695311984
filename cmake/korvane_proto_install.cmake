# SPDX-License-Identifier: Apache-2.0
# Install rules of korvane_proto (included by its CMakeLists.txt): the library,
# its public headers with the generated deployment and version headers, the
# CMake package (find_package(korvane_proto CONFIG) -> korvane::proto) and a
# pkg-config file. All in the component "development".
include(CMakePackageConfigHelpers)

set(kv_cmake_dir "${CMAKE_INSTALL_LIBDIR}/cmake/korvane_proto")
set(kv_pkg_dir "${CMAKE_CURRENT_LIST_DIR}")

install(TARGETS korvane_proto EXPORT korvane_protoTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development NAMELINK_COMPONENT development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT development)
# The other platform's headers are not part of this build's library (the
# headers of internal/ never are).
if(WIN32)
  set(kv_foreign_headers PATTERN "*_posix.hpp" EXCLUDE)
else()
  set(kv_foreign_headers PATTERN "*_win.hpp" EXCLUDE PATTERN "wide.hpp" EXCLUDE)
endif()
install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/include/korvane_proto
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development
  FILES_MATCHING PATTERN "*.hpp" ${kv_foreign_headers})
install(FILES ${kv_proto_generated}/deployment.hpp ${kv_proto_generated}/version.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/korvane_proto COMPONENT development)

install(EXPORT korvane_protoTargets NAMESPACE korvane:: FILE korvane_protoTargets.cmake
  DESTINATION ${kv_cmake_dir} COMPONENT development)
# The deployment settings the library was built with, as package variables.
set(kv_proto_deployment_settings
  DL_BASE_URL API_BASE_URL SESSION_SERVER_URL RELEASE_PUBKEY REVOCATION_PUBKEY ENVELOPE_CONTEXT_HEX
  TICKET_PUBKEY TICKET_CONTEXT_HEX DEVICE_REQ_CONTEXT_HEX FP_PREFIX VAULT_ENTROPY_HEX)
set(KORVANE_PROTO_DEPLOYMENT_VARIABLES "")
foreach(kv_setting IN LISTS kv_proto_deployment_settings)
  string(APPEND KORVANE_PROTO_DEPLOYMENT_VARIABLES "set(korvane_proto_${kv_setting} \"${KORVANE_${kv_setting}}\")\n")
endforeach()
string(REPLACE ";" " " KORVANE_PROTO_DEPLOYMENT_NAMES "${kv_proto_deployment_settings}")
if(kv_proto_type STREQUAL "SHARED_LIBRARY")
  set(KORVANE_PROTO_SHARED ON)
else()
  set(KORVANE_PROTO_SHARED OFF)
endif()
configure_package_config_file(${kv_pkg_dir}/korvane_protoConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/package/korvane_protoConfig.cmake
  INSTALL_DESTINATION ${kv_cmake_dir})
# 1.x.y.z takes any 1.* request at or below it.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/package/korvane_protoConfigVersion.cmake
  VERSION ${KORVANE_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/package/korvane_protoConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/package/korvane_protoConfigVersion.cmake
  DESTINATION ${kv_cmake_dir} COMPONENT development)

# pkg-config: relocatable (the prefix is found from the .pc file's own folder).
file(RELATIVE_PATH KORVANE_PC_PREFIX_FROM_PCFILEDIR "/kv/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/kv")
string(REGEX REPLACE "/$" "" KORVANE_PC_PREFIX_FROM_PCFILEDIR "${KORVANE_PC_PREFIX_FROM_PCFILEDIR}")
if(kv_proto_type STREQUAL "SHARED_LIBRARY")
  set(KORVANE_PC_REQUIRES_PRIVATE "")
  set(KORVANE_PC_LIBS_PRIVATE "")
elseif(WIN32)
  set(KORVANE_PC_REQUIRES_PRIVATE "")
  set(KORVANE_PC_LIBS_PRIVATE "-lsodium -lzstd -lbcrypt -lcrypt32 -lshell32 -lole32 -ladvapi32")
else()
  set(KORVANE_PC_REQUIRES_PRIVATE "libsodium libzstd libcrypto")
  set(KORVANE_PC_LIBS_PRIVATE "")
endif()
configure_file(${kv_pkg_dir}/korvane_proto.pc.in ${CMAKE_CURRENT_BINARY_DIR}/package/korvane_proto.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/package/korvane_proto.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
