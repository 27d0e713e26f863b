#!/bin/sh
# add_named_range on a copy of big.xlsx, end to end over stdio, against the floor of re-deflating
# every part at level 5. Prints wall seconds and peak resident memory of the server, the floor's
# seconds, their ratio and the package's uncompressed size.
# Usage: bench/add_named_range.sh [BUILD_DIR] [WORKBOOK]
set -eu
build=${1:-build}
source=${2:-${BENCH_BOOKS:-/tmp/tabulon-bench-books}/big.xlsx}
if [ ! -f "$source" ]; then
  /usr/bin/python3 "$(dirname "$0")/gen_workbooks.py" "$(dirname "$source")" big
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$build/bench/deflate_floor" "$source" > "$work/floor.txt"
cat "$work/floor.txt"

request='{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"add_named_range","arguments":{"path":"'"$work"'/book.xlsx","name":"BenchName","ref":"Data!$A$1:$B$2"}}}'
runs=${RUNS:-3}
best=""
i=0
while [ "$i" -lt "$runs" ]; do
  cp "$source" "$work/book.xlsx"  # each run adds the name to a fresh copy
  printf '%s\n' "$request" > "$work/in.txt"
  /usr/bin/time -f "%e %M" -o "$work/time.txt" "$build/src/tabulon" < "$work/in.txt" > "$work/out.txt" 2>/dev/null
  grep -q '"isError":true' "$work/out.txt" && { cat "$work/out.txt"; exit 1; }
  read -r wall rss < "$work/time.txt"
  echo "run $i: add_named_range wall_s $wall peak_rss_kb $rss"
  if [ -z "$best" ] || awk "BEGIN{exit !($wall < $best)}"; then best=$wall; fi
  i=$((i + 1))
done
floor=$(sed -n 's/floor_deflate_seconds //p' "$work/floor.txt")
printf 'ratio_to_floor %.2f (best wall %s s, process start included)\n' \
  "$(awk "BEGIN{print $best/$floor}")" "$best"
uncompressed=$(sed -n 's/uncompressed_bytes //p' "$work/floor.txt")
echo "memory target: peak_rss_kb < $((uncompressed * 2 / 1024)) (2x uncompressed)"
echo "source_bytes $(stat -c %s "$source") saved_bytes $(stat -c %s "$work/book.xlsx")"
