#!/usr/bin/env bash
# Installs the tabulon binary, building it first when needed.
# Usage: scripts/install.sh [--prefix DIR]   (default /usr/local: the binary goes to DIR/bin)
set -euo pipefail
cd "$(dirname "$0")/.."
prefix=/usr/local
while (($# > 0)); do
  case "$1" in
    --prefix) prefix=${2:?"--prefix needs a directory"}; shift 2 ;;
    --prefix=*) prefix=${1#--prefix=}; shift ;;
    -h | --help) sed -n '2,3p' "$0" | sed 's/^# //'; exit 0 ;;
    *) echo "install.sh: unknown argument \"$1\"" >&2; exit 2 ;;
  esac
done
scripts/build.sh
cmake --install build --prefix "$prefix" --component tabulon
echo "installed: $prefix/bin/tabulon ($("$prefix/bin/tabulon" --version))"
