# What `cmake --install` puts where (GNU install folders), the man pages of
# the tools, and the packages CPack makes from it:
#   POSIX:   korvane-tools_<version>_<arch>.deb   the tools and their man pages
#   Windows: korvane-<version>-win64.zip          the tools and the library
#            (headers, static library, CMake and pkg-config packages)
# Components: tools (korvane-proto, korvane-publish, man pages), installer
# (KorvaneInstaller), development (korvane_proto, see korvane_proto_install.cmake).
include(GNUInstallDirs)

# Man pages from the tools' own --help and --version (native builds: the
# tools run at build time). SOURCE_DATE_EPOCH, when set, fixes their date.
if(NOT CMAKE_CROSSCOMPILING)
  find_program(KORVANE_HELP2MAN help2man REQUIRED)
  set(kv_man_pages)
  foreach(kv_tool_desc "korvane-proto|the protocol library on the command line"
                       "korvane-publish|lay out, sign and check a static Korvane release tree")
    string(REPLACE "|" ";" kv_tool_desc "${kv_tool_desc}")
    list(GET kv_tool_desc 0 kv_tool)
    list(GET kv_tool_desc 1 kv_desc)
    set(kv_page "${CMAKE_BINARY_DIR}/man/${kv_tool}.1")
    add_custom_command(OUTPUT "${kv_page}"
      COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/man"
      COMMAND ${KORVANE_HELP2MAN} --no-info --no-discard-stderr --name "${kv_desc}"
              --output "${kv_page}" $<TARGET_FILE:${kv_tool}>
      DEPENDS ${kv_tool}
      COMMENT "Man page of ${kv_tool}"
      VERBATIM)
    list(APPEND kv_man_pages "${kv_page}")
  endforeach()
  add_custom_target(korvane_man_pages ALL DEPENDS ${kv_man_pages})
  install(FILES ${kv_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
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
  set(CPACK_COMPONENTS_ALL tools development c-runtime c-development)
  set(CPACK_PACKAGE_FILE_NAME "korvane-${KORVANE_VERSION}-win64")
  set(CPACK_ARCHIVE_FILE_NAME "korvane-${KORVANE_VERSION}-win64")
  # The signed installer ships on its own, not in the developers' archive.
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL tools)
  include(${CMAKE_CURRENT_LIST_DIR}/packaging_c.cmake)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME korvane-tools)
  set(CPACK_DEBIAN_TOOLS_FILE_NAME DEB-DEFAULT)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Korvane operators' tools: korvane-publish and korvane-proto")
  set(CPACK_DEBIAN_TOOLS_DESCRIPTION
      "korvane-publish lays out, signs and checks a static Korvane release tree;\nkorvane-proto puts the Korvane protocol library on the command line.")
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  # The shared libraries the tools link (libsodium, libzstd, libcurl, OpenSSL)
  # become the package's Depends, at the versions this build was linked with.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)
