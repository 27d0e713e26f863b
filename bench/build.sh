#!/usr/bin/env bash
# Builds the server and the benchmark helpers (floors) into build-bench/, a release build.
# Then run, for example: bench/read_range.sh build-bench
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTABULON_TESTS=OFF \
  -DTABULON_BENCH=ON >/dev/null
cmake --build build-bench -j"$(nproc)" --target tabulon read_floor read_stages deflate_floor
