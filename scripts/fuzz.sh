#!/usr/bin/env bash
# Runs one libFuzzer target (a name from tests/fuzz/targets.txt) for SECONDS (30 by default),
# built with clang-14, AddressSanitizer and UndefinedBehaviorSanitizer in build-fuzz/ (or
# $FUZZ_BUILD). New inputs go to a scratch folder, build-fuzz/work/TARGET/; the checked-in seeds
# in tests/fuzz/corpus/TARGET/ stay as they are. A crash, leak, timeout or sanitizer report fails
# the run and prints the end of the fuzzer's log; a reproducer is left in the scratch folder's
# artifacts/.
#
# Usage: scripts/fuzz.sh TARGET [SECONDS]
#        scripts/fuzz.sh --list
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t targets < <(grep -E '^[a-z_]+$' tests/fuzz/targets.txt)
if [[ "${1:-}" == "--list" ]]; then printf '%s\n' "${targets[@]}"; exit 0; fi
if [[ $# -lt 1 || $# -gt 2 ]]; then
  echo "usage: $0 TARGET [SECONDS]   (targets: ${targets[*]})" >&2
  exit 2
fi
target=$1
seconds=${2:-30}
[[ " ${targets[*]} " == *" $target "* ]] ||
  { echo "unknown fuzz target $target; the targets are: ${targets[*]}" >&2; exit 2; }
build=${FUZZ_BUILD:-build-fuzz}
binary=$build/tests/fuzz/${target}_fuzzer
if [[ -z "${FUZZ_BUILD:-}" ]]; then
  # Run alone, the script builds what it runs; test.sh has built every target already.
  scripts/install-deps.sh --test
  launcher=()
  if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
  fi
  CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -DTABULON_FUZZ=ON -DTABULON_TESTS=OFF \
    -DTABULON_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
  cmake --build "$build" -j"$(nproc)" --target "${target}_fuzzer"
fi
work=$build/work/$target
rm -rf "$work" && mkdir -p "$work/corpus" "$work/artifacts"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$binary" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
  -artifact_prefix="$work/artifacts/" "$work/corpus" "tests/fuzz/corpus/$target" 2>"$work/log" ||
  { tail -n 60 "$work/log"; echo "fuzz target $target failed"; exit 1; }
grep -E '^stat::number_of_executed_units|^#[0-9]+.*DONE' "$work/log" || true
