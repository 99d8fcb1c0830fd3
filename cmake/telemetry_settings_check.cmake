# A build with its tests must never hold a telemetry project key: its test
# programs would send usage events to the real service. Included by
# kivo_sdk/CMakeLists.txt, and run alone by its ctest
# (cmake -DKIVO_BUILD_TESTS=ON -DKIVO_TELEMETRY_PROJECT_KEY=... -P this file).
if(KIVO_BUILD_TESTS AND NOT "${KIVO_TELEMETRY_PROJECT_KEY}" STREQUAL "")
  message(FATAL_ERROR "KIVO_TELEMETRY_PROJECT_KEY is set in a build with tests (KIVO_BUILD_TESTS=ON): "
                      "configure the key only with -DKIVO_BUILD_TESTS=OFF")
endif()
