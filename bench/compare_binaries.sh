#!/usr/bin/env bash
# Compares two tabulon binaries on the same calls, run in turns (A B B A ...), so that the load
# of the machine falls on both alike. Prints each binary's median wall time (and spread) and peak
# RSS per call, and the ratio new/old. Asserts nothing.
#
# Usage: bench/compare_binaries.sh OLD_BINARY NEW_BINARY [RUNS]   (RUNS per binary, default 10)
# The workbooks come from bench/gen_workbooks.py (made when missing).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
old=$(realpath "${1:?usage: compare_binaries.sh OLD NEW [RUNS]}")
new=$(realpath "${2:?usage: compare_binaries.sh OLD NEW [RUNS]}")
runs=${3:-10}
books=${BENCH_BOOKS:-/tmp/tabulon-bench-books}
for name in big many; do
  [[ -f "$books/$name.xlsx" ]] || /usr/bin/python3 "$here/gen_workbooks.py" "$books" "$name" >/dev/null
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

init='{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}}'
call() {  # tool arguments-json
  printf '%s\n{"jsonrpc":"2.0","method":"notifications/initialized"}\n' "$init"
  printf '{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"%s","arguments":%s}}\n' "$1" "$2"
}

# label, request file, and whether each run works on a fresh copy of big.xlsx
cases=(
  "start-up (initialize only)|$work/startup|"
  "list_sheets many.xlsx|$work/list|"
  "read big Data!A1:J10000|$work/read|"
  "read big Data!A1:C3|$work/small|"
  "add_named_range big.xlsx|$work/add|copy"
)
printf '%s\n' "$init" >"$work/startup"
call list_sheets "{\"path\":\"$books/many.xlsx\"}" >"$work/list"
call read_excel_range "{\"path\":\"$books/big.xlsx\",\"sheetName\":\"Data\",\"range\":\"A1:J10000\"}" >"$work/read"
call read_excel_range "{\"path\":\"$books/big.xlsx\",\"sheetName\":\"Data\",\"range\":\"A1:C3\"}" >"$work/small"
call add_named_range "{\"path\":\"$work/copy.xlsx\",\"name\":\"Bench\",\"ref\":\"Data!\$A\$1:\$B\$2\"}" >"$work/add"

run_one() {  # binary request copy? -> "wall_s rss_kb"
  if [[ -n "$3" ]]; then cp "$books/big.xlsx" "$work/copy.xlsx"; fi
  local start=$EPOCHREALTIME
  /usr/bin/time -f "%M" -o "$work/time" "$1" <"$2" >"$work/out" 2>/dev/null
  local end=$EPOCHREALTIME
  if grep -q '"isError":true' "$work/out"; then echo "error from $1: $(head -c 300 "$work/out")" >&2; fi
  echo "$(awk "BEGIN{print $end - $start}") $(cat "$work/time")"
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
spread() { sort -n | awk 'NR==1{lo=$1} {hi=$1} END {printf "%.3f-%.3f", lo, hi}'; }

printf '%-28s %22s %22s %8s\n' "call ($runs runs each)" "old: median s (range)" "new: median s (range)" "new/old"
for entry in "${cases[@]}"; do
  IFS='|' read -r label request copy <<<"$entry"
  : >"$work/a" && : >"$work/b"
  for i in $(seq 1 "$runs"); do
    if ((i % 2)); then
      run_one "$old" "$request" "$copy" >>"$work/a"; run_one "$new" "$request" "$copy" >>"$work/b"
    else
      run_one "$new" "$request" "$copy" >>"$work/b"; run_one "$old" "$request" "$copy" >>"$work/a"
    fi
  done
  ma=$(cut -d' ' -f1 "$work/a" | median); mb=$(cut -d' ' -f1 "$work/b" | median)
  ra=$(cut -d' ' -f2 "$work/a" | median); rb=$(cut -d' ' -f2 "$work/b" | median)
  printf '%-28s %8.3f (%s) %8.3f (%s) %8.2f   rss MB %.1f -> %.1f\n' "$label" "$ma" \
    "$(cut -d' ' -f1 "$work/a" | spread)" "$mb" "$(cut -d' ' -f1 "$work/b" | spread)" \
    "$(awk "BEGIN{print ($ma > 0 ? $mb/$ma : 0)}")" "$(awk "BEGIN{print $ra/1024}")" \
    "$(awk "BEGIN{print $rb/1024}")"
done
