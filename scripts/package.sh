#!/usr/bin/env bash
# Writes the release packages into dist/, with SHA256SUMS beside them:
#   tabulon-<version>-linux-x86_64.tar.gz    the Linux x86-64 binary, README.md, LICENSE
#   tabulon-<version>-linux-arm64.tar.gz     the Linux arm64 binary, README.md, LICENSE
#   tabulon-<version>-macos-universal.tar.gz the macOS binary (arm64 + x86_64), README.md, LICENSE
#   tabulon_<version>_amd64.deb              /usr/bin/tabulon and its man page, Depends: libc6
#   tabulon_<version>_arm64.deb              the same for arm64 (packaging/make_deb.sh)
#   tabulon-<version>-windows-x86_64.zip     tabulon.exe, README.md, LICENSE (when it can be built)
#   tabulon-<version>.mcpb                   the MCP bundle for desktop assistants
# The version is the project's (CMakeLists.txt). The Linux and macOS binaries are zig's
# cross-builds (scripts/build-zig.sh, scripts/build-macos.sh): the C++ runtime, pugixml and
# libdeflate linked in, so a Linux binary needs only glibc, at the version README.md states (the
# script stops when the README states another), and the macOS one only the system's libraries.
# They are linked stripped and packed as linked: a signed Mach-O must not change.
#
# Usage: scripts/package.sh [--build-dir DIR]   (DIR is accepted from earlier callers and unused:
# no native build goes into the packages)
set -euo pipefail
cd "$(dirname "$0")/.."
while (($# > 0)); do
  case "$1" in
    --build-dir) : "${2:?"--build-dir needs a directory"}"; shift 2 ;;
    --build-dir=*) shift ;;
    -h | --help) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "package.sh: unknown argument \"$1\"" >&2; exit 2 ;;
  esac
done
scripts/install-deps.sh --package --cross

version=$(sed -n -E 's/^project\(tabulon VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)
export TABULON_JOBS=${JOBS:-$(nproc)}
linux_x86_64=$(scripts/build-zig.sh x86_64-linux-gnu.2.28 | tail -n 1)
linux_arm64=$(scripts/build-zig.sh aarch64-linux-gnu.2.28 | tail -n 1)
macos=$(scripts/build-macos.sh | tail -n 1)

if [[ "$("$linux_x86_64" --version)" != "tabulon $version" ]]; then
  echo "package.sh: $linux_x86_64 says \"$("$linux_x86_64" --version)\", the project's version is $version" >&2
  exit 1
fi
glibc=$(packaging/glibc_floor.sh "$linux_x86_64")
glibc_arm64=$(packaging/glibc_floor.sh "$linux_arm64")
for floor in "$glibc" "$glibc_arm64"; do
  if ! grep -q "glibc $floor or later" README.md; then
    echo "package.sh: a binary needs glibc $floor; README.md must say \"glibc $floor or later\"" >&2
    exit 1
  fi
done

dist=dist
rm -rf "$dist"
mkdir -p "$dist"
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
# Archive entries carry the last commit's time, so the same commit packs the same bytes.
epoch=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}

# The tarballs: each one folder holding the binary and its documents.
tarball() {  # name, binary
  mkdir "$stage/$1"
  cp "$2" "$stage/$1/tabulon"
  cp README.md LICENSE "$stage/$1/"
  tar -C "$stage" --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$epoch" -cf - "$1" |
    gzip -9n >"$dist/$1.tar.gz"
}
linux=tabulon-$version-linux-x86_64
tarball "$linux" "$linux_x86_64"
tarball "tabulon-$version-linux-arm64" "$linux_arm64"
tarball "tabulon-$version-macos-universal" "$macos"

# The Debian packages.
SOURCE_DATE_EPOCH=$epoch packaging/make_deb.sh "$linux_x86_64" amd64 "$version" "$dist" >/dev/null
SOURCE_DATE_EPOCH=$epoch packaging/make_deb.sh "$linux_arm64" arm64 "$version" "$dist" >/dev/null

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
# format's own tool (bundle/package-lock.json pins it). The manifest's platforms name no
# processor, so on Linux a POSIX sh launcher (bundle/tabulon-linux.sh) starts the binary for
# the machine's, x86-64 or arm64; macOS starts the universal binary itself.
contents=$stage/bundle
mkdir -p "$contents/server"
cp bundle/tabulon-linux.sh "$contents/server/tabulon"
cp "$linux_x86_64" "$contents/server/tabulon-linux-x86_64"
cp "$linux_arm64" "$contents/server/tabulon-linux-arm64"
cp "$macos" "$contents/server/tabulon-macos"
manifest_options=(--macos)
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
