# Headers that nearly every test reaches (GoogleTest, fmt, nlohmann/json
# through the codec and capability headers, and the standard library under
# them), precompiled once for all test programs: every test
# executable reuses the header of kivo_test_pch, an empty test program that
# compiles with the same flags. Only stable headers from outside the project
# belong here. CMAKE_DISABLE_PRECOMPILE_HEADERS=ON builds without them, e.g. to
# check that every test file includes what it uses.
set(KIVO_TEST_PCH_HEADERS
  <gtest/gtest.h> <gmock/gmock.h> <fmt/format.h> <nlohmann/json.hpp>
  <algorithm> <array> <atomic> <chrono> <cstdint> <functional> <map> <memory> <mutex>
  <optional> <set> <span> <string> <string_view> <thread> <unordered_map> <variant> <vector>)

# Test units compile at -O0 in the optimised builds: about 15% less compile
# time than -O2 with unity batches and the shared precompiled header, and
# most tests wait on I/O and timers, not on the code generated for them.
# The libraries under test keep the build's optimisation.
set(KIVO_TEST_COMPILE_OPTIONS $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-O0>)
# In the AddressSanitizer and UBSan build the test units keep AddressSanitizer
# and leave out UBSan's checks, which the libraries under test keep: compiled
# together the two sanitizers double a test unit's time (AddressSanitizer
# instruments every temporary UBSan's checks add), against a quarter more for
# AddressSanitizer alone. The test programs still link UBSan's runtime.
set(KIVO_TEST_SANITIZE_OPTIONS)
if(KIVO_SANITIZE MATCHES "address" AND KIVO_SANITIZE MATCHES "undefined" AND NOT KIVO_FUZZ)
  set(KIVO_TEST_SANITIZE_OPTIONS -fno-sanitize=undefined)
endif()

# Numeric code (Eigen's kernels, the calibration and retargeting fits, the
# contact model's training) and the test programs that run it compile with
# optimisation in every build: at -O1 in the AddressSanitizer and UBSan tree
# (whose other code compiles at -O0), at the build's own level elsewhere,
# test units included. The linker keeps one copy of each inline function and
# template and takes it from the first object that has it, a test unit's or
# the first library's on the link line: unoptimised copies there would make
# the optimised library call them, ten to thirty times slower (a whole fit
# took minutes). kivo_numeric_code(<target>) marks a library;
# kivo_add_tests(... NUMERIC) a test program.
set(KIVO_NUMERIC_COMPILE_OPTIONS)
if(KIVO_SANITIZE MATCHES "address" AND NOT KIVO_FUZZ)
  set(KIVO_NUMERIC_COMPILE_OPTIONS -O1)
endif()
function(kivo_numeric_code target)
  target_compile_options(${target} PRIVATE ${KIVO_NUMERIC_COMPILE_OPTIONS})
  set_property(TARGET ${target} PROPERTY KIVO_NUMERIC ON)
endfunction()

# The owner of the shared test header: an executable linked to GoogleTest and
# fmt, so that it compiles with the flags of every test unit (g++ ignores a
# precompiled header made with other code-generation flags, -fPIE against
# -fPIC for one). Built only as the test programs' dependency.
if(KIVO_BUILD_TESTS)
  add_executable(kivo_test_pch EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/cmake/pch_owner.cpp)
  set_target_properties(kivo_test_pch PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/pch)
  target_link_libraries(kivo_test_pch PRIVATE GTest::gtest GTest::gtest_main fmt::fmt nlohmann_json::nlohmann_json)
  target_compile_options(kivo_test_pch PRIVATE ${KIVO_TEST_COMPILE_OPTIONS} ${KIVO_TEST_SANITIZE_OPTIONS})
  target_precompile_headers(kivo_test_pch PRIVATE ${KIVO_TEST_PCH_HEADERS})
  # The same header compiled as the numeric test programs compile
  # (kivo_add_tests NUMERIC), which reuse it.
  add_executable(kivo_numeric_test_pch EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/cmake/pch_owner.cpp)
  set_target_properties(kivo_numeric_test_pch PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/pch)
  target_link_libraries(kivo_numeric_test_pch PRIVATE GTest::gtest GTest::gtest_main fmt::fmt
                                                      nlohmann_json::nlohmann_json)
  target_compile_options(kivo_numeric_test_pch PRIVATE ${KIVO_NUMERIC_COMPILE_OPTIONS} ${KIVO_TEST_SANITIZE_OPTIONS})
  target_precompile_headers(kivo_numeric_test_pch PRIVATE ${KIVO_TEST_PCH_HEADERS})
