# Build options shared by every target of the project. They are attached through
# the INTERFACE target ozk_project_options, linked PRIVATE (build interface only),
# so none of them leaks into the installed package.

option(OZK_WERROR "Treat compiler warnings as errors" OFF)
set(OZK_SANITIZE "" CACHE STRING "Sanitizers to enable, e.g. address,undefined or thread")

add_library(ozk_project_options INTERFACE)

if(MSVC)
  target_compile_options(ozk_project_options INTERFACE /W4 /permissive- /utf-8)
  if(OZK_WERROR)
    target_compile_options(ozk_project_options INTERFACE /WX)
  endif()
else()
  target_compile_options(ozk_project_options INTERFACE
    -Wall -Wextra -Wpedantic
    -Wshadow -Wconversion -Wsign-conversion -Wold-style-cast
    -Wnon-virtual-dtor -Woverloaded-virtual -Wcast-qual
    -Wformat=2 -Wimplicit-fallthrough -Wnull-dereference -Wundef)
  if(OZK_WERROR)
    target_compile_options(ozk_project_options INTERFACE -Werror)
  endif()
  # GCC 12 reports -Wrestrict inside std::string's own concatenation once it optimises
  # (GCC bug 105329), which breaks -Werror builds of plain code such as "a" + text.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(ozk_project_options INTERFACE -Wno-restrict)
  endif()
endif()

if(OZK_SANITIZE)
  target_compile_options(ozk_project_options INTERFACE
    -fsanitize=${OZK_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(ozk_project_options INTERFACE -fsanitize=${OZK_SANITIZE})
  # GCC's warnings that depend on the optimiser's flow analysis misfire on sanitizer-
  # instrumented code, inside libstdc++ too (std::regex, std::istreambuf_iterator); GCC's
  # manual advises against -Werror with sanitizers for this reason. The builds without
  # sanitizers keep them.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(ozk_project_options INTERFACE
      -Wno-maybe-uninitialized -Wno-null-dereference -Wno-restrict)
  endif()
endif()

# libFuzzer's coverage instrumentation for every target; the fuzz targets themselves also
# link libFuzzer's main (fuzz/CMakeLists.txt).
if(OZK_BUILD_FUZZERS)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "OZK_BUILD_FUZZERS needs clang (the fuzz preset uses clang++-19)")
  endif()
  target_compile_options(ozk_project_options INTERFACE -fsanitize=fuzzer-no-link)
  target_link_options(ozk_project_options INTERFACE -fsanitize=fuzzer-no-link)
endif()
