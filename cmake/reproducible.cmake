# SPDX-License-Identifier: Apache-2.0
# The Windows product is reproducible: the same commit and dependency prefix
# give the same bytes in any folder, at any time (scripts/repro-check.sh
# checks it).
if(WIN32)
  # No link time in the PE header (the header checksum then follows).
  add_link_options(LINKER:--no-insert-timestamp)
  # No folder of this machine in the objects (__FILE__, debug info). The
  # build folder may lie inside the source folder: the last matching map wins.
  add_compile_options(
    "$<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${CMAKE_SOURCE_DIR}=.>"
    "$<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${KORVANE_WIN_DEPS_PREFIX}=korvane-win-deps>"
    "$<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${CMAKE_BINARY_DIR}=build>")
endif()

# korvane_print_installer_digest(): at the end of every Windows build, print
# the installer's SHA-256 (call it after all targets are declared: it runs
# after every other target of the default build).
function(korvane_print_installer_digest)
  if(NOT WIN32 OR NOT TARGET KorvaneInstaller)
    return()
  endif()
  add_custom_target(korvane_installer_sha256 ALL
    COMMAND ${CMAKE_COMMAND} -DKV_FILE=$<TARGET_FILE:KorvaneInstaller> -P ${PROJECT_SOURCE_DIR}/cmake/print-sha256.cmake
    COMMENT "SHA-256 of the installer"
    VERBATIM)
  set(dirs "${PROJECT_SOURCE_DIR}")
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(excluded DIRECTORY "${dir}" PROPERTY EXCLUDE_FROM_ALL)
    if(excluded)
      continue()
    endif()
    get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t IN LISTS targets)
      get_target_property(type ${t} TYPE)
      get_target_property(t_excluded ${t} EXCLUDE_FROM_ALL)
      if(NOT t STREQUAL "korvane_installer_sha256" AND NOT type STREQUAL "INTERFACE_LIBRARY" AND NOT t_excluded)
        add_dependencies(korvane_installer_sha256 ${t})
      endif()
    endforeach()
  endwhile()
endfunction()
