# Stand-in libraries for the export check: one exports every name of the
# export list, with kivo_hand_2_reboot an alias of kivo_glove_reboot, each
# declared by a header of its own as the real headers declare them; the other
# lacks one name, has the reboot twice and declares kivo_glove_reboot twice.
# The tests run the check against the export list on them.
set(fixture_dir ${CMAKE_CURRENT_BINARY_DIR}/export_check_fixture)
file(STRINGS ${KIVO_SDK_C_EXPORTS} list_lines)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KIVO_SDK_C_EXPORTS})
set(fixture_names "")
foreach(line IN LISTS list_lines)
  string(STRIP "${line}" name)
  if(NOT name STREQUAL "" AND NOT name MATCHES "^[#[]")
    list(APPEND fixture_names ${name})
  endif()
endforeach()
set(fixture_dropped kivo_hand_communication_diagnostics_free)

function(kivo_export_fixture kind)
  set(dir ${fixture_dir}/${kind})
  set(names ${fixture_names})
  if(kind STREQUAL "lacking")
    list(REMOVE_ITEM names ${fixture_dropped})
  endif()
  set(header "#define KIVO_API __attribute__((visibility(\"default\")))\n")
  set(source "#include \"fixture.h\"\n")
  set(map "{\n  global:\n")
  foreach(name IN LISTS names)
    string(APPEND header "KIVO_API void ${name}(void);\n")
    string(APPEND map "    ${name};\n")
    if(name STREQUAL "kivo_hand_2_reboot" AND kind STREQUAL "full")
      string(APPEND source "void ${name}(void) __attribute__((alias(\"kivo_glove_reboot\")));\n")
    else()
      # Distinct bodies, so that no two functions are folded into one.
      string(APPEND source "volatile int ${name}_calls;\nvoid ${name}(void) { ++${name}_calls; }\n")
    endif()
  endforeach()
  if(kind STREQUAL "lacking")
    string(APPEND header "KIVO_API void kivo_glove_reboot(void);\n")
  endif()
  string(APPEND map "  local:\n    *;\n};\n")
  file(WRITE ${dir}/include/fixture.h "${header}")
  file(WRITE ${dir}/fixture.c "${source}")
  file(WRITE ${dir}/fixture.map "${map}")
  add_library(kivo_export_fixture_${kind} SHARED ${dir}/fixture.c)
  target_include_directories(kivo_export_fixture_${kind} PRIVATE ${dir}/include)
  target_link_options(kivo_export_fixture_${kind} PRIVATE -Wl,--version-script=${dir}/fixture.map)
  set_target_properties(kivo_export_fixture_${kind} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${dir})
  add_dependencies(kivo_sdk_c_tests kivo_export_fixture_${kind})
endfunction()
kivo_export_fixture(full)
kivo_export_fixture(lacking)

# name, fixture, aliases, what the output must hold ("" = only success)
function(kivo_export_fixture_test name kind aliases expect)
  add_test(NAME ${name}
           COMMAND ${CMAKE_COMMAND} -DLIB=$<TARGET_FILE:kivo_export_fixture_${kind}> -DNM=${CMAKE_NM}
                   -DLIST=${KIVO_SDK_C_EXPORTS} -DHEADERS=${fixture_dir}/${kind}/include "-DALIASES=${aliases}"
                   -P ${CMAKE_CURRENT_SOURCE_DIR}/check_exports.cmake)
  if(expect)
    # An error message is wrapped at any space.
    string(REPLACE " " "[ \n]+" expect "${expect}")
    set_tests_properties(${name} PROPERTIES PASS_REGULAR_EXPRESSION "${expect}")
  endif()
endfunction()
kivo_export_fixture_test(kivo_sdk_c_exports_fixture_all full "${KIVO_SDK_C_ALIASES}" "")
kivo_export_fixture_test(kivo_sdk_c_exports_fixture_missing lacking ""
                         "family first-generation hand: 1 listed but not exported by the library: ${fixture_dropped}")
kivo_export_fixture_test(kivo_sdk_c_exports_fixture_undeclared lacking ""
                         "family first-generation hand: 1 listed but not declared by the headers: ${fixture_dropped}")
kivo_export_fixture_test(kivo_sdk_c_exports_fixture_declared_twice lacking ""
                         "declared more than once by the headers: kivo_glove_reboot")
kivo_export_fixture_test(kivo_sdk_c_exports_alias_split lacking "${KIVO_SDK_C_ALIASES}"
                         "alias kivo_hand_2_reboot = kivo_glove_reboot: two entry points")
