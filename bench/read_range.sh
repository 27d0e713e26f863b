#!/bin/bash
# Times read_excel_range end to end over stdio against the floor measured in the same run (read
# the file, inflate the sheet with libdeflate, scan its bytes once; bench/read_floor):
#   - big.xlsx's 1,000,000 cells as ten reads of 10,000 rows (A1:J10000, A10001:J20000, ...)
#     in one server process, from its start to its exit, as a ratio to the floor;
#   - where the time goes in process (bench/read_stages);
#   - the growth of one read with the sheet's size, and small ranges.
# Every single read stays at or below 10,000 rows x 10 columns (or 2 columns for more rows), so
# that no answer comes near 8 MiB. Prints figures; asserts nothing.
#
# Usage: bench/read_range.sh [BUILD_DIR]   (default: build next to this script's repo)
# RUNS (default 3) runs of each figure, the best kept. The workbooks come from
# bench/gen_workbooks.py, in $BENCH_BOOKS (default /tmp/tabulon-bench-books).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build}"
server="$build/src/tabulon"
floor="$build/bench/read_floor"
stages="$build/bench/read_stages"
books="${BENCH_BOOKS:-/tmp/tabulon-bench-books}"
runs="${RUNS:-3}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

for tool in "$server" "$floor" "$stages"; do
  [[ -x "$tool" ]] || { echo "missing $tool: build tabulon, read_floor and read_stages" >&2; exit 1; }
done

# The workbooks are made once; another run may be writing them right now.
for _ in $(seq 1 120); do
  compgen -G "$books/*.tmp" >/dev/null || break
  sleep 5
done
for name in big huge rows10000; do
  [[ -f "$books/$name.xlsx" ]] || /usr/bin/python3 "$here/gen_workbooks.py" "$books" "$name"
done

initialize='{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}}'
initialized='{"jsonrpc":"2.0","method":"notifications/initialized"}'

requests() {  # file sheet range... : initialize, then one read per range
  local file="$1" sheet="$2" id=2
  shift 2
  printf '%s\n%s\n' "$initialize" "$initialized"
  for range in "$@"; do
    printf '{"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":"read_excel_range","arguments":{"path":"%s","sheetName":"%s","range":"%s"}}}\n' \
      "$id" "$file" "$sheet" "$range"
    id=$((id + 1))
  done
}

# Best wall time of $runs runs of one server fed the whole stream, the peak RSS of that run and
# the size of the largest answer.
measure() {  # label file sheet range...
  local label="$1" best="" rss="" largest
  shift
  requests "$@" >"$work/req"
  local calls=$(($# - 2))
  for _ in $(seq 1 "$runs"); do
    /usr/bin/time -f "%e %M" -o "$work/time" "$server" <"$work/req" >"$work/out" 2>/dev/null
    read -r wall kb <"$work/time"
    if [[ -z "$best" ]] || awk "BEGIN{exit !($wall < $best)}"; then best="$wall"; rss="$kb"; fi
  done
  local answers
  answers=$(grep -c '"result"' "$work/out" || true)
  if ((answers != calls + 1)); then echo "$label: $answers of $((calls + 1)) answers" >&2; fi
  if grep -q '"isError":true' "$work/out"; then
    echo "$label: error: $(grep -m 1 '"isError":true' "$work/out" | head -c 300)" >&2
  fi
  largest=$(awk '{ if (length($0) > n) n = length($0) } END { print n }' "$work/out")
  printf '%-36s wall_s %6.2f  peak_rss_mb %6.1f  largest_answer_mb %5.2f\n' \
    "$label" "$best" "$(awk "BEGIN{print $rss/1024}")" "$(awk "BEGIN{print $largest/1048576}")"
  last_wall="$best"
  last_rss_kb="$rss"
}

echo "== floor: read big.xlsx, inflate its Data sheet, scan it (best of $runs)"
floorBest=""
for _ in $(seq 1 "$runs"); do
  "$floor" "$books/big.xlsx" >"$work/floor"
  t=$(awk '/^floor_total_s/{print $2}' "$work/floor")
  if [[ -z "$floorBest" ]] || awk "BEGIN{exit !($t < $floorBest)}"; then
    floorBest="$t"; cp "$work/floor" "$work/floor.best"
  fi
done
cat "$work/floor.best"
sheetBytes=$(awk '/^floor_part_bytes/{print $2}' "$work/floor.best")

echo "== big.xlsx Data, 1,000,000 cells as ten reads of 10,000 rows in one server process"
tenths=()
for first in $(seq 1 10000 90001); do tenths+=("A$first:J$((first + 9999))"); done
measure "big 10 x A(n):J(n+9999)" "$books/big.xlsx" Data "${tenths[@]}"
printf 'ratio_to_floor %.2f (process start to exit, against one inflate and scan)\n' \
  "$(awk "BEGIN{print $last_wall/$floorBest}")"
printf 'peak_rss_to_sheet_xml %.2f (sheet XML %.1f MB)\n' \
  "$(awk "BEGIN{print $last_rss_kb*1024/$sheetBytes}")" "$(awk "BEGIN{print $sheetBytes/1048576}")"

echo "== stages in process (one run)"
"$stages" "$books/big.xlsx" Data A1:J10000

echo "== growth of one read with the sheet's size (one server process each)"
measure "10,000 rows A1:J10000" "$books/rows10000.xlsx" Data A1:J10000
measure "100,000 rows A1:J10000" "$books/big.xlsx" Data A1:J10000
measure "400,000 rows A1:J10000" "$books/huge.xlsx" Data A1:J10000
measure "10,000 rows A1:B10000" "$books/rows10000.xlsx" Data A1:B10000
measure "100,000 rows A1:B50000" "$books/big.xlsx" Data A1:B50000
measure "400,000 rows A1:B50000" "$books/huge.xlsx" Data A1:B50000

echo "== small range"
measure "big A1:C3" "$books/big.xlsx" Data A1:C3
measure "huge A1:C3" "$books/huge.xlsx" Data A1:C3
