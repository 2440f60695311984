# SPDX-License-Identifier: Apache-2.0
# Install rules of the C library (included by CMakeLists.txt):
#   c-runtime      libkorvane_proto_c.so.1 / korvane_proto.dll
#   c-development  korvane_proto.h, the .so link or the import library and the
#                  .def file, the CMake package (find_package(korvane_proto_c
#                  CONFIG) -> korvane::proto_c) and korvane_proto_c.pc
include(CMakePackageConfigHelpers)
set(kv_c_cmake_dir "${CMAKE_INSTALL_LIBDIR}/cmake/korvane_proto_c")

install(TARGETS korvane_proto_c EXPORT korvane_proto_cTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT c-runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT c-runtime NAMELINK_COMPONENT c-development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT c-development)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/../include/korvane_proto/korvane_proto.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/korvane_proto COMPONENT c-development)
if(WIN32)
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/korvane_proto.def
    DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT c-development)
endif()
install(EXPORT korvane_proto_cTargets NAMESPACE korvane:: FILE korvane_proto_cTargets.cmake
  DESTINATION ${kv_c_cmake_dir} COMPONENT c-development)
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/package/korvane_proto_cConfig.cmake.in
  "@PACKAGE_INIT@\ninclude(\"\${CMAKE_CURRENT_LIST_DIR}/korvane_proto_cTargets.cmake\")\n")
configure_package_config_file(${CMAKE_CURRENT_BINARY_DIR}/package/korvane_proto_cConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/package/korvane_proto_cConfig.cmake INSTALL_DESTINATION ${kv_c_cmake_dir})
# The C ABI's generation is the compatibility promise: 1.x takes any 1.*.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/package/korvane_proto_cConfigVersion.cmake
  VERSION ${KORVANE_PROTO_C_ABI}.0.0 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/package/korvane_proto_cConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/package/korvane_proto_cConfigVersion.cmake
  DESTINATION ${kv_c_cmake_dir} COMPONENT c-development)

# pkg-config, relocatable like korvane_proto.pc.
file(RELATIVE_PATH kv_c_pc_prefix "/kv/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/kv")
string(REGEX REPLACE "/$" "" kv_c_pc_prefix "${kv_c_pc_prefix}")
if(WIN32)
  set(kv_c_pc_lib "-lkorvane_proto")
else()
  set(kv_c_pc_lib "-lkorvane_proto_c")
endif()
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/package/korvane_proto_c.pc
"prefix=\${pcfiledir}/${kv_c_pc_prefix}
includedir=\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}
libdir=\${prefix}/${CMAKE_INSTALL_LIBDIR}

Name: korvane_proto_c
Description: The C interface of the Korvane protocol library
Version: ${KORVANE_VERSION}
Cflags: -I\${includedir}
Libs: -L\${libdir} ${kv_c_pc_lib}
")
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/package/korvane_proto_c.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT c-development)
