#!/bin/sh
# add_named_range on a copy of big.xlsx, end to end over stdio, against the floor of re-deflating
# every part at level 5. Prints wall seconds and peak resident memory of the server, the floor's
# seconds and the package's uncompressed size.
# Usage: bench/add_named_range.sh [BUILD_DIR] [WORKBOOK]
set -eu
build=${1:-build}
source=${2:-/tmp/tabulon-bench/big.xlsx}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$source" "$work/book.xlsx"

"$build/bench/deflate_floor" "$source" > "$work/floor.txt"
cat "$work/floor.txt"

request='{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"add_named_range","arguments":{"path":"'"$work"'/book.xlsx","name":"BenchName","ref":"Sheet1!$A$1:$B$2"}}}'
runs=${RUNS:-3}
i=0
while [ "$i" -lt "$runs" ]; do
  printf '%s\n' "$request" > "$work/in.txt"
  /usr/bin/time -v "$build/src/tabulon" < "$work/in.txt" > "$work/out.txt" 2> "$work/time.txt"
  grep -q '"isError":true' "$work/out.txt" && { cat "$work/out.txt"; exit 1; }
  wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/time.txt")
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.txt")
  echo "run $i: add_named_range wall $wall peak_rss_kb $rss"
  i=$((i + 1))
done
uncompressed=$(sed -n 's/uncompressed_bytes //p' "$work/floor.txt")
echo "memory target: peak_rss_kb < $((uncompressed * 2 / 1024)) (2x uncompressed)"
echo "source_bytes $(stat -c %s "$source") saved_bytes $(stat -c %s "$work/book.xlsx")"
