# Cross-compiles for 64-bit Windows with Debian's mingw-w64 toolchain (the posix thread model,
# which std::thread and std::mutex need). The executables link everything statically, so
# tabulon.exe runs without a DLL beside it. TABULON_WINDOWS_DEPS names the folder the libraries
# built for Windows were installed into (scripts/build-windows.sh); tests run under wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)
set(CMAKE_AR ${triple}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${triple}-gcc-ranlib-posix CACHE FILEPATH "")

set(TABULON_WINDOWS_DEPS "" CACHE PATH "Prefix of the libraries built for Windows")
set(CMAKE_FIND_ROOT_PATH /usr/${triple} ${TABULON_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
if(TABULON_WINDOWS_DEPS)
  # pkg-config looks only at the Windows libraries, never at the machine's own.
  set(ENV{PKG_CONFIG_LIBDIR} "${TABULON_WINDOWS_DEPS}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()

# GCC 12 reports a false overlap (-Wrestrict) when an optimised std::string takes a short literal
# (GCC bug 105651); the Linux build keeps the warning.
set(CMAKE_CXX_FLAGS_INIT "-Wno-restrict")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# ctest runs the tests under wine, through a script that starts a program again when wine ended
# it before it ran.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh")
