#!/usr/bin/env bash
# Builds tabulon and runs every test twice: in a release build, then in an AddressSanitizer +
# UndefinedBehaviorSanitizer build. Then the real-client test with the MCP TypeScript SDK.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --test

jobs=$(nproc)
export TZ=${TZ:-UTC}

run_suite() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -DTABULON_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  (cd "$dir" && ctest --output-on-failure -j"$jobs" --timeout 900)
}

echo "== release build =="
run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo

echo "== sanitizer build (ASan + UBSan) =="
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DTABULON_SANITIZE=ON

echo "== MCP SDK client =="
tests/mcp_client/run.sh build/src/tabulon
