#!/usr/bin/env bash
# Builds tabulon and runs every test twice: in a release build, then in an AddressSanitizer +
# UndefinedBehaviorSanitizer build. Then each fuzz target for a bounded time (FUZZ_SECONDS, 30 by
# default) and the real-client test with the MCP TypeScript SDK.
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
  (cd "$dir" && ctest --output-on-failure -j"$jobs" --timeout 900) | tee "$dir/ctest.log"
  # ctest's own summary ("100% tests passed, 0 tests failed out of N") gives the count.
  local ran
  ran=$(sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' "$dir/ctest.log" | tail -n 1)
  passed=$((passed + ${ran:-0}))
}
passed=0

echo "== release build =="
run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo

echo "== sanitizer build (ASan + UBSan) =="
# TABULON_SANITIZER_PASS: the corpus cross-checks leave out LibreOffice, already run above.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  TABULON_SANITIZER_PASS=1 run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DTABULON_SANITIZE=ON

echo "== fuzzing (libFuzzer, clang-14, ASan + UBSan) =="
fuzz_targets=(protocol workbook_open worksheet number_format formula cell_ref defined_names)
CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -DTABULON_FUZZ=ON -DTABULON_TESTS=OFF \
  -DTABULON_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j"$jobs" --target "${fuzz_targets[@]/%/_fuzzer}"
for target in "${fuzz_targets[@]}"; do
  # New inputs go to a scratch directory; the checked-in seeds stay as they are. A crash, leak,
  # timeout or sanitizer report makes the fuzzer exit non-zero and fails the test command.
  work=build-fuzz/work/$target
  rm -rf "$work" && mkdir -p "$work/corpus" "$work/artifacts"
  echo "-- $target"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "build-fuzz/tests/fuzz/${target}_fuzzer" -max_total_time="${FUZZ_SECONDS:-30}" \
    -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 -artifact_prefix="$work/artifacts/" \
    "$work/corpus" "tests/fuzz/corpus/$target" 2>"$work/log" ||
    { tail -n 60 "$work/log"; echo "fuzz target $target failed"; exit 1; }
  grep -E '^stat::number_of_executed_units|^#[0-9]+.*DONE' "$work/log" || true
done

echo "== MCP SDK client =="
tests/mcp_client/run.sh build/src/tabulon
passed=$((passed + 1))

# Every stage above stops the script at its first failure, so reaching here means none failed.
echo "tests: $passed passed, 0 failed"
