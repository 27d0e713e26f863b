#!/usr/bin/env bash
# Builds tabulon into build/ (release with debug info). Usage: scripts/build.sh [extra cmake args]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTABULON_TESTS=OFF "$@" >/dev/null
cmake --build build --target tabulon -j"$(nproc)"