endif()

# Headers that most units of the libraries above the core include (the
# standard library, fmt and nlohmann/json, through the core's codec headers),
# precompiled once: kivo_library_pch owns the header and kivo_zenoh,
# kivo_client, kivo_sdk and the device emulator reuse it. g++ uses a
# precompiled header only where every macro defined on the command line that
# made it is defined alike, so its owner has only the definitions all the
# users share (those of fmt); a user's own (TOML_HEADER_ONLY,
# ASIO_STANDALONE, ...) do not reach the headers here.
# kivo_use_library_pch(<target>).
set(KIVO_LIBRARY_PCH_HEADERS
  <fmt/format.h> <nlohmann/json.hpp>
  <algorithm> <array> <atomic> <chrono> <cstdint> <filesystem> <functional> <map> <memory> <mutex>
  <optional> <span> <string> <string_view> <system_error> <utility> <variant> <vector>)
# The same headers precompiled for the programs (the tools and benchmarks):
# kivo_program_pch, an empty program, owns that header, since a program
# compiles position-independent as an executable (-fPIE) and a library as a
# shared object's part (-fPIC). kivo_use_program_pch(<target>).
#
# The fuzz builds (clang) add sanitizer options to some of these libraries
# only, and clang refuses a precompiled header made with other options: they
# go without it.
function(kivo_reuse_shared_pch target owner kind)
  if(KIVO_FUZZ)
    return()
  endif()
  # Numeric code compiled with other optimisation than the tree's (the
  # AddressSanitizer tree) cannot use a header precompiled with the tree's: it
  # gets one of its own.
  get_property(numeric TARGET ${target} PROPERTY KIVO_NUMERIC)
  if(numeric AND KIVO_NUMERIC_COMPILE_OPTIONS)
    target_precompile_headers(${target} PRIVATE ${KIVO_LIBRARY_PCH_HEADERS})
    return()
  endif()
  if(NOT TARGET ${owner})
    if(kind STREQUAL "LIBRARY")
      add_library(${owner} OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch_owner.cpp)
    else()
      add_executable(${owner} EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/cmake/program_pch_owner.cpp)
      set_target_properties(${owner} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/pch)
    endif()
    target_link_libraries(${owner} PRIVATE fmt::fmt nlohmann_json::nlohmann_json)
    target_precompile_headers(${owner} PRIVATE ${KIVO_LIBRARY_PCH_HEADERS})
  endif()
  target_precompile_headers(${target} REUSE_FROM ${owner})
endfunction()
function(kivo_use_library_pch target)
  kivo_reuse_shared_pch(${target} kivo_library_pch LIBRARY)
endfunction()
function(kivo_use_program_pch target)
  kivo_reuse_shared_pch(${target} kivo_program_pch PROGRAM)
endfunction()

# kivo_test_home(<out-var> <test>): a home directory of the test's own under
# the build tree, so that no test reads or writes the user's real one.
function(kivo_test_home out test)
  set(home ${CMAKE_CURRENT_BINARY_DIR}/test-homes/${test})
  file(MAKE_DIRECTORY ${home})
  set(${out} ${home} PARENT_SCOPE)
endfunction()

# kivo_private_home(<tests...>): runs each test (made by add_test in this
# directory) with HOME set to a directory of its own.
function(kivo_private_home)
  foreach(test ${ARGN})
    kivo_test_home(home ${test})
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT "HOME=${home}")
  endforeach()
