# _ozk_suffixed_sources(<target> <suffix> <names...>)
# Adds <name><suffix> for each name as a private source of <target>, relative to the
# CMakeLists.txt that called the public function: a function sees its caller's
# CMAKE_CURRENT_SOURCE_DIR.
function(_ozk_suffixed_sources target suffix)
  set(sources)
  foreach(name IN LISTS ARGN)
    list(APPEND sources ${CMAKE_CURRENT_SOURCE_DIR}/${name}${suffix})
  endforeach()
  target_sources(${target} PRIVATE ${sources})
endfunction()

# ozk_platform_sources(<target> <names...>)
# Adds the platform half of each named unit as a private source: <name>_windows.cpp when
# building for Windows, <name>_posix.cpp otherwise. A name may carry a directory relative to
# the calling CMakeLists.txt. The one place where a platform picks its files.
function(ozk_platform_sources target)
  if(WIN32)
    set(suffix _windows.cpp)
  else()
    set(suffix _posix.cpp)
  endif()
  _ozk_suffixed_sources(${target} ${suffix} ${ARGN})
endfunction()

# ozk_posix_sources(<target> <names...>)
# Adds <name>_posix.cpp as a private source on POSIX systems and nothing on Windows: for a
# unit that only the POSIX half of another uses.
function(ozk_posix_sources target)
  if(WIN32)
    return()
  endif()
  _ozk_suffixed_sources(${target} _posix.cpp ${ARGN})
endfunction()

# ozk_linux_sources(<target> <names...>)
# For a POSIX-only unit with a Linux half: adds <name>_linux.cpp on Linux, <name>_other.cpp
# on other POSIX systems and nothing on Windows.
function(ozk_linux_sources target)
  if(WIN32)
    return()
  endif()
  if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    set(suffix _linux.cpp)
  else()
    set(suffix _other.cpp)
  endif()
  _ozk_suffixed_sources(${target} ${suffix} ${ARGN})
endfunction()
