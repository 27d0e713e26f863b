#!/usr/bin/env bash
# Builds tabulon with its tests and runs them: the format check, the whole suite in a release
# build, again in an AddressSanitizer + UndefinedBehaviorSanitizer build, again in a clang-14
# build of the portable POSIX platform layer (the path macOS takes), then each fuzz target for a
# bounded time (FUZZ_SECONDS, 30 by default), the real-client test with the MCP TypeScript SDK,
# then the release packages (scripts/package.sh), each checked without installing it. The
# release build links the static runtime the packages ship, so the suite tests the packaged
# binary and packaging builds nothing new. Each stage builds in its own folder with its options
# set explicitly, so whatever ran before (scripts/build.sh included) cannot change what is
# tested. A stage that finds no test fails.
#
# The corpus of real workbooks is taken from TABULON_CORPUS, else ../shared/corpus beside the
# repository; without one the corpus tests are reported as skipped.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --test

jobs=$(nproc)
export TZ=${TZ:-UTC}
# ccache, when present, makes a second run (or another clone on the same machine) build quickly.
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
fi
passed=0
skipped=0
started=$SECONDS

stage() {  # name
  stage_name=$1
  stage_started=$SECONDS
  echo "== $1 =="
}

stage_done() {
  echo "-- $stage_name: $((SECONDS - stage_started)) s"
}

run_suite() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -DTABULON_TESTS=ON -DTABULON_FUZZ=OFF -DTABULON_WERROR=ON "${launcher[@]}" "$@" \
    >/dev/null
  cmake --build "$dir" -j"$jobs"
  (cd "$dir" && ctest --output-on-failure --no-tests=error -j"$jobs" --timeout 900) |
    tee "$dir/ctest.log"
  # ctest's summary ("100% tests passed, 0 tests failed out of N") counts skipped tests among
  # the N; they are listed afterwards with "(Skipped)" and are not counted as passed here.
  local ran skips
  ran=$(sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' "$dir/ctest.log" | tail -n 1)
  skips=$(grep -c '(Skipped)' "$dir/ctest.log" || true)
  if [[ -z "$ran" || "$ran" -eq 0 ]]; then
    echo "no tests ran in $dir"
    exit 1
  fi
  passed=$((passed + ran - skips))
  skipped=$((skipped + skips))
}

stage "format (clang-format)"
scripts/format.sh --check
stage_done

stage "release build"
run_suite build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTABULON_STATIC_RUNTIME=ON
stage_done

stage "sanitizer build (ASan + UBSan)"
# TABULON_SANITIZER_PASS: the corpus cross-checks leave out LibreOffice, already run above.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  TABULON_SANITIZER_PASS=1 run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DTABULON_SANITIZE=ON
stage_done

stage "portable POSIX build (clang-14)"
# The system's GoogleTest and pugixml are built against libstdc++, so clang uses it too.
CC=clang-14 CXX=clang++-14 run_suite build-posix -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTABULON_PORTABLE_POSIX=ON
stage_done

stage "fuzzing (libFuzzer, clang-14, ASan + UBSan)"
fuzz_targets=(protocol workbook_open worksheet number_format formula cell_ref defined_names save_record)
CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -DTABULON_FUZZ=ON -DTABULON_TESTS=OFF \
  -DTABULON_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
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
  passed=$((passed + 1))
done
stage_done

stage "Windows build under wine"
# tabulon.exe cross-built with its unit tests, which ctest runs through wine; then the Linux
# end-to-end suites and the MCP SDK client against tabulon.exe. The fuzz, corpus and LibreOffice
# stages are the Linux binary's only.
TABULON_JOBS=$jobs scripts/build-windows.sh --tests -DTABULON_WERROR=ON
source scripts/wine-prefix.sh
start_wine "$PWD/build-windows/wine"
trap stop_wine EXIT
(cd build-windows && ctest --output-on-failure --no-tests=error -j"$jobs" --timeout 900) |
  tee build-windows/ctest.log
ran=$(sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' build-windows/ctest.log | tail -n 1)
[[ -n "$ran" && "$ran" -gt 0 ]] || { echo "no Windows unit tests ran"; exit 1; }
passed=$((passed + ran))
export TABULON_SERVER_COMMAND="wine $PWD/build-windows/src/tabulon.exe"
export TABULON_HOLD_OPEN_COMMAND="wine $PWD/build-windows/tests/hold_open.exe"
windows_e2e=(build-test/tests/e2e_test build-test/tests/hostile_files_test)
# The corpus and LibreOffice cross-checks stay with the Linux release pass. Cases that cannot
# hold under wine skip themselves with their reason (hard links, a folder moved by a Linux
# process); every other case compares the Windows messages and path forms.
windows_linux_only=('*LibreOffice*' '*Corpus*')
windows_filter="-$(IFS=:; echo "${windows_linux_only[*]}")"
for suite in "${windows_e2e[@]}"; do
  "$suite" --gtest_filter="$windows_filter" --gtest_brief=1 | tee "$suite.windows.log"
  count=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) test.*/\1/p' "$suite.windows.log")
  passed=$((passed + ${count:-0}))
  count=$(sed -n 's/^\[  SKIPPED \] \([0-9]*\) test.*/\1/p' "$suite.windows.log")
  skipped=$((skipped + ${count:-0}))
done
tests/mcp_client/run.sh "$PWD/build-windows/src/tabulon.exe"
passed=$((passed + 1))
unset TABULON_SERVER_COMMAND TABULON_HOLD_OPEN_COMMAND
stage_done

stage "MCP SDK client"
tests/mcp_client/run.sh build-test/src/tabulon
passed=$((passed + 1))
stage_done

stage "MCP SDK 2.x client"
tests/mcp_client_modern/run.sh build-test/src/tabulon
passed=$((passed + 1))
stage_done

stage "release packages (tarball, .deb, Windows zip, MCP bundle)"
JOBS=$jobs scripts/package.sh --build-dir build-test
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-test/CMakeCache.txt)
tests/packages/check.sh dist "$version" | tee build-test/packages.log
counts=$(tail -n 1 build-test/packages.log)
passed=$((passed + $(sed -n 's/^package checks: \([0-9]*\) passed.*/\1/p' <<<"$counts")))
skipped=$((skipped + $(sed -n 's/.*, \([0-9]*\) skipped$/\1/p' <<<"$counts")))
stage_done

echo "== all stages: $((SECONDS - started)) s"
# Every stage above stops the script at its first failure, so reaching here means none failed.
echo "tests: $passed passed, 0 failed, $skipped skipped"
