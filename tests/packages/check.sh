#!/usr/bin/env bash
# Checks the packages scripts/package.sh wrote, installing nothing: each is unpacked into a
# temporary folder and its server started from there (the arm64 ones under qemu-user, the macOS
# one only checked as a file by tests/macos/macho_check.py: no Mac here).
#   .deb      for amd64 and arm64: lintian without errors, control data and contents (dpkg-deb
#             -e / -x), Depends the C library alone at the version the binary needs, then the
#             unpacked /usr/bin/tabulon --version
#   tarballs  each its three files; Linux: the glibc figure its README states, the C library's
#             libraries alone, then initialize (x86-64) or --version (arm64); macOS: the checks
#             of the macos test stage
#   zip       its three files, then tabulon.exe answers initialize under wine (skipped without
#             wine, or without a zip)
#   bundle    unpacked and its manifest validated by the bundle tool, its platforms matching the
#             binaries inside; then each platform's server is started as a host starts it from
#             the manifest and answers initialize, tools/list and list_sheets (win32 under wine)
# The last line counts the checks: "package checks: N passed, M skipped".
# Usage: tests/packages/check.sh DIST VERSION
set -euo pipefail
dist=$(realpath "${1:?usage: check.sh DIST VERSION}")
version=${2:?usage: check.sh DIST VERSION}
cd "$(dirname "$0")/../.."
here=tests/packages
work=$(mktemp -d)
wine_prefix=""
finish() {
  # The wine server of the throwaway prefix ends before the prefix is removed.
  if [[ -n "$wine_prefix" ]]; then WINEPREFIX=$wine_prefix wineserver -k 2>/dev/null || true; fi
  rm -rf "$work"
}
trap finish EXIT
passed=0
skipped=0

fail() {
  echo "package check failed: $*" >&2
  exit 1
}

# Wine runs tabulon.exe in a throwaway prefix, made once per run without a display.
start_wine() {
  [[ -n "$wine_prefix" ]] && return
  wine_prefix=$work/wine
  export WINEPREFIX=$wine_prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  wineboot -i >/dev/null 2>&1 || fail "wineboot could not make a wine prefix"
}

expect_files() {  # listing-command-output expected...
  local listed=$1
  shift
  local expected
  expected=$(printf '%s\n' "$@" | sort)
  [[ "$(sort <<<"$listed")" == "$expected" ]] ||
    fail "expected the files:"$'\n'"$expected"$'\n'"found:"$'\n'"$listed"
}

(cd "$dist" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not match dist/"
echo "SHA256SUMS: $(wc -l <"$dist/SHA256SUMS") packages match"

arm64_run=(qemu-aarch64 -L /usr/aarch64-linux-gnu)
# The libraries of glibc itself; a binary for glibc before 2.34 still names libpthread and libdl.
only_glibc() {  # binary
  local lib needed
  needed=$(readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' | sort | paste -sd ' ')
  for lib in $needed; do
    case "$lib" in
      ld-linux-x86-64.so.2 | ld-linux-aarch64.so.1 | libc.so.6 | libm.so.6 | libpthread.so.0 | \
        libdl.so.2 | librt.so.1) ;;
      *) fail "$1 loads more than the C library: $needed" ;;
    esac
  done
  echo "$needed"
}

# The Debian packages.
for arch in amd64 arm64; do
  deb=$dist/tabulon_${version}_$arch.deb
  rm -rf "$work/deb"
  mkdir -p "$work/deb"
  if command -v lintian >/dev/null; then
    lintian_log=$(lintian --fail-on error "$deb" 2>&1) ||
      fail "lintian found errors in $deb:"$'\n'"$lintian_log"
    grep -v 'running with root privileges' <<<"$lintian_log" || true
  else
    echo ".deb ($arch): skipped lintian (not installed)"
    skipped=$((skipped + 1))
  fi
  dpkg-deb -e "$deb" "$work/deb/DEBIAN"
  dpkg-deb -x "$deb" "$work/deb/root"
  field() { sed -n "s/^$1: //p" "$work/deb/DEBIAN/control"; }
  [[ "$(field Package)" == tabulon && "$(field Version)" == "$version" &&
    "$(field Architecture)" == "$arch" && "$(field Section)" == utils ]] ||
    fail "control data:"$'\n'"$(cat "$work/deb/DEBIAN/control")"
  [[ "$(field Maintainer)" == *@* && -n "$(field Description)" ]] || fail "no maintainer or description"
  expect_files "$(cd "$work/deb/root" && find . -type f)" ./usr/bin/tabulon \
    ./usr/share/man/man1/tabulon.1.gz ./usr/share/doc/tabulon/copyright \
    ./usr/share/doc/tabulon/README.md ./usr/share/doc/tabulon/changelog.gz \
    ./usr/share/doc/tabulon/CHANGELOG.md.gz
  glibc=$(packaging/glibc_floor.sh "$work/deb/root/usr/bin/tabulon")
  [[ "$(field Depends)" == "libc6 (>= $glibc)" ]] ||
    fail "Depends is \"$(field Depends)\"; the binary needs glibc $glibc and nothing else"
  only_glibc "$work/deb/root/usr/bin/tabulon" >/dev/null
  run=()
  [[ "$arch" == arm64 ]] && run=("${arm64_run[@]}")
  answer=$("${run[@]}" "$work/deb/root/usr/bin/tabulon" --version)
  [[ "$answer" == "tabulon $version" ]] || fail "the $arch .deb's tabulon --version says \"$answer\""
  echo ".deb ($arch): Depends: $(field Depends); /usr/bin/tabulon --version: $answer"
  passed=$((passed + 1))
