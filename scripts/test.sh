#!/usr/bin/env bash
# Builds tabulon with its tests and runs them, in stages:
#
#   format          the format check (clang-format)
#   release         the whole suite in a native release build with the static runtime (the
#                   packaged binary is zig's build, which the linux-x86_64 stage tests)
#   sanitizers      the suite again in an AddressSanitizer + UndefinedBehaviorSanitizer build
#   posix           the suite again in a clang-14 build of the portable POSIX platform layer
#                   (the path macOS takes)
#   fuzz            each fuzz target (tests/fuzz/targets.txt) for FUZZ_SECONDS (30 by default)
#   windows         tabulon.exe cross-built with its unit tests, run under wine, then the Linux
#                   end-to-end suites and the MCP SDK client against tabulon.exe
#   client          a real MCP client (the TypeScript SDK) against the release build
#   client-modern   the SDK 2.x client (the 2026-07-28 revision) against the release build
#   linux-x86_64    the released Linux x86-64 binary (zig, for glibc 2.28) under the end-to-end
#                   suites and the MCP SDK client, which the release pass runs against its own
#                   build
#   macos           the universal macOS binary cross-built with zig (scripts/build-macos.sh),
#                   checked as a file: slices, libraries, minimum macOS, arm64 code signature
#   linux-arm64     the Linux arm64 binary cross-built with zig, run under qemu-user: a smoke
#                   set of every tool
#   packages        the release packages (scripts/package.sh), each checked without installing it
#
# Usage: scripts/test.sh              every stage, in this order, as CI runs it
#        scripts/test.sh STAGE...     only those stages, first building what each needs
#        scripts/test.sh --quick      the format check and the release suite, without the corpus
#                                     and LibreOffice checks
#        scripts/test.sh --list       the stages, a line each
#
# Each stage builds in its own folder with its options set explicitly, so whatever ran before
# (scripts/build.sh included) cannot change what is tested. A stage that finds no test fails. Each
# stage prints its time, and a table of the stages' times closes the run.
#
# The corpus of real workbooks is taken from TABULON_CORPUS, else ../shared/corpus beside the
# repository; without one the corpus tests are reported as skipped.
set -euo pipefail
cd "$(dirname "$0")/.."

all_stages=(format release sanitizers posix fuzz windows client client-modern linux-x86_64 macos
  linux-arm64 packages)
declare -A stage_lines=(
  [format]="the format check (clang-format)"
  [release]="the whole suite in a release build of the shipped binary"
  [sanitizers]="the suite under AddressSanitizer + UndefinedBehaviorSanitizer"
  [posix]="the suite in a clang-14 build of the portable POSIX platform layer"
  [fuzz]="each fuzz target for FUZZ_SECONDS (30) in a clang-14 build"
  [windows]="tabulon.exe under wine: unit tests, end-to-end suites, MCP SDK client"
  [client]="the MCP TypeScript SDK client against the release build"
  [client-modern]="the MCP SDK 2.x client against the release build"
  [linux-x86_64]="the released Linux x86-64 binary (zig) under the end-to-end suites"
  [macos]="the universal macOS binary (zig), checked as a file: no Mac here"
  [linux-arm64]="the Linux arm64 binary (zig) under qemu-user: every tool once"
  [packages]="the release packages, each checked without installing it"
)

quick=0
chosen=()
for argument in "$@"; do
  case "$argument" in
    --list)
      for s in "${all_stages[@]}"; do printf '%-14s %s\n' "$s" "${stage_lines[$s]}"; done
      exit 0
      ;;
    --quick) quick=1 ;;
    -h | --help)
      sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'
      exit 0
      ;;
    -*) echo "unknown option $argument (try --list or --help)" >&2; exit 2 ;;
    *)
      [[ -n "${stage_lines[$argument]+x}" ]] ||
        { echo "unknown stage $argument; the stages are: ${all_stages[*]}" >&2; exit 2; }
      chosen+=("$argument")
      ;;
  esac
