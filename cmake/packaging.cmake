# SPDX-License-Identifier: Apache-2.0
# What `cmake --install` puts where (GNU install folders), the man pages of
# the tools, the licences, and the packages made from it:
#   POSIX:   the Debian packages of scripts/make-debs.sh (from a release build):
#            korvane-tools, libkorvane-proto1, libkorvane-proto-dev
#   Windows: korvane-<version>-win64.zip (CPack): the tools and the library
#            (headers, static library, CMake and pkg-config packages), the
#            licences of the project and of the code its programs link
# Components: tools (korvane-proto, korvane-publish, man pages), installer
# (KorvaneInstaller), development (korvane_proto, see korvane_proto_install.cmake),
# licenses (LICENSE, NOTICE; on Windows the third-party licences).
include(GNUInstallDirs)

# Man pages from the tools' own help texts (cmake/man_page.py: a section per
# subcommand, its options listed; native builds, where the tools run at build
# time). SOURCE_DATE_EPOCH, when set, fixes their date.
if(NOT CMAKE_CROSSCOMPILING)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(kv_man_pages)
  foreach(kv_tool_pair "korvane-proto|korvane-publish" "korvane-publish|korvane-proto")
    string(REPLACE "|" ";" kv_tool_pair "${kv_tool_pair}")
    list(GET kv_tool_pair 0 kv_tool)
    list(GET kv_tool_pair 1 kv_other)
    set(kv_page "${CMAKE_BINARY_DIR}/man/${kv_tool}.1")
    add_custom_command(OUTPUT "${kv_page}"
      COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/man"
      COMMAND Python3::Interpreter "${CMAKE_CURRENT_LIST_DIR}/man_page.py" --tool $<TARGET_FILE:${kv_tool}>
              --output "${kv_page}" --see-also "${kv_other}"
      DEPENDS ${kv_tool} "${CMAKE_CURRENT_LIST_DIR}/man_page.py"
      COMMENT "Man page of ${kv_tool}"
      VERBATIM)
    list(APPEND kv_man_pages "${kv_page}")
  endforeach()
  add_custom_target(korvane_man_pages ALL DEPENDS ${kv_man_pages})
  install(FILES ${kv_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
endif()

# The licences: the project's, and on Windows, whose programs link libsodium,
# zstd and the compiler's runtimes statically, those of the linked code.
if(WIN32)
  install(FILES LICENSE NOTICE DESTINATION . COMPONENT licenses)
  install(DIRECTORY third_party/licenses/ DESTINATION licenses/third-party COMPONENT licenses)
else()
  install(FILES LICENSE NOTICE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT licenses)
endif()

# Debian packages (scripts/make-debs.sh) from a release build: what this
# build holds for them.
if(NOT WIN32)
  set(kv_deb_components "tools\ndevelopment\n")
  if(TARGET korvane_proto_c)
    string(APPEND kv_deb_components "c-runtime\nc-development\n")
  endif()
  file(WRITE "${CMAKE_BINARY_DIR}/packaging/components" "${kv_deb_components}")
  # The settings of this build, for the shared library's build beside it.
  set(kv_shared_cache "")
  get_cmake_property(kv_cache_vars CACHE_VARIABLES)
  foreach(kv_var IN LISTS kv_cache_vars)
    get_property(kv_type CACHE ${kv_var} PROPERTY TYPE)
    if(kv_var MATCHES "^(KORVANE_|CMAKE_BUILD_TYPE$|CMAKE_INSTALL_|CMAKE_C_COMPILER$|CMAKE_CXX_COMPILER$|CMAKE_C_FLAGS|CMAKE_CXX_FLAGS|CMAKE_[A-Z]+_LINKER_FLAGS)"
       AND NOT kv_type MATCHES "^(INTERNAL|STATIC|UNINITIALIZED)$")
      string(REPLACE "\\" "\\\\" kv_value "${${kv_var}}")
      string(REPLACE "\"" "\\\"" kv_value "${kv_value}")
      string(REPLACE "$" "\\$" kv_value "${kv_value}")
      string(APPEND kv_shared_cache "set(${kv_var} \"${kv_value}\" CACHE ${kv_type} \"\" FORCE)\n")
    endif()
  endforeach()
  file(WRITE "${CMAKE_BINARY_DIR}/packaging/shared-build.cmake"
       "${kv_shared_cache}set(BUILD_SHARED_LIBS ON CACHE BOOL \"\" FORCE)\n")
endif()

set(CPACK_PACKAGE_NAME korvane)
set(CPACK_PACKAGE_VENDOR "Korvane")
set(CPACK_PACKAGE_CONTACT "Korvane developers <dev@korvane.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Korvane Client installer, its protocol library and the operators' tools")
set(CPACK_PACKAGE_VERSION ${KORVANE_VERSION})
set(CPACK_PACKAGE_HOMEPAGE_URL "https://korvane.example")
set(CPACK_SOURCE_IGNORE_FILES "/build/;/\\\\.git/")
set(CPACK_COMPONENT_TOOLS_DISPLAY_NAME "korvane-proto and korvane-publish")
set(CPACK_COMPONENT_DEVELOPMENT_DISPLAY_NAME "korvane_proto: headers, library, CMake package")
set(CPACK_COMPONENT_INSTALLER_DISPLAY_NAME "KorvaneInstaller")
set(CPACK_STRIP_FILES ON)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_COMPONENTS_ALL tools development c-runtime c-development licenses)
  set(CPACK_PACKAGE_FILE_NAME "korvane-${KORVANE_VERSION}-win64")
  set(CPACK_ARCHIVE_FILE_NAME "korvane-${KORVANE_VERSION}-win64")
  # The signed installer ships on its own, not in the developers' archive.
  include(CPack)
endif()
# POSIX: the Debian packages come from scripts/make-debs.sh, which follows
# Debian's conventions where CPack's DEB generator does not (a shared library
# package of its own, copyright and changelog, multiarch folders).