done

# The Linux tarballs.
for arch in x86_64 arm64; do
  linux=tabulon-$version-linux-$arch
  expect_files "$(tar -tzf "$dist/$linux.tar.gz" | grep -v '/$')" \
    "$linux/tabulon" "$linux/README.md" "$linux/LICENSE"
  tar -C "$work" -xzf "$dist/$linux.tar.gz"
  glibc=$(packaging/glibc_floor.sh "$work/$linux/tabulon")
  grep -q "glibc $glibc or later" "$work/$linux/README.md" ||
    fail "the $arch tarball's binary needs glibc $glibc, which its README does not state"
  needed=$(only_glibc "$work/$linux/tabulon")
  echo "tarball ($arch): needs glibc $glibc ($needed)"
  if [[ "$arch" == x86_64 ]]; then
    node "$here/host_start.mjs" --version "$version" --command "$work/$linux/tabulon"
  else
    answer=$("${arm64_run[@]}" "$work/$linux/tabulon" --version)
    [[ "$answer" == "tabulon $version" ]] || fail "the arm64 tarball's --version says \"$answer\""
  fi
  passed=$((passed + 1))
done

# The macOS tarball: checked as a file, as the macos test stage checks the build.
macos=tabulon-$version-macos-universal
expect_files "$(tar -tzf "$dist/$macos.tar.gz" | grep -v '/$')" \
  "$macos/tabulon" "$macos/README.md" "$macos/LICENSE"
tar -C "$work" -xzf "$dist/$macos.tar.gz"
min_os=$(sed -n -E 's/.*The macOS binary runs on macOS ([0-9.]+) or later.*/\1/p' \
  "$work/$macos/README.md" | head -n 1)
/usr/bin/python3 tests/macos/macho_check.py "$work/$macos/tabulon" --min-os "${min_os:-none}" \
  --allow-dylib /usr/lib/libiconv.2.dylib | sed 's/^/tarball (macos): /'
passed=$((passed + 1))

# The Windows zip.
windows=tabulon-$version-windows-x86_64
if [[ -f "$dist/$windows.zip" ]]; then
  expect_files "$(unzip -Z1 "$dist/$windows.zip")" tabulon.exe README.md LICENSE
  unzip -q "$dist/$windows.zip" -d "$work/$windows"
  if command -v wine >/dev/null; then
    echo "zip: tabulon.exe under wine"
    start_wine
    node "$here/host_start.mjs" --version "$version" --command "$work/$windows/tabulon.exe" --wine
    passed=$((passed + 1))
  else
    echo "zip: skipped starting tabulon.exe (wine is not installed)"
    skipped=$((skipped + 1))
  fi
else
  echo "zip: skipped (dist/ holds no Windows zip)"
  skipped=$((skipped + 1))
fi

# The MCP bundle.
contents=$work/bundle
bundle/mcpb.sh unpack "$dist/tabulon-$version.mcpb" "$contents" >"$work/mcpb.log" ||
  fail "mcpb unpack: $(cat "$work/mcpb.log")"
bundle/mcpb.sh validate "$contents/manifest.json" >"$work/mcpb.log" ||
  fail "mcpb validate: $(cat "$work/mcpb.log")"
platforms=$(node -e '
  const m = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
  if (m.version !== process.argv[2]) throw new Error(`manifest version ${m.version}`);
  console.log(m.compatibility.platforms.join(" "));' "$contents/manifest.json" "$version")
inside=linux
[[ -f "$contents/server/tabulon-macos" ]] && inside="$inside darwin"
[[ -f "$contents/server/tabulon.exe" ]] && inside="$inside win32"
[[ "$platforms" == "$inside" ]] ||
  fail "the manifest lists the platforms \"$platforms\"; the bundle holds binaries for \"$inside\""
echo "bundle: manifest valid, platforms: $platforms"
python3 tests/mcp_client/make_workbook.py "$work/book.xlsx"
answer=$("${arm64_run[@]}" "$contents/server/tabulon-linux-arm64" --version)
[[ "$answer" == "tabulon $version" ]] || fail "the bundle's arm64 binary says \"$answer\""
for platform in $platforms; do
  if [[ "$platform" == darwin ]]; then
    /usr/bin/python3 tests/macos/macho_check.py "$contents/server/tabulon-macos" \
      --min-os "${min_os:-none}" --allow-dylib /usr/lib/libiconv.2.dylib | sed 's/^/bundle (darwin): /'
    passed=$((passed + 1))
    continue
  fi
  if [[ "$platform" == win32 ]] && ! command -v wine >/dev/null; then
    echo "bundle: skipped starting the win32 server (wine is not installed)"
    skipped=$((skipped + 1))
    continue
  fi
  echo "bundle ($platform):"
  if [[ "$platform" == win32 ]]; then start_wine; fi
  node "$here/host_start.mjs" --version "$version" --bundle "$contents" --platform "$platform" \
    --workbook "$work/book.xlsx"
  passed=$((passed + 1))
done

echo "package checks: $passed passed, $skipped skipped"
