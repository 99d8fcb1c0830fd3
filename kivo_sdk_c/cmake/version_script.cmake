# Writes the linker version script of the shared library from the list of
# exported names (one a line; blank lines, lines starting with # and "[family]"
# lines skipped): the listed names are global, everything else local. EXTRA,
# when given, is a second list whose names are global too.
#   cmake -DLIST=exports.txt [-DEXTRA=more.txt] -DOUT=kivo_sdk_c.map -P version_script.cmake
file(STRINGS ${LIST} lines)
if(DEFINED EXTRA)
  file(STRINGS ${EXTRA} extra_lines)
  list(APPEND lines ${extra_lines})
endif()
set(names "")
foreach(line IN LISTS lines)
  string(STRIP "${line}" name)
  if(name STREQUAL "" OR name MATCHES "^#" OR name MATCHES "^\\[.*\\]$")
    continue()
  endif()
  if(NOT name MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
    message(FATAL_ERROR "${LIST} ${EXTRA}: not a C name: '${name}'")
  endif()
  list(APPEND names ${name})
endforeach()
list(SORT names)
set(body "")
foreach(name IN LISTS names)
  string(APPEND body "    ${name};\n")
endforeach()
file(WRITE ${OUT}.tmp "{\n  global:\n${body}  local:\n    *;\n};\n")
file(RENAME ${OUT}.tmp ${OUT})
