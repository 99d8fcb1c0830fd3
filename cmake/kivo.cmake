# Headers that nearly every test reaches (GoogleTest and the standard library
# under it), precompiled once per test executable instead of parsed again in
# each test file. Only stable headers from outside the project belong here.
# CMAKE_DISABLE_PRECOMPILE_HEADERS=ON builds without them, e.g. to check that
# every test file includes what it uses.
set(KIVO_TEST_PCH_HEADERS
  <gtest/gtest.h>
  <algorithm> <array> <atomic> <chrono> <cstdint> <functional> <map> <memory> <mutex>
  <optional> <set> <span> <string> <string_view> <thread> <unordered_map> <variant> <vector>)

# kivo_add_tests(<name> LIBS <libs...> SOURCES <files...> [PCH <headers...>]
#                [ENVIRONMENT <NAME=value...>])
# One test executable per library; ctest discovers the cases. PCH adds
# third-party headers that most of the target's tests include (nlohmann/json,
# fmt) to the precompiled ones. ENVIRONMENT is the environment ctest runs the
# cases in (for settings read before a test can pass them, such as HOME).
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
  target_precompile_headers(${name} PRIVATE ${KIVO_TEST_PCH_HEADERS} ${ARG_PCH})
  if(ARG_ENVIRONMENT)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 ENVIRONMENT "${ARG_ENVIRONMENT}")
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
  endif()
endfunction()
