# SPDX-License-Identifier: Apache-2.0
# The shipped Windows installer's layout, chosen so that the delta between two
# builds stays small. A change in the installer's code moves every function
# and datum after it, which rewrites each call and data reference that crosses
# the move and every unwind entry (.pdata) behind it. So each output section
# takes its input from the libraries (libstdc++, libsodium, libzstd, the MinGW
# runtime) first, then from korvane_proto, then from the installer's own
# objects, and every section starts on a 64 KiB boundary, so that a section
# that grows a little moves no later one. The script is the toolchain's own
# default with those input lines added (made at configure time, so that it
# follows the installed binutils); only addresses change, not what runs. The
# 64 KiB gaps are address space only: the file stays as large as before.
function(korvane_delta_layout target)
  if(NOT MINGW)
    return()
  endif()
  execute_process(COMMAND ${CMAKE_LINKER} --verbose OUTPUT_VARIABLE kv_ld RESULT_VARIABLE kv_rc)
  string(FIND "${kv_ld}" "==================================================" kv_begin)
  string(FIND "${kv_ld}" "==================================================" kv_end REVERSE)
  if(NOT kv_rc EQUAL 0 OR kv_begin EQUAL -1 OR kv_end LESS_EQUAL kv_begin)
    message(WARNING "${CMAKE_LINKER} --verbose gave no default linker script; ${target} keeps the default layout")
    return()
  endif()
  math(EXPR kv_begin "${kv_begin} + 50")
  math(EXPR kv_len "${kv_end} - ${kv_begin}")
  string(SUBSTRING "${kv_ld}" ${kv_begin} ${kv_len} kv_script)
  # Object files of this build end in .obj; the libraries' members in .o.
  set(kv_lib "EXCLUDE_FILE(*.obj)")
  set(kv_proto "*libkorvane_proto.a:*")
  set(kv_edits
    "*(.text)\n" "*(${kv_lib} .text)\n    *(SORT(${kv_lib} .text$*))\n    *(${kv_lib} .text.*)\n    ${kv_proto}(.text)\n    ${kv_proto}(SORT(.text$*))\n    ${kv_proto}(.text.*)\n    *(.text)\n"
    "*(.data)\n" "*(${kv_lib} .data)\n    *(${kv_lib} .data2)\n    *(SORT(${kv_lib} .data$*))\n    ${kv_proto}(.data)\n    ${kv_proto}(SORT(.data$*))\n    *(.data)\n"
    "*(.rdata)\n" "*(${kv_lib} .rdata)\n    *(SORT(${kv_lib} .rdata$*))\n    ${kv_proto}(.rdata)\n    ${kv_proto}(SORT(.rdata$*))\n    *(.rdata)\n"
    "KEEP(*(.xdata*))\n" "KEEP(*(${kv_lib} .xdata*))\n    KEEP(${kv_proto}(.xdata*))\n    KEEP(*(.xdata*))\n"
    "*(.bss)\n" "*(${kv_lib} .bss)\n    *(.bss)\n")
  while(kv_edits)
    list(POP_FRONT kv_edits kv_from kv_to)
    string(FIND "${kv_script}" "${kv_from}" kv_at)
    if(kv_at EQUAL -1)
      string(STRIP "${kv_from}" kv_from)
      message(WARNING "the default linker script has no line ${kv_from}; ${target} keeps the default layout")
      return()
    endif()
    string(REPLACE "${kv_from}" "${kv_to}" kv_script "${kv_script}")
  endwhile()
  set(kv_file "${CMAKE_BINARY_DIR}/${target}.ld")
  file(WRITE "${kv_file}" "${kv_script}")
  target_link_options(${target} PRIVATE "$<$<CONFIG:Release>:-Wl,-T,${kv_file}>"
                      "$<$<CONFIG:Release>:-Wl,--section-alignment=0x10000>")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${kv_file}")
endfunction()
