# Headers that nearly every test reaches (GoogleTest, fmt and the standard
# library under them), precompiled once for all test programs: every test
# executable reuses the header of kivo_test_pch, an empty test program that
# compiles with the same flags. Only stable headers from outside the project
# belong here. CMAKE_DISABLE_PRECOMPILE_HEADERS=ON builds without them, e.g. to
# check that every test file includes what it uses.
set(KIVO_TEST_PCH_HEADERS
  <gtest/gtest.h> <fmt/format.h>
  <algorithm> <array> <atomic> <chrono> <cstdint> <functional> <map> <memory> <mutex>
  <optional> <set> <span> <string> <string_view> <thread> <unordered_map> <variant> <vector>)

# Test units compile at -O1 in the optimised builds: a third less compile time
# than -O2, and the tests wait on I/O and timers, not on the code generated
# for them. The libraries under test keep the build's optimisation.
set(KIVO_TEST_COMPILE_OPTIONS $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-O1>)

# The owner of the shared test header: an executable linked to GoogleTest and
# fmt, so that it compiles with the flags of every test unit (g++ ignores a
# precompiled header made with other code-generation flags, -fPIE against
# -fPIC for one). Built only as the test programs' dependency.
if(KIVO_BUILD_TESTS)
  add_executable(kivo_test_pch EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/testing/src/pch_owner.cpp)
  target_link_libraries(kivo_test_pch PRIVATE GTest::gtest GTest::gtest_main fmt::fmt)
  target_compile_options(kivo_test_pch PRIVATE ${KIVO_TEST_COMPILE_OPTIONS})
  target_precompile_headers(kivo_test_pch PRIVATE ${KIVO_TEST_PCH_HEADERS})
endif()

# kivo_add_tests(<name> LIBS <libs...> SOURCES <files...> [PCH <headers...>]
#                [ENVIRONMENT <NAME=value...>])
# One test executable per library; ctest discovers the cases. PCH gives the
# target a precompiled header of its own, with third-party headers that most
# of its tests include (nlohmann/json) added to the shared ones. ENVIRONMENT
# is the environment ctest runs the cases in (for settings read before a test
# can pass them, such as HOME).
function(kivo_add_tests name)
  cmake_parse_arguments(ARG "" "" "LIBS;SOURCES;PCH;ENVIRONMENT" ${ARGN})
  if(NOT KIVO_BUILD_TESTS)
    return()
  endif()
  # Every test program carries the guard that refuses broadcasts and multicasts
  # leaving the host outside a private network.
  add_executable(${name} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/testing/src/net_guard.cpp)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock ${CMAKE_DL_LIBS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/testing/include)
  target_compile_options(${name} PRIVATE ${KIVO_TEST_COMPILE_OPTIONS})
  if(ARG_PCH)
    target_precompile_headers(${name} PRIVATE ${KIVO_TEST_PCH_HEADERS} ${ARG_PCH})
  else()
    target_precompile_headers(${name} REUSE_FROM kivo_test_pch)
  endif()
  if(ARG_ENVIRONMENT)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 ENVIRONMENT "${ARG_ENVIRONMENT}")
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
  endif()
endfunction()
