#!/usr/bin/env bash
# Installs the tabulon binary the release packages ship, building it first when needed.
# Usage: scripts/install.sh [--prefix DIR]   (default /usr/local: DIR/bin/tabulon, and the man
# page in DIR/share/man/man1)
#
# On x86-64 that is zig's cross-build (scripts/build-zig.sh for glibc 2.28): stripped,
# with the C++ runtime, pugixml and libdeflate linked in, so removing those packages later breaks
# nothing. zig's npm package runs on x86-64 only; elsewhere the binary is built natively with the
# static runtime (scripts/build.sh's options plus TABULON_STATIC_RUNTIME) and stripped.
set -euo pipefail
cd "$(dirname "$0")/.."
prefix=/usr/local
while (($# > 0)); do
  case "$1" in
    --prefix) prefix=${2:?"--prefix needs a directory"}; shift 2 ;;
    --prefix=*) prefix=${1#--prefix=}; shift ;;
    -h | --help) sed -n '2,4p' "$0" | sed 's/^# //'; exit 0 ;;
    *) echo "install.sh: unknown argument \"$1\"" >&2; exit 2 ;;
  esac
done

case $(uname -m) in
  x86_64) binary=$(scripts/build-zig.sh x86_64-linux-gnu.2.28 | tail -n 1) ;;
  *)
    scripts/install-deps.sh
    cmake -S . -B build-install -DCMAKE_BUILD_TYPE=Release -DTABULON_TESTS=OFF \
      -DTABULON_STATIC_RUNTIME=ON >/dev/null
    cmake --build build-install --target tabulon -j"$(nproc)"
    strip -o build-install/tabulon build-install/src/tabulon
    binary=build-install/tabulon
    ;;
esac
install -d "$prefix/bin" "$prefix/share/man/man1"
install -m 0755 "$binary" "$prefix/bin/tabulon"
gzip -9n <packaging/tabulon.1 >"$prefix/share/man/man1/tabulon.1.gz"
chmod 0644 "$prefix/share/man/man1/tabulon.1.gz"
echo "installed: $prefix/bin/tabulon ($("$prefix/bin/tabulon" --version))"
