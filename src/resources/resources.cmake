# SPDX-License-Identifier: Apache-2.0
# Generated inputs of resources/installer.rc (Windows builds): the version
# numbers come from the project version, and the manifest carries it too.
string(REGEX MATCH "^[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+$" kv_quad "${PROJECT_VERSION}")
if(NOT kv_quad)
  message(FATAL_ERROR "PROJECT_VERSION must have four numeric parts for the version resource, got '${PROJECT_VERSION}'")
endif()
set(KORVANE_VERSION_QUAD "${PROJECT_VERSION}")
set(kv_res_out "${CMAKE_CURRENT_BINARY_DIR}/generated/korvane")
configure_file("${CMAKE_CURRENT_LIST_DIR}/installer.manifest" "${kv_res_out}/installer.manifest" @ONLY)
set(KORVANE_MANIFEST_FILE "${kv_res_out}/installer.manifest")
set(KORVANE_ICON_FILE "${CMAKE_CURRENT_LIST_DIR}/installer.ico")
configure_file("${CMAKE_CURRENT_LIST_DIR}/version.h.in" "${kv_res_out}/installer_version.h" @ONLY)
# windres does not track files named inside the script.
set_source_files_properties("${CMAKE_CURRENT_LIST_DIR}/installer.rc" PROPERTIES
  OBJECT_DEPENDS "${kv_res_out}/installer.manifest;${KORVANE_ICON_FILE};${kv_res_out}/installer_version.h")
