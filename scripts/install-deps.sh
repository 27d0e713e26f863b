#!/usr/bin/env bash
# Installs what tabulon needs from Debian packages. Idempotent: does nothing (quickly) when
# everything is present. With --test it also installs what the test suite uses; with --package,
# what scripts/package.sh uses; with --windows the mingw-w64 cross toolchain, what
# scripts/build-windows.sh needs to build the libraries from Debian's source packages, and wine to
# run the Windows binary (the options may be combined).
set -euo pipefail

build_packages=(g++ cmake make pkg-config libpugixml-dev libdeflate-dev nlohmann-json3-dev)
test_packages=(libgtest-dev libgmock-dev python3 python3-openpyxl unzip nodejs npm
  libreoffice-calc-nogui clang-14 libclang-rt-14-dev clang-format ccache)
# dpkg-dev: dpkg-shlibdeps, which CPack runs to state the .deb's Depends.
package_packages=(binutils dpkg-dev zip python3 nodejs npm)
# googletest: the GoogleTest sources (/usr/src/googletest), built for Windows with the unit tests.
windows_packages=(g++-mingw-w64-x86-64-posix dpkg-dev googletest wine wine64)

packages=("${build_packages[@]}")
for option in "$@"; do
  case "$option" in
    --test) packages+=("${test_packages[@]}") ;;
    --package) packages+=("${package_packages[@]}") ;;
    --windows) packages+=("${windows_packages[@]}") ;;
    *) echo "usage: $0 [--test] [--package] [--windows]" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    # nodejs and npm may come from elsewhere on the machine; a working command is enough.
    if [[ "$p" == nodejs ]] && command -v node >/dev/null; then continue; fi
    if [[ "$p" == npm ]] && command -v npm >/dev/null; then continue; fi
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO=sudo; fi
echo "installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
