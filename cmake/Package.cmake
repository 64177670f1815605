# The installed CMake package: find_package(ozk_sync CONFIG REQUIRED) gives ozk::common.

include(CMakePackageConfigHelpers)

set(OZK_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ozk_sync)

set_target_properties(ozk_common PROPERTIES EXPORT_NAME common)
install(TARGETS ozk_common EXPORT ozk_syncTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The public headers only; detail/ holds the library's internal platform interfaces.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/src/common/
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/common
  FILES_MATCHING PATTERN "*.hpp"
  PATTERN "detail" EXCLUDE)
install(EXPORT ozk_syncTargets
  NAMESPACE ozk::
  DESTINATION ${OZK_PACKAGE_DIR})

configure_package_config_file(cmake/ozk_syncConfig.cmake.in
  ${PROJECT_BINARY_DIR}/ozk_syncConfig.cmake
  INSTALL_DESTINATION ${OZK_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/ozk_syncConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/ozk_syncConfig.cmake
  ${PROJECT_BINARY_DIR}/ozk_syncConfigVersion.cmake
  DESTINATION ${OZK_PACKAGE_DIR})
