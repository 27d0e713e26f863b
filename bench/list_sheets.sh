#!/usr/bin/env bash
# list_sheets on the largest benchmark workbook, end to end over stdio, against the time it
# takes to read the file from a warm cache; peak resident memory against the file size.
# Usage: bench/list_sheets.sh [path/to/tabulon] [workbook]
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
binary="${1:-$(ls -t "$root"/build*/src/tabulon 2>/dev/null | head -n 1)}"
workbook="${2:-${BENCH_BOOKS:-/tmp/tabulon-bench-books}/huge.xlsx}"
runs="${RUNS:-5}"

if [[ ! -x "$binary" ]]; then echo "no tabulon binary; build it or pass its path" >&2; exit 1; fi
if [[ ! -f "$workbook" ]]; then
  /usr/bin/python3 "$root/bench/gen_workbooks.py" "$(dirname "$workbook")" huge
fi

request='{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_sheets","arguments":{"path":"'"$workbook"'"}}}'
size=$(stat -c %s "$workbook")

best() { sort -n | head -n 1; }
seconds() {  # runs "$@" and prints its wall time in seconds
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}
call() { printf '%s\n' "$request" | "$binary" 2>/dev/null; }
read_file() { cat "$workbook" >/dev/null; }

cat "$workbook" >/dev/null  # warm the page cache
answer=$(call)
case "$answer" in
  *'"isError":true'*|'') echo "list_sheets failed: $answer" >&2; exit 1 ;;
esac

read_time=$(for _ in $(seq $runs); do seconds read_file; done | best)
call_time=$(for _ in $(seq $runs); do seconds call; done | best)
peak_kb=$(printf '%s\n' "$request" | /usr/bin/time -v "$binary" 2>&1 >/dev/null |
          awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); print $2}')

limit_kb=$(echo "($size * 1.5 + 20 * 1048576) / 1024" | bc)
printf 'workbook            %s (%d bytes)\n' "$workbook" "$size"
printf 'cat (warm cache)    %.4f s (best of %d)\n' "$read_time" "$runs"
printf 'list_sheets         %.4f s (best of %d, process start included)\n' "$call_time" "$runs"
printf 'ratio               %.2f x (target <= 2)\n' "$(echo "$call_time / $read_time" | bc -l)"
printf 'peak RSS            %d KiB (target < %d KiB = 1.5 x file + 20 MiB)\n' "$peak_kb" "$limit_kb"
