# Cross-compiles with zig's C and C++ toolchain (scripts/build-zig.sh): for macOS (its system
# headers and libSystem link stubs come with zig) and for Linux against an older glibc's symbol
# versions. zig links its own libc++ (LLVM's) statically into every program, so the result needs
# only the C library of its target, and zig signs an arm64 Mach-O ad hoc, as Apple silicon
# requires.
#
#   TABULON_ZIG_TARGET  zig's target triple: aarch64-macos.11.0, x86_64-linux-gnu.2.28, ...
#   TABULON_ZIG_BIN     the folder of the cc, c++, ar and ranlib wrappers that run zig
#   TABULON_ZIG_DEPS    the prefix the libraries built for the target were installed into
set(TABULON_ZIG_TARGET "" CACHE STRING "zig target triple")
set(TABULON_ZIG_BIN "" CACHE PATH "Folder of the wrappers that run zig")
set(TABULON_ZIG_DEPS "" CACHE PATH "Prefix of the libraries built for the target")
# try_compile projects see the same values.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TABULON_ZIG_TARGET TABULON_ZIG_BIN TABULON_ZIG_DEPS)

if(TABULON_ZIG_TARGET MATCHES "^([a-z0-9_]+)-macos")
  set(CMAKE_SYSTEM_NAME Darwin)
elseif(TABULON_ZIG_TARGET MATCHES "^([a-z0-9_]+)-linux")
  set(CMAKE_SYSTEM_NAME Linux)
else()
  message(FATAL_ERROR "cmake/zig.cmake: unsupported TABULON_ZIG_TARGET \"${TABULON_ZIG_TARGET}\"")
endif()
set(CMAKE_SYSTEM_PROCESSOR ${CMAKE_MATCH_1})

set(CMAKE_C_COMPILER ${TABULON_ZIG_BIN}/cc)
set(CMAKE_CXX_COMPILER ${TABULON_ZIG_BIN}/c++)
set(CMAKE_AR ${TABULON_ZIG_BIN}/ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${TABULON_ZIG_BIN}/ranlib CACHE FILEPATH "")
# The target is a flag on every command line (not inside the wrappers), so ccache keeps the
# objects of different targets apart.
set(CMAKE_C_FLAGS_INIT "-target ${TABULON_ZIG_TARGET}")
set(CMAKE_CXX_FLAGS_INIT "-target ${TABULON_ZIG_TARGET}")

# CMake's compiler and symbol checks compile without linking: zig builds its libc++ for each
# optimisation mode it links, and only the release one is wanted.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(CMAKE_FIND_ROOT_PATH ${TABULON_ZIG_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
if(TABULON_ZIG_DEPS)
  # pkg-config looks only at the target's libraries, never at the machine's own.
  set(ENV{PKG_CONFIG_LIBDIR} "${TABULON_ZIG_DEPS}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()

if(CMAKE_SYSTEM_NAME STREQUAL "Darwin")
  # macOS has iconv in /usr/lib/libiconv.2.dylib, for which zig carries the header but no link
  # stub; the stub (cmake/zig/libiconv.tbd) names the three functions tabulon calls.
  set(Iconv_IS_BUILT_IN FALSE CACHE BOOL "")
  set(Iconv_INCLUDE_DIR ${TABULON_ZIG_DEPS}/include CACHE PATH "")
  set(Iconv_LIBRARY ${CMAKE_CURRENT_LIST_DIR}/zig/libiconv.tbd CACHE FILEPATH "")
  # No install_name_tool runs on a Mach-O that zig has signed.
  set(CMAKE_INSTALL_NAME_TOOL "" CACHE FILEPATH "")
endif()
