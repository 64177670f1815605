# The installed CMake package: find_package(ozk_sync CONFIG REQUIRED) gives ozk::common.

include(CMakePackageConfigHelpers)

set(OZK_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ozk_sync)

set_target_properties(ozk_common PROPERTIES EXPORT_NAME common)
install(TARGETS ozk_common EXPORT ozk_syncTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The public headers and those they include, below ozk/ so that "common/..." names no other
# package's files; the package's include directory is include/ozk (src/common/CMakeLists.txt).
install(FILES
  ${PROJECT_SOURCE_DIR}/src/common/error.hpp
  ${PROJECT_SOURCE_DIR}/src/common/git.hpp
  ${PROJECT_SOURCE_DIR}/src/common/pull_limits.hpp
  ${PROJECT_SOURCE_DIR}/src/common/pull_report.hpp
  ${PROJECT_SOURCE_DIR}/src/common/retry_backoff.hpp
  ${PROJECT_SOURCE_DIR}/src/common/run_schedule.hpp
  ${PROJECT_SOURCE_DIR}/src/common/remote_failure.hpp
  ${PROJECT_SOURCE_DIR}/src/common/settings.hpp
  ${PROJECT_SOURCE_DIR}/src/common/sync.hpp
  ${PROJECT_SOURCE_DIR}/src/common/sync_branch.hpp
  ${PROJECT_SOURCE_DIR}/src/common/text.hpp
  ${PROJECT_SOURCE_DIR}/src/common/timestamp.hpp
  ${PROJECT_SOURCE_DIR}/src/common/working_copy.hpp
  ${PROJECT_SOURCE_DIR}/src/common/working_copy_record.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ozk/common)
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