done
if ((quick)); then
  ((${#chosen[@]} == 0)) || { echo "--quick takes no stages" >&2; exit 2; }
  chosen=(format release)
  # Corpus tests skip themselves, with a line saying so, when the corpus is not where they look.
  export TABULON_CORPUS=${TMPDIR:-/tmp}/tabulon-quick-no-corpus
fi
((${#chosen[@]} > 0)) || chosen=("${all_stages[@]}")

scripts/install-deps.sh --test
if [[ " ${chosen[*]} " == *" windows "* ]]; then scripts/install-deps.sh --windows; fi
if [[ " ${chosen[*]} " == *" packages "* ]]; then scripts/install-deps.sh --package; fi
if [[ " ${chosen[*]} " =~ " "(macos|linux-arm64|linux-x86_64)" " ]]; then
  scripts/install-deps.sh --cross
fi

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
stage_times=()

stage() {  # name
  stage_name=$1
  stage_started=$SECONDS
  echo "== $1: ${stage_lines[$1]} =="
}

stage_done() {
  local took=$((SECONDS - stage_started))
  echo "-- $stage_name: $took s"
  stage_times+=("$stage_name $took")
}

configure() {  # dir, cmake options...
  local dir=$1
  shift
  cmake -S . -B "$dir" -DTABULON_TESTS=ON -DTABULON_FUZZ=OFF -DTABULON_WERROR=ON "${launcher[@]}" "$@" \
    >/dev/null
}

release_options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTABULON_STATIC_RUNTIME=ON)
release_built=0
# The release build's binaries (the server and the end-to-end suites), which later stages use.
build_release() {
  ((release_built)) && return
  configure build-test "${release_options[@]}"
  cmake --build build-test -j"$jobs"
  release_built=1
}

run_suite() {  # dir, ctest options...
  local dir=$1
  shift
  (cd "$dir" && ctest --output-on-failure --no-tests=error -j"$jobs" --timeout 900 "$@") |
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

stage_format() {
  scripts/format.sh --check
}

stage_release() {
  build_release
  if ((quick)); then
    run_suite build-test -E 'LibreOffice'
  else
    run_suite build-test
  fi
}

stage_sanitizers() {
  # TABULON_SANITIZER_PASS: the corpus cross-checks leave out LibreOffice, run in the release pass.
  configure build-asan -DCMAKE_BUILD_TYPE=Debug -DTABULON_SANITIZE=ON
  cmake --build build-asan -j"$jobs"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    TABULON_SANITIZER_PASS=1 run_suite build-asan
}

stage_posix() {
  # The system's GoogleTest and pugixml are built against libstdc++, so clang uses it too.
  CC=clang-14 CXX=clang++-14 configure build-posix -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTABULON_PORTABLE_POSIX=ON
  cmake --build build-posix -j"$jobs"
  run_suite build-posix
}

stage_fuzz() {
  mapfile -t fuzz_targets < <(grep -E '^[a-z_]+$' tests/fuzz/targets.txt)
  CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -DTABULON_FUZZ=ON -DTABULON_TESTS=OFF \
    -DTABULON_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
  cmake --build build-fuzz -j"$jobs" --target "${fuzz_targets[@]/%/_fuzzer}"
  for target in "${fuzz_targets[@]}"; do
    echo "-- $target"
    FUZZ_BUILD=build-fuzz scripts/fuzz.sh "$target" "${FUZZ_SECONDS:-30}"
    passed=$((passed + 1))
  done
}

stage_windows() {
  # tabulon.exe cross-built with its unit tests, which ctest runs through wine; then the Linux
  # end-to-end suites and the MCP SDK client against tabulon.exe. The fuzz, corpus and LibreOffice
  # stages are the Linux binary's only.
  build_release
  TABULON_JOBS=$jobs scripts/build-windows.sh --tests -DTABULON_WERROR=ON
  source scripts/wine-prefix.sh
  start_wine "$PWD/build-windows/wine"
  trap stop_wine EXIT
  (cd build-windows && ctest --output-on-failure --no-tests=error -j"$jobs" --timeout 900) |
    tee build-windows/ctest.log
  local ran count suite
  ran=$(sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' build-windows/ctest.log | tail -n 1)
  [[ -n "$ran" && "$ran" -gt 0 ]] || { echo "no Windows unit tests ran"; exit 1; }
  passed=$((passed + ran))
  export TABULON_SERVER_COMMAND="wine $PWD/build-windows/src/tabulon.exe"
  export TABULON_HOLD_OPEN_COMMAND="wine $PWD/build-windows/tests/hold_open.exe"
  local windows_e2e=(build-test/tests/e2e_test build-test/tests/hostile_files_test)
  # The corpus and LibreOffice cross-checks stay with the Linux release pass. Cases that cannot
  # hold under wine skip themselves with their reason (hard links, a folder moved by a Linux
  # process); every other case compares the Windows messages and path forms.
  local windows_linux_only=('*LibreOffice*' '*Corpus*')
  local windows_filter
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
}

stage_client() {
  build_release
  tests/mcp_client/run.sh build-test/src/tabulon
  passed=$((passed + 1))
}

stage_client-modern() {
  build_release
  tests/mcp_client_modern/run.sh build-test/src/tabulon
  passed=$((passed + 1))
}

stage_linux-x86_64() {
  # The packages ship zig's build, not the release pass's: the end-to-end suites (their corpus and
  # LibreOffice cross-checks stay with the release pass) and the SDK client run against it.
  build_release
  local binary floor suite count
  binary=$(TABULON_JOBS=$jobs scripts/build-zig.sh x86_64-linux-gnu.2.28 | tail -n 1)
  floor=$(packaging/glibc_floor.sh "$binary")
  grep -q "glibc $floor or later" README.md ||
    { echo "the released binary needs glibc $floor; README.md says otherwise"; exit 1; }
  echo "$binary: needs glibc $floor or later"
  export TABULON_SERVER_COMMAND=$binary
  for suite in build-test/tests/e2e_test build-test/tests/hostile_files_test; do
    "$suite" --gtest_filter='-*LibreOffice*:*Corpus*' --gtest_brief=1 | tee "$suite.zig.log"
    count=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) test.*/\1/p' "$suite.zig.log")
    passed=$((passed + ${count:-0}))
    count=$(sed -n 's/^\[  SKIPPED \] \([0-9]*\) test.*/\1/p' "$suite.zig.log")
    skipped=$((skipped + ${count:-0}))
  done
  unset TABULON_SERVER_COMMAND
  tests/mcp_client/run.sh "$binary"
  passed=$((passed + 1))
}

stage_macos() {
  # Built and checked here, never run: no Mac is at hand. The minimum macOS is the README's.
  local binary min_os
  binary=$(TABULON_JOBS=$jobs scripts/build-macos.sh | tail -n 1)
  min_os=$(sed -n -E 's/.*The macOS binary runs on macOS ([0-9.]+) or later.*/\1/p' README.md |
    head -n 1)
  [[ -n "$min_os" ]] || { echo "README.md states no minimum macOS"; exit 1; }
  /usr/bin/python3 tests/macos/macho_check.py "$binary" --min-os "$min_os" \
    --allow-dylib /usr/lib/libiconv.2.dylib
  /usr/bin/python3 tests/macos/macho_check_test.py "$binary" "$min_os"
  passed=$((passed + 2))
}

stage_linux-arm64() {
  # qemu-user runs the binary; Debian's libc6-arm64-cross is its loader and C library.
  local binary
  binary=$(TABULON_JOBS=$jobs scripts/build-zig.sh aarch64-linux-gnu.2.28 | tail -n 1)
  /usr/bin/python3 tests/cross/smoke.py qemu-aarch64 -L /usr/aarch64-linux-gnu "$binary"
  passed=$((passed + 1))
}

stage_packages() {
  build_release
  JOBS=$jobs scripts/package.sh --build-dir build-test
  local version counts
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-test/CMakeCache.txt)
  tests/packages/check.sh dist "$version" | tee build-test/packages.log
  counts=$(tail -n 1 build-test/packages.log)
  passed=$((passed + $(sed -n 's/^package checks: \([0-9]*\) passed.*/\1/p' <<<"$counts")))
  skipped=$((skipped + $(sed -n 's/.*, \([0-9]*\) skipped$/\1/p' <<<"$counts")))
}

for s in "${chosen[@]}"; do
  stage "$s"
  "stage_$s"
  stage_done
done

echo "== all stages: $((SECONDS - started)) s"
printf '%-14s %6s\n' stage seconds
for line in "${stage_times[@]}"; do printf '%-14s %6s\n' $line; done
# Every stage above stops the script at its first failure, so reaching here means none failed.
echo "tests: $passed passed, 0 failed, $skipped skipped"