endfunction()

# kivo_add_tests(<name> LIBS <libs...> SOURCES <files...> [PCH <headers...>]
#                [ENVIRONMENT <NAME=value...>] [TIMEOUT <seconds>] [NUMERIC])
# One test executable per library; ctest discovers the cases. PCH gives the
# target a precompiled header of its own, with third-party headers that most
# of its tests include added to the shared ones. ENVIRONMENT
# is the environment ctest runs the cases in (for settings read before a test
# can pass them, such as HOME); without a HOME there, the program gets a home
# directory of its own (kivo_test_home). TIMEOUT is each case's limit (120 s
# unless given). NUMERIC: the program runs numeric code (kivo_numeric_code)
# and compiles as it does.
function(kivo_add_tests name)
  cmake_parse_arguments(ARG "NUMERIC" "TIMEOUT" "LIBS;SOURCES;PCH;ENVIRONMENT" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  if(NOT KIVO_BUILD_TESTS)
    return()
  endif()
  # Every test program carries the guard that refuses broadcasts and multicasts
  # leaving the host outside a private network.
  add_executable(${name} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/testing/src/net_guard.cpp
                         ${PROJECT_SOURCE_DIR}/testing/src/send_guard.cpp
                         ${PROJECT_SOURCE_DIR}/testing/src/connect_guard.cpp)
  # Test programs go to tests/ of the build tree; bin/ holds the programs users run.
  # Their warnings stay warnings (the libraries' fail the build).
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests
                                           COMPILE_WARNING_AS_ERROR OFF)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock ${CMAKE_DL_LIBS})
  # Linked at a fixed address: ctest starts the program once per case, and a
  # position-independent one first applies its relative relocations (four
  # million in the sanitized SDK programs), half of each start-up's time.
  target_link_options(${name} PRIVATE -no-pie)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/testing/include)
  if(ARG_NUMERIC)
    # Optimised as the numeric code it runs (kivo_numeric_code), with the
    # test header made with those flags (kivo_numeric_test_pch).
    target_compile_options(${name} PRIVATE ${KIVO_NUMERIC_COMPILE_OPTIONS} ${KIVO_TEST_SANITIZE_OPTIONS})
  else()
    target_compile_options(${name} PRIVATE ${KIVO_TEST_COMPILE_OPTIONS} ${KIVO_TEST_SANITIZE_OPTIONS})
  endif()
  if(ARG_PCH)
    target_precompile_headers(${name} PRIVATE ${KIVO_TEST_PCH_HEADERS} ${ARG_PCH})
  elseif(ARG_NUMERIC)
    target_precompile_headers(${name} REUSE_FROM kivo_numeric_test_pch)
  else()
    target_precompile_headers(${name} REUSE_FROM kivo_test_pch)
  endif()
  set(environment ${ARG_ENVIRONMENT})
  if(NOT environment MATCHES "(^|;)HOME=")
    kivo_test_home(home ${name})
    list(PREPEND environment "HOME=${home}")
  endif()
  # A program of KIVO_CONCURRENT_TESTS carries the label "concurrent" (in a
  # ThreadSanitizer build only the cases its filter names are listed), one of
  # KIVO_UNINSTRUMENTED_TESTS the label "uninstrumented".
  set(discover)
  set(labels)
  set(concurrent ${KIVO_CONCURRENT_TESTS})
  list(FILTER concurrent INCLUDE REGEX "^${name}=")
  if(concurrent)
    string(REGEX REPLACE "^[^=]*=" "" filter "${concurrent}")
    set(labels LABELS concurrent)
    if(KIVO_SANITIZE MATCHES "thread")
      set(discover TEST_FILTER "${filter}")
    endif()
    set_property(GLOBAL APPEND PROPERTY KIVO_TEST_GROUP_concurrent ${name})
  elseif(name IN_LIST KIVO_UNINSTRUMENTED_TESTS)
    set(labels LABELS uninstrumented)
    set_property(GLOBAL APPEND PROPERTY KIVO_TEST_GROUP_uninstrumented ${name})
  endif()
  gtest_discover_tests(${name} ${discover} DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT "${environment}" ${labels})
