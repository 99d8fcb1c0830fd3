# Stand-in libraries for the export check: one exports every name of the full
# list, with kivo_hand_2_reboot an alias of kivo_glove_reboot, each declared
# by a header of its own as the real headers declare them; the other lacks
# one name and has the reboot twice. The tests run the strict check on them.
set(fixture_dir ${CMAKE_CURRENT_BINARY_DIR}/export_check_fixture)
file(STRINGS ${KIVO_SDK_C_GOLDEN} golden_lines)
set(fixture_names "")
foreach(line IN LISTS golden_lines)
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
  set(list_text "")
  set(map "{\n  global:\n")
  foreach(name IN LISTS names)
    string(APPEND header "KIVO_API void ${name}(void);\n")
    string(APPEND list_text "${name}\n")
    string(APPEND map "    ${name};\n")
    if(name STREQUAL "kivo_hand_2_reboot" AND kind STREQUAL "full")
      string(APPEND source "void ${name}(void) __attribute__((alias(\"kivo_glove_reboot\")));\n")
    else()
      # Distinct bodies, so that no two functions are folded into one.
      string(APPEND source "volatile int ${name}_calls;\nvoid ${name}(void) { ++${name}_calls; }\n")
    endif()
  endforeach()
  string(APPEND map "  local:\n    *;\n};\n")
  file(WRITE ${dir}/include/fixture.h "${header}")
  file(WRITE ${dir}/fixture.c "${source}")
  file(WRITE ${dir}/exports.txt "${list_text}")
  file(WRITE ${dir}/fixture.map "${map}")
  add_library(kivo_export_fixture_${kind} SHARED ${dir}/fixture.c)
  target_include_directories(kivo_export_fixture_${kind} PRIVATE ${dir}/include)
  target_link_options(kivo_export_fixture_${kind} PRIVATE -Wl,--version-script=${dir}/fixture.map)
  set_target_properties(kivo_export_fixture_${kind} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${dir})
  add_dependencies(kivo_sdk_c_tests kivo_export_fixture_${kind})
endfunction()
kivo_export_fixture(full)
kivo_export_fixture(lacking)

# name, fixture, strict, aliases, what the output must hold ("" = only success)
function(kivo_export_fixture_test name kind strict aliases expect)
  add_test(NAME ${name}
           COMMAND ${CMAKE_COMMAND} -DLIB=$<TARGET_FILE:kivo_export_fixture_${kind}> -DNM=${CMAKE_NM}
                   -DLIST=${fixture_dir}/${kind}/exports.txt -DHEADERS=${fixture_dir}/${kind}/include
                   -DGOLDEN=${KIVO_SDK_C_GOLDEN} -DSTRICT=${strict} "-DALIASES=${aliases}"
                   -P ${CMAKE_CURRENT_SOURCE_DIR}/check_exports.cmake)
  if(expect)
    # An error message is wrapped at any space.
    string(REPLACE " " "[ \n]+" expect "${expect}")
    set_tests_properties(${name} PROPERTIES PASS_REGULAR_EXPRESSION "${expect}")
  endif()
endfunction()
kivo_export_fixture_test(kivo_sdk_c_exports_strict_all full ON "${KIVO_SDK_C_ALIASES}" "")
kivo_export_fixture_test(kivo_sdk_c_exports_strict_missing lacking ON ""
                         "family first-generation hand: 1 functions missing: ${fixture_dropped}")
kivo_export_fixture_test(kivo_sdk_c_exports_subset_missing lacking OFF ""
                         "not built yet, family first-generation hand \\(1\\): ${fixture_dropped}")
kivo_export_fixture_test(kivo_sdk_c_exports_alias_split lacking OFF "${KIVO_SDK_C_ALIASES}"
                         "alias kivo_hand_2_reboot = kivo_glove_reboot: two entry points")
