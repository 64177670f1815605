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
  set(sources)
  foreach(name IN LISTS ARGN)
    list(APPEND sources ${CMAKE_CURRENT_SOURCE_DIR}/${name}${suffix})
  endforeach()
  target_sources(${target} PRIVATE ${sources})
endfunction()

# ozk_posix_sources(<target> <names...>)
# Adds <name>_posix.cpp as a private source on POSIX systems and nothing on Windows: for a
# unit that only the POSIX half of another uses.
function(ozk_posix_sources target)
  if(WIN32)
    return()
  endif()
  set(sources)
  foreach(name IN LISTS ARGN)
    list(APPEND sources ${CMAKE_CURRENT_SOURCE_DIR}/${name}_posix.cpp)
  endforeach()
  target_sources(${target} PRIVATE ${sources})
endfunction()