endfunction()

# kivo_add_test_group_targets(): the targets kivo_concurrent_tests and
# kivo_uninstrumented_tests, which build the test programs of
# KIVO_CONCURRENT_TESTS and KIVO_UNINSTRUMENTED_TESTS (CI builds the first
# under ThreadSanitizer, the second without sanitizers, and runs the cases
# of the group's label).
function(kivo_add_test_group_targets)
  string(REGEX REPLACE "=[^;]*" "" concurrent "${KIVO_CONCURRENT_TESTS}")
  foreach(group concurrent uninstrumented)
    get_property(programs GLOBAL PROPERTY KIVO_TEST_GROUP_${group})
    set(declared ${concurrent})
    if(group STREQUAL "uninstrumented")
      set(declared ${KIVO_UNINSTRUMENTED_TESTS})
    endif()
    foreach(program ${declared})
      if(KIVO_BUILD_TESTS AND NOT program IN_LIST programs)
        message(FATAL_ERROR "The ${group} tests name ${program}, which is no test program (or is in both groups)")
      endif()
    endforeach()
    add_custom_target(kivo_${group}_tests)
    if(programs)
      add_dependencies(kivo_${group}_tests ${programs})
    endif()
  endforeach()
endfunction()

# Debian's python3, the one its python3-numpy, -scipy, -pykdl, -nlopt and
# -torch are installed for, runs the reference scripts; another python3 only
# when there is none in /usr/bin.
find_program(KIVO_DEBIAN_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT KIVO_DEBIAN_PYTHON3)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(KIVO_DEBIAN_PYTHON3 ${Python3_EXECUTABLE} CACHE FILEPATH "python3 of the reference scripts" FORCE)
endif()

# kivo_interpreter_preload(<out>): what an interpreter that loads the shared
# library (Python over ctypes) must preload in a sanitized tree: the
# interpreter is not instrumented, so AddressSanitizer's runtime has to come
# first (its own allocations are then not checked for leaks:
# ASAN_OPTIONS=detect_leaks=0). Empty in other trees.
function(kivo_interpreter_preload out)
  set(lib "")
  if(KIVO_SANITIZE MATCHES "address")
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so OUTPUT_VARIABLE lib
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
  set(${out} "${lib}" PARENT_SCOPE)
endfunction()

# kivo_add_reference_test(<name> SCRIPT <script> PROGRAM <test target>
#                         [TIMEOUT <seconds>] [SKIP_RETURN_CODE <code>])
# A numeric routine against an independent reference: ctest runs
# `python3 <script> <program> <work directory>`; the script has the test
# program write its cases into the work directory (a folder of the build
# tree named after the test) and recomputes them. TIMEOUT is 120 s unless
# given; SKIP_RETURN_CODE is the code by which the script says a package it
# needs is missing.
function(kivo_add_reference_test name)
  cmake_parse_arguments(ARG "" "SCRIPT;PROGRAM;TIMEOUT;SKIP_RETURN_CODE" "" ${ARGN})
  if(NOT KIVO_BUILD_TESTS OR NOT TARGET ${ARG_PROGRAM})
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_test(NAME ${name} COMMAND ${KIVO_DEBIAN_PYTHON3} ${ARG_SCRIPT} $<TARGET_FILE:${ARG_PROGRAM}>
                                ${CMAKE_CURRENT_BINARY_DIR}/${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  if(ARG_SKIP_RETURN_CODE)
    set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE ${ARG_SKIP_RETURN_CODE})
  endif()
endfunction()

# kivo_carry_send_guard(<target>): a program that tests start (an emulator, a
# peer) carries the tests' send guard, active when the test marked the
# environment (kivo_testing/send_guard.hpp).
function(kivo_carry_send_guard target)
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/testing/src/send_guard.cpp)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/testing/include)
  target_link_libraries(${target} PRIVATE ${CMAKE_DL_LIBS})
