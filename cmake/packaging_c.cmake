# SPDX-License-Identifier: Apache-2.0
# The C library's Debian packages (included by packaging.cmake, POSIX):
#   libkorvane-proto-c1      libkorvane_proto_c.so.1 (component c-runtime)
#   libkorvane-proto-c-dev   korvane_proto.h, the .so link, CMake and
#                            pkg-config files (component c-development)
if(NOT TARGET korvane_proto_c)
  return()
endif()
list(APPEND CPACK_COMPONENTS_ALL c-runtime c-development)
set(CPACK_DEBIAN_C-RUNTIME_PACKAGE_NAME libkorvane-proto-c1)
set(CPACK_DEBIAN_C-RUNTIME_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_C-RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_C-RUNTIME_DESCRIPTION
    "The C interface of the Korvane protocol library: launch tickets, device requests,\npipe frames, validators, the device vault and the service records, for any language.")
set(CPACK_DEBIAN_C-DEVELOPMENT_PACKAGE_NAME libkorvane-proto-c-dev)
set(CPACK_DEBIAN_C-DEVELOPMENT_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_C-DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_C-DEVELOPMENT_PACKAGE_DEPENDS "libkorvane-proto-c1 (= ${KORVANE_VERSION})")
set(CPACK_DEBIAN_C-DEVELOPMENT_DESCRIPTION
    "Development files of the C interface of the Korvane protocol library:\nkorvane_proto.h, the CMake package korvane_proto_c and korvane_proto_c.pc.")
set(CPACK_COMPONENT_C-RUNTIME_DISPLAY_NAME "korvane_proto C library")
set(CPACK_COMPONENT_C-DEVELOPMENT_DISPLAY_NAME "korvane_proto C library: header, link library, CMake and pkg-config files")
