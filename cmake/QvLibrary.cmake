# The driver libraries as other programs find them once installed.
#
# qv_public_library(TARGET name PKG pkg-config-name DESCRIPTION text HEADERS files...)
#   Gives the shared library its soname (lib<name>.so.1, the file
#   lib<name>.so.1.0.0, and lib<name>.so beside them for the linker and for
#   the installation helper, which looks for that name), installs it with its
#   headers into <prefix>/lib and <prefix>/include, adds it to the CMake
#   package QvSuite as Qv::<name>, and installs <prefix>/lib/pkgconfig/<pkg>.pc.
#   The headers are also copied into <build>/include, for programs built
#   against the build tree.
#
# The package itself (QvSuiteConfig.cmake and its version file) is installed
# once, by qv_install_package() at the end of the top CMakeLists.txt.

set(QV_LIBRARY_VERSION 1.0.0)
set(QV_LIBRARY_SOVERSION 1)

function(qv_public_library)
  cmake_parse_arguments(A "" "TARGET;PKG;DESCRIPTION" "HEADERS" ${ARGN})
  set_target_properties(${A_TARGET} PROPERTIES
    VERSION ${QV_LIBRARY_VERSION}
    SOVERSION ${QV_LIBRARY_SOVERSION})
  target_include_directories(${A_TARGET} INTERFACE $<INSTALL_INTERFACE:include>)
  set(copies)
  foreach(h IN LISTS A_HEADERS)
    list(APPEND copies ${PROJECT_SOURCE_DIR}/include/${h})
  endforeach()
  add_custom_command(TARGET ${A_TARGET} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/include
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${copies} ${CMAKE_BINARY_DIR}/include/
    VERBATIM)
  install(TARGETS ${A_TARGET} EXPORT QvSuiteTargets
    LIBRARY DESTINATION lib)
  install(FILES ${copies} DESTINATION include)

  set(QV_PC_NAME ${A_PKG})
  set(QV_PC_DESCRIPTION "${A_DESCRIPTION}")
  set(QV_PC_LIBRARY ${A_TARGET})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/qv-library.pc.in
                 ${CMAKE_BINARY_DIR}/pkgconfig/${A_PKG}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/pkgconfig/${A_PKG}.pc DESTINATION lib/pkgconfig)
endfunction()

# The CMake package: find_package(QvSuite) gives Qv::trv, Qv::grt and
# Qv::qvinst. Relocatable: the files find the prefix from where they lie.
function(qv_install_package)
  include(CMakePackageConfigHelpers)
  set(dest lib/cmake/QvSuite)
  install(EXPORT QvSuiteTargets NAMESPACE Qv:: DESTINATION ${dest} FILE QvSuiteTargets.cmake)
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/QvSuiteConfig.cmake.in
    ${CMAKE_BINARY_DIR}/cmake/QvSuiteConfig.cmake INSTALL_DESTINATION ${dest})
  write_basic_package_version_file(${CMAKE_BINARY_DIR}/cmake/QvSuiteConfigVersion.cmake
    VERSION ${QV_LIBRARY_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${CMAKE_BINARY_DIR}/cmake/QvSuiteConfig.cmake
                ${CMAKE_BINARY_DIR}/cmake/QvSuiteConfigVersion.cmake DESTINATION ${dest})
endfunction()
