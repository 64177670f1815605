# Dependencies of a cross build. The toolchain's find root path hides the build machine's
# packages, so what the target cannot get from its own sysroot is taken from the host:
# nlohmann-json (header-only) from the host's headers. GoogleTest is built from source
# in tests/CMakeLists.txt.

find_package(nlohmann_json 3.10 QUIET)
if(NOT nlohmann_json_FOUND)
  set(OZK_HOST_INCLUDE_DIR /usr/include CACHE PATH
      "Host header folder that holds nlohmann/json.hpp (header-only, usable by any target)")
  find_path(OZK_NLOHMANN_JSON_DIR nlohmann/json.hpp
            PATHS ${OZK_HOST_INCLUDE_DIR} NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(NOT OZK_NLOHMANN_JSON_DIR)
    message(FATAL_ERROR "nlohmann/json.hpp not found below OZK_HOST_INCLUDE_DIR "
                        "(${OZK_HOST_INCLUDE_DIR}); install nlohmann-json3-dev")
  endif()
  # Only the nlohmann folder is exposed: the host's include folder itself would put its C
  # library headers in front of the target's.
  set(_ozk_json_include ${CMAKE_BINARY_DIR}/host-include)
  file(MAKE_DIRECTORY ${_ozk_json_include})
  file(CREATE_LINK ${OZK_NLOHMANN_JSON_DIR}/nlohmann ${_ozk_json_include}/nlohmann SYMBOLIC)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${_ozk_json_include})
endif()
