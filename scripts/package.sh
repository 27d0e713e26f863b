#!/usr/bin/env bash
# Writes the release packages into dist/, with SHA256SUMS beside them:
#   tabulon-<version>-linux-x86_64.tar.gz    the Linux binary, README.md, LICENSE
#   tabulon_<version>_amd64.deb              /usr/bin/tabulon (CPack), Depends: the C library
#   tabulon-<version>-windows-x86_64.zip     tabulon.exe, README.md, LICENSE (when it can be built)
#   tabulon-<version>.mcpb                   the MCP bundle for desktop assistants
# The version is the project's (CMakeLists.txt). The Linux binary links libstdc++, libgcc,
# pugixml and libdeflate statically (TABULON_STATIC_RUNTIME), so it needs only glibc, at the
# version README.md states; the script stops when the README states another.
#
# Usage: scripts/package.sh [--build-dir DIR]   (default build-release; an existing build
# directory, such as the test command's, is reused: only the tabulon target is built in it)
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-release
while (($# > 0)); do
  case "$1" in
    --build-dir) build=${2:?"--build-dir needs a directory"}; shift 2 ;;
    --build-dir=*) build=${1#--build-dir=}; shift ;;
    -h | --help) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "package.sh: unknown argument \"$1\"" >&2; exit 2 ;;
  esac
done
scripts/install-deps.sh --package

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=1
fi
if [[ -f "$build/CMakeCache.txt" ]]; then
  cmake -S . -B "$build" -DTABULON_STATIC_RUNTIME=ON >/dev/null
else
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTABULON_TESTS=OFF \
    -DTABULON_WERROR=ON -DTABULON_STATIC_RUNTIME=ON "${launcher[@]}" >/dev/null
fi
cmake --build "$build" --target tabulon -j"${JOBS:-$(nproc)}"
binary=$build/src/tabulon

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
if [[ "$("$binary" --version)" != "tabulon $version" ]]; then
  echo "package.sh: $binary says \"$("$binary" --version)\", the project's version is $version" >&2
  exit 1
fi
glibc=$(packaging/glibc_floor.sh "$binary")
if ! grep -q "glibc $glibc or later" README.md; then
  echo "package.sh: the binary needs glibc $glibc; README.md must say \"glibc $glibc or later\"" >&2
  exit 1
fi

dist=dist
rm -rf "$dist"
mkdir -p "$dist"
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
# Archive entries carry the last commit's time, so the same commit packs the same bytes.
epoch=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}

# The tarball: one folder holding the stripped binary and its documents.
linux=tabulon-$version-linux-x86_64
mkdir "$stage/$linux"
strip -o "$stage/$linux/tabulon" "$binary"
cp README.md LICENSE "$stage/$linux/"
tar -C "$stage" --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$epoch" -cf - "$linux" |
  gzip -9n >"$dist/$linux.tar.gz"

# The Debian package, from the install rules (packaging/cpack.cmake).
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$stage/cpack" >"$stage/cpack.log" 2>&1 ||
  { cat "$stage/cpack.log"; exit 1; }
mv "$stage/cpack/tabulon_${version}_amd64.deb" "$dist/"

# The Windows zip: tabulon.exe from the mingw-w64 cross-build.
exe=build-windows/src/tabulon.exe
windows=tabulon-$version-windows-x86_64
if [[ ! -f "$exe" && -x scripts/build-windows.sh ]] && command -v x86_64-w64-mingw32-g++-posix >/dev/null
then
  scripts/build-windows.sh
fi
if [[ -f "$exe" ]]; then
  mkdir "$stage/$windows"
  cp "$exe" README.md LICENSE "$stage/$windows/"
  find "$stage/$windows" -exec touch -d "@$epoch" {} +
  (cd "$stage/$windows" && zip -qX9 "$OLDPWD/$dist/$windows.zip" tabulon.exe README.md LICENSE)
else
  echo "windows zip: skipped (no $exe, and no mingw-w64 toolchain with scripts/build-windows.sh to build it)"
fi

# The MCP bundle: manifest, icon and the server binaries, packed and checked by the bundle
# format's own tool (bundle/package-lock.json pins it).
contents=$stage/bundle
mkdir -p "$contents/server"
cp "$stage/$linux/tabulon" "$contents/server/tabulon"
manifest_options=()
if [[ -f "$exe" ]]; then
  cp "$exe" "$contents/server/tabulon.exe"
  manifest_options+=(--windows)
fi
bundle/make_manifest.py --version "$version" "${manifest_options[@]}" "$contents/manifest.json"
bundle/draw_icon.py "$contents/icon.png"
cp README.md LICENSE "$contents/"
bundle/mcpb.sh validate "$contents/manifest.json" >"$stage/mcpb.log" || { cat "$stage/mcpb.log"; exit 1; }
bundle/mcpb.sh pack "$contents" "$PWD/$dist/tabulon-$version.mcpb" >"$stage/mcpb.log" ||
  { cat "$stage/mcpb.log"; exit 1; }

(cd "$dist" && sha256sum -- tabulon* >SHA256SUMS)
echo "packages of tabulon $version (needs glibc $glibc or later) in $dist/:"
(cd "$dist" && stat -c '  %10s  %n' -- *)
