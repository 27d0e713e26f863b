#!/usr/bin/env bash
# Cross-builds tabulon for 64-bit Windows with Debian's mingw-w64 toolchain: writes
# build-windows/src/tabulon.exe, statically linked (no DLL beside it).
#
# Usage: scripts/build-windows.sh [--tests] [extra cmake args]
#   --tests  also builds the unit tests (run under wine by ctest in build-windows/)
#
# pugixml and libdeflate have no Windows packages in Debian, so they are built from Debian's own
# source packages (scripts/lib/debian-sources.sh), the versions the machine's -dev packages were
# built from where the archive still has them. The libraries are built once and kept in
# build-windows/deps/prefix; a rerun only rebuilds tabulon. GoogleTest comes from Debian's
# googletest package (/usr/src/googletest); nlohmann-json is header-only and taken as installed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

with_tests=OFF
if [[ "${1:-}" == "--tests" ]]; then
  with_tests=ON
  shift
fi

scripts/install-deps.sh --windows

out=$root/build-windows
deps=$out/deps
prefix=$deps/prefix
toolchain=$root/cmake/mingw-w64-x86_64.cmake
mkdir -p "$deps" "$prefix"
jobs=${TABULON_JOBS:-$(nproc)}
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
fi

# shellcheck source=scripts/lib/debian-sources.sh
source scripts/lib/debian-sources.sh

build_library() {  # name, source folder, cmake args...
  local name=$1 src=$2
  shift 2
  cmake -S "$src" -B "$deps/build/$name" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
    "${launcher[@]}" "$@" >/dev/null
  cmake --build "$deps/build/$name" -j"$jobs" >/dev/null
  cmake --install "$deps/build/$name" >/dev/null
  touch "$prefix/.$name-built"
}

if [[ ! -f "$prefix/.pugixml-built" ]]; then
  echo "building pugixml for Windows"
  build_library pugixml "$(fetch_source pugixml "$(source_version libpugixml-dev)")"
fi
if [[ ! -f "$prefix/.libdeflate-built" ]]; then
  echo "building libdeflate for Windows"
  # This version builds with its own Makefile, which names the static library for Windows
  # libdeflatestatic.lib; it is installed under the usual name with a pkg-config file.
  src=$(fetch_source libdeflate "$(source_version libdeflate-dev)")
  make -C "$src" -s -j"$jobs" CC=x86_64-w64-mingw32-gcc-posix AR=x86_64-w64-mingw32-gcc-ar-posix \
    CFLAGS=-O2 libdeflatestatic.lib >/dev/null
  mkdir -p "$prefix/lib/pkgconfig" "$prefix/include"
  cp "$src/libdeflatestatic.lib" "$prefix/lib/libdeflate.a"
  cp "$src/libdeflate.h" "$prefix/include/"
  version=$(sed -n -E 's/^#define LIBDEFLATE_VERSION_STRING[[:space:]]+"(.*)"/\1/p' "$src/libdeflate.h")
  sed -e "s|@PREFIX@|$prefix|" -e "s|@INCDIR@|$prefix/include|" -e "s|@LIBDIR@|$prefix/lib|" \
    -e "s|@VERSION@|$version|" "$src/libdeflate.pc.in" >"$prefix/lib/pkgconfig/libdeflate.pc"
  touch "$prefix/.libdeflate-built"
fi
if [[ "$with_tests" == ON && ! -f "$prefix/.googletest-built" ]]; then
  echo "building GoogleTest for Windows"
  build_library googletest /usr/src/googletest -DINSTALL_GTEST=ON -DBUILD_GMOCK=ON
fi
if [[ ! -f "$prefix/.nlohmann_json-copied" ]]; then
  # Header-only: the machine's headers and CMake package, beside the Windows libraries so that
  # the cross-build never searches the machine's own /usr/include.
  mkdir -p "$prefix/include" "$prefix/share/cmake"
  cp -r /usr/include/nlohmann "$prefix/include/"
  cp -r /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"
  touch "$prefix/.nlohmann_json-copied"
fi

# --- tabulon ---------------------------------------------------------------------------------
cmake -S . -B "$out" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DTABULON_WINDOWS_DEPS="$prefix" \
  -DCMAKE_BUILD_TYPE=Release -DTABULON_TESTS="$with_tests" "${launcher[@]}" "$@" >/dev/null
targets=(tabulon)
if [[ "$with_tests" == ON ]]; then targets+=(windows_unit_tests); fi
cmake --build "$out" -j"$jobs" --target "${targets[@]}"
echo "$out/src/tabulon.exe"
