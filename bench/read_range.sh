#!/bin/bash
# Times read_excel_range end to end over stdio (process start to the last byte of the response)
# against the floor (read the file, inflate the sheet with libdeflate, scan its bytes once), with
# peak RSS, the growth with the sheet's size, and a small range. Prints figures; asserts nothing.
#
# Usage: bench/read_range.sh [BUILD_DIR]   (default: build-cells next to this script's repo)
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build-cells}"
server="$build/src/tabulon"
floor="$build/bench/read_floor"
stages="$build/bench/read_stages"
books=/tmp/tabulon-bench
rowsDir=/tmp/tabulon-bench-rows
runs="${RUNS:-3}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

for tool in "$server" "$floor" "$stages"; do
  [[ -x "$tool" ]] || { echo "missing $tool: build tabulon, read_floor and read_stages" >&2; exit 1; }
done

# The benchmark workbooks are made once; another run may be writing them right now.
for _ in $(seq 1 120); do
  compgen -G "$books/*.tmp" >/dev/null || break
  sleep 5
done
if [[ ! -f "$books/big.xlsx" || ! -f "$books/huge.xlsx" ]]; then
  /usr/bin/python3 /work/shared/bench/gen.py "$books"
fi
# A 10,000-row copy of the Data sheet, made with the generator's own writer.
mkdir -p "$rowsDir"
if [[ ! -f "$rowsDir/rows10000.xlsx" ]]; then
  /usr/bin/python3 - "$rowsDir" <<'PY'
import os, sys
sys.path.insert(0, "/work/shared/bench")
import gen
out = sys.argv[1]
gen.write_data_book(os.path.join(out, "rows10000.xlsx.tmp"), 10000)
os.replace(os.path.join(out, "rows10000.xlsx.tmp"), os.path.join(out, "rows10000.xlsx"))
PY
fi

request() {  # file sheet range
  printf '%s\n' \
    '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}}' \
    '{"jsonrpc":"2.0","method":"notifications/initialized"}' \
    "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"read_excel_range\",\"arguments\":{\"path\":\"$1\",\"sheetName\":\"$2\",\"range\":\"$3\"}}}"
}

# Best wall time of $runs runs, the peak RSS of that run, and the response size.
measure() {  # label file sheet range
  local label="$1" file="$2" sheet="$3" range="$4" best="" rss="" bytes=""
  request "$file" "$sheet" "$range" >"$work/req"
  for _ in $(seq 1 "$runs"); do
    /usr/bin/time -f "%e %M" -o "$work/time" "$server" <"$work/req" >"$work/out" 2>/dev/null
    read -r wall kb <"$work/time"
    if [[ -z "$best" ]] || awk "BEGIN{exit !($wall < $best)}"; then best="$wall"; rss="$kb"; fi
  done
  bytes=$(tail -n 1 "$work/out" | wc -c)
  if ! tail -n 1 "$work/out" | grep -q '"result"'; then echo "$label: no result" >&2; fi
  if tail -n 1 "$work/out" | grep -q '"isError":true'; then
    echo "$label: error: $(tail -n 1 "$work/out" | head -c 300)" >&2
  fi
  printf '%-34s wall_s %6.2f  peak_rss_mb %6.1f  response_mb %7.2f\n' \
    "$label" "$best" "$(awk "BEGIN{print $rss/1024}")" "$(awk "BEGIN{print $bytes/1048576}")"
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

echo "== read_excel_range Data!A1:J100000 on big.xlsx (1,000,000 cells)"
measure "big A1:J100000" "$books/big.xlsx" Data A1:J100000
printf 'ratio_to_floor %.2f (target <= 3)\n' "$(awk "BEGIN{print $last_wall/$floorBest}")"
printf 'peak_rss_to_sheet_xml %.2f (target < 3; sheet XML %.1f MB)\n' \
  "$(awk "BEGIN{print $last_rss_kb*1024/$sheetBytes}")" "$(awk "BEGIN{print $sheetBytes/1048576}")"

echo "== stages in process (one run)"
"$stages" "$books/big.xlsx" Data A1:J100000

echo "== growth with the sheet's size (10 columns; 2 columns where 10 would pass the 1,048,576-cell bound)"
measure "10,000 rows A1:J10000" "$rowsDir/rows10000.xlsx" Data A1:J10000
measure "100,000 rows A1:J100000" "$books/big.xlsx" Data A1:J100000
measure "400,000 rows A1:J100000" "$books/huge.xlsx" Data A1:J100000
measure "10,000 rows A1:B10000" "$rowsDir/rows10000.xlsx" Data A1:B10000
measure "100,000 rows A1:B100000" "$books/big.xlsx" Data A1:B100000
measure "400,000 rows A1:B400000" "$books/huge.xlsx" Data A1:B400000

echo "== small range"
measure "big A1:C3" "$books/big.xlsx" Data A1:C3
measure "huge A1:C3" "$books/huge.xlsx" Data A1:C3
