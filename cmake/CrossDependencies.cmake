# Dependencies of a cross build. The toolchain's find root path hides the build machine's
# packages, so what the target cannot get from its own sysroot is taken from the host:
# the header-only nlohmann-json and CLI11 from the host's headers. GoogleTest is built from
# source in tests/CMakeLists.txt.

set(OZK_HOST_INCLUDE_DIR /usr/include CACHE PATH
    "Host header folder that holds nlohmann/json.hpp and CLI/CLI.hpp (header-only, usable by any target)")

# Defines the INTERFACE target `target` for the host's header-only library whose headers
# lie in the folder `folder` below OZK_HOST_INCLUDE_DIR, found by its header `header`.
function(ozk_host_header_library target folder header package)
  find_path(OZK_${folder}_DIR ${folder}/${header}
            PATHS ${OZK_HOST_INCLUDE_DIR} NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(NOT OZK_${folder}_DIR)
    message(FATAL_ERROR "${folder}/${header} not found below OZK_HOST_INCLUDE_DIR "
                        "(${OZK_HOST_INCLUDE_DIR}); install ${package}")
  endif()
  # Only the library's folder is exposed: the host's include folder itself would put its C
  # library headers in front of the target's.
  set(include_dir ${CMAKE_BINARY_DIR}/host-include)
  file(MAKE_DIRECTORY ${include_dir})
  file(CREATE_LINK ${OZK_${folder}_DIR}/${folder} ${include_dir}/${folder} SYMBOLIC)
  add_library(${target} INTERFACE IMPORTED)
  target_include_directories(${target} SYSTEM INTERFACE ${include_dir})
endfunction()

find_package(nlohmann_json 3.10 QUIET)
if(NOT nlohmann_json_FOUND)
  ozk_host_header_library(nlohmann_json::nlohmann_json nlohmann json.hpp nlohmann-json3-dev)
endif()

find_package(CLI11 2.1 CONFIG QUIET)
if(NOT CLI11_FOUND)
  ozk_host_header_library(CLI11::CLI11 CLI CLI.hpp libcli11-dev)
endif()