endfunction()

# kivo_add_library(<name> [NUMERIC [OTHER_TESTS]] [LINKS <libs...>] [PRIVATE_LINKS <libs...>]
#                  [TESTS_APART <regex>])
# A static library laid out as its folder's include/, src/ and tests/:
# sources and tests are globbed (src/*.cpp, tests/*.cpp), the public headers
# sit under include/<name>/, and the test program <name>_tests links the
# library and sees its src/. LINKS says what the library may use; the layer
# check (tools/layers) holds its includes to that. NUMERIC: the library and
# its tests are numeric code (kivo_numeric_code); with OTHER_TESTS the tests,
# which reach no Eigen (check with g++ -M), compile as other tests do.
# TESTS_APART: the test sources whose path matches go to a program the
# library's folder makes itself (their list is in <name>_TESTS_APART).
function(kivo_add_library name)
  cmake_parse_arguments(ARG "NUMERIC;OTHER_TESTS" "TESTS_APART" "LINKS;PRIVATE_LINKS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(NOT srcs)
    message(FATAL_ERROR "${name}: no sources under ${CMAKE_CURRENT_SOURCE_DIR}/src")
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_LINKS} PRIVATE ${ARG_PRIVATE_LINKS})
  if(ARG_NUMERIC)
    kivo_numeric_code(${name})
  endif()
  if(KIVO_BUILD_TESTS)
    file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    if(ARG_TESTS_APART)
      set(apart ${tests})
      list(FILTER apart INCLUDE REGEX "${ARG_TESTS_APART}")
      list(FILTER tests EXCLUDE REGEX "${ARG_TESTS_APART}")
      set(${name}_TESTS_APART ${apart} PARENT_SCOPE)
    endif()
    if(tests)
      set(numeric)
      if(ARG_NUMERIC AND NOT ARG_OTHER_TESTS)
        set(numeric NUMERIC)
      endif()
      kivo_add_tests(${name}_tests LIBS ${name} SOURCES ${tests} ${numeric})
      target_include_directories(${name}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src
                                                       ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    endif()
  endif()
endfunction()

# kivo_embed_files(<target> NAMESPACE <ns> FILES <files...>)
# Committed documents built into a library: at build time each file becomes a
# function `std::string_view <ns>::<id>() noexcept` with its bytes (<id> is the
# file name with every character other than a letter or digit turned into
# '_'), in one generated source added to <target>. The target declares the
# functions in a header of its own.
function(kivo_embed_files target)
  cmake_parse_arguments(ARG "" "NAMESPACE" "FILES" ${ARGN})
  set(files)
  foreach(file ${ARG_FILES})
    get_filename_component(file ${file} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND files ${file})
  endforeach()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_embedded.cpp)
  string(REPLACE ";" "|" files_arg "${files}")
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DNAMESPACE=${ARG_NAMESPACE} "-DFILES=${files_arg}"
            -P ${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake
    DEPENDS ${files} ${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake
    COMMENT "Embedding ${target}'s documents"
    VERBATIM)
  # Its own unit: the byte tables are large and their names file-local.
  set_source_files_properties(${out} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  target_sources(${target} PRIVATE ${out})
endfunction()

# kivo_strip_installed(<target> <destination>): after the install rule of
# <target> (a program or shared library installed to <destination>), removes
# the debug information from the installed copy; the build tree keeps it.
function(kivo_strip_installed target destination)
  if(NOT CMAKE_STRIP)
    return()
  endif()
  install(CODE "
    set(dir \"${destination}\")
    if(NOT IS_ABSOLUTE \"\${dir}\")
      set(dir \"\${CMAKE_INSTALL_PREFIX}/\${dir}\")
    endif()
    execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug \"\$ENV{DESTDIR}\${dir}/$<TARGET_FILE_NAME:${target}>\"
                    RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR \"strip --strip-debug failed on $<TARGET_FILE_NAME:${target}>\")
    endif()")
endfunction()
