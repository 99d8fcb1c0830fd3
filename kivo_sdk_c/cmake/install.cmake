# Install rules of libkivo_sdk_c.so, included from kivo_sdk_c/CMakeLists.txt.
include(CMakePackageConfigHelpers)

install(TARGETS kivo_sdk_c EXPORT kivo_sdk_c_targets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
# The installed library carries no debug information (a build with full
# debug information is twenty times its size).
kivo_strip_installed(kivo_sdk_c ${CMAKE_INSTALL_LIBDIR})
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/include/kivo_sdk_c.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/include/kivo_sdk_c DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        FILES_MATCHING PATTERN "*.h")

# The pkg-config file names its prefix relative to where it lies, so that an
# install to another prefix (cmake --install --prefix DIR) is found there.
# Its Libs carry an rpath to that libdir, so that a program linked with them
# starts without LD_LIBRARY_PATH (the rpath is the directory pkg-config found
# the file in: an absolute PKG_CONFIG_PATH gives an absolute rpath).
file(RELATIVE_PATH kivo_pc_to_prefix /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
set(kivo_pc ${CMAKE_CURRENT_BINARY_DIR}/kivo_sdk_c.pc)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/kivo_sdk_c.pc.in ${kivo_pc} @ONLY)
install(FILES ${kivo_pc} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

set(kivo_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/kivo_sdk_c)
install(EXPORT kivo_sdk_c_targets NAMESPACE kivo_sdk_c:: DESTINATION ${kivo_cmake_dir})
configure_package_config_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/kivo_sdk_cConfig.cmake.in
                              ${CMAKE_CURRENT_BINARY_DIR}/kivo_sdk_cConfig.cmake
                              INSTALL_DESTINATION ${kivo_cmake_dir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/kivo_sdk_cConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kivo_sdk_cConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/kivo_sdk_cConfigVersion.cmake
        DESTINATION ${kivo_cmake_dir})
