# Cross-compiles for 64-bit Windows with Debian's mingw-w64 GCC (posix thread model, so that
# std::thread and std::mutex work) and runs the resulting programs under Wine.
#
#   cmake -B build/windows -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64-x86_64.cmake

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(OZK_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${OZK_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${OZK_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${OZK_MINGW_TRIPLET}-windres)

# Libraries, headers and CMake packages come from the mingw sysroot only; build tools from
# the host.
set(CMAKE_FIND_ROOT_PATH /usr/${OZK_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Without static linking the programs need libstdc++-6.dll and friends next to them; when
# one is missing, Wine ends the program with exit code 53 and no message.
#
# In C++23 mode the header <typeinfo> defines type_info::operator== inline while the static
# libstdc++ also carries an out-of-line copy in tinfo.o; PE/COFF linking then reports a
# multiple definition (GCC bug 110572, mingw-w64 GCC 12 and 13). Both copies are the same
# function, so the linker may keep either.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--allow-multiple-definition")

# ctest (and test discovery) run the programs through Wine. The wrapper keeps one Wine
# prefix per build tree and creates it on first use.
set(CMAKE_CROSSCOMPILING_EMULATOR
    "${CMAKE_CURRENT_LIST_DIR}/../wine-run.sh;${CMAKE_BINARY_DIR}/wineprefix")
