#!/usr/bin/env bash
# list_data_validations on the Data sheet of big.xlsx (1,000,000 cells, a 44.6 MB worksheet
# part), end to end over stdio, against the floor of reading that sheet at all: read the file
# and inflate the part (bench/read_floor). Also the peak resident memory of one call.
# Usage: bench/data_validations.sh [build directory] [workbook] [sheet]
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$(ls -td "$root"/build*/ 2>/dev/null | head -n 1)}"
workbook="${2:-${BENCH_BOOKS:-/tmp/tabulon-bench-books}/big.xlsx}"
sheet="${3:-Data}"
runs="${RUNS:-7}"
binary="$build/src/tabulon"
floor="$build/bench/read_floor"

for program in "$binary" "$floor"; do
  if [[ ! -x "$program" ]]; then echo "no $program; build targets tabulon and read_floor" >&2; exit 1; fi
done
if [[ ! -f "$workbook" ]]; then
  /usr/bin/python3 "$root/bench/gen_workbooks.py" "$(dirname "$workbook")" big
fi
part=$(/usr/bin/python3 - "$workbook" "$sheet" <<'EOF'
import re, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
book = z.read("xl/workbook.xml").decode()
rels = z.read("xl/_rels/workbook.xml.rels").decode()
rid = re.search(r'<sheet [^>]*name="%s"[^>]*r:id="([^"]+)"' % re.escape(sys.argv[2]), book).group(1)
target = re.search(r'<Relationship [^>]*Id="%s"[^>]*Target="([^"]+)"' % rid, rels)
target = target or re.search(r'<Relationship [^>]*Target="([^"]+)"[^>]*Id="%s"' % rid, rels)
print("xl/" + target.group(1).lstrip("/").removeprefix("xl/"))
EOF
)

cat "$workbook" >/dev/null  # warm the page cache

floor_best=$(for _ in $(seq $runs); do
  "$floor" "$workbook" "$part" | awk '/floor_read_s|floor_inflate_s/ {s += $2} END {print s}'
done | sort -n | head -n 1)

# One server, one call after another: the operation without the process start.
/usr/bin/python3 - "$binary" "$workbook" "$sheet" "$runs" "$floor_best" <<'EOF'
import json, statistics, subprocess, sys, time
binary, workbook, sheet, runs, floor = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), float(sys.argv[5])
server = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, text=True)
def send(message):
    server.stdin.write(json.dumps(message) + "\n")
    server.stdin.flush()
    while True:
        answer = json.loads(server.stdout.readline())
        if answer.get("id") == message["id"]:
            return answer
send({"jsonrpc": "2.0", "id": 0, "method": "initialize",
      "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                 "clientInfo": {"name": "bench", "version": "1"}}})
times = []
for i in range(runs):
    start = time.perf_counter()
    answer = send({"jsonrpc": "2.0", "id": i + 1, "method": "tools/call",
                   "params": {"name": "list_data_validations",
                              "arguments": {"path": workbook, "sheetName": sheet}}})
    times.append(time.perf_counter() - start)
    result = answer["result"]
    if result.get("isError"):
        sys.exit("list_data_validations failed: " + result["content"][0]["text"])
rules = len(json.loads(result["content"][0]["text"]))
server.stdin.close()
server.wait()
print("workbook                 %s, sheet %s (%d rules)" % (workbook, sheet, rules))
print("floor: read + inflate    %.3f s (best of %d)" % (floor, runs))
print("list_data_validations    %.3f s best, %.3f s median (of %d, one server)"
      % (min(times), statistics.median(times), runs))
print("ratio to floor           %.2f x best" % (min(times) / floor))
EOF

request='{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_data_validations","arguments":{"path":"'"$workbook"'","sheetName":"'"$sheet"'"}}}'
peak_kb=$(printf '%s\n' "$request" | /usr/bin/time -v "$binary" 2>&1 >/dev/null |
          awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); print $2}')
part_bytes=$("$floor" "$workbook" "$part" | awk '/floor_part_bytes/ {print $2}')
printf 'peak RSS (one call)      %d KiB; file %d KiB + part %d KiB = %d KiB\n' "$peak_kb" \
  $(( $(stat -c %s "$workbook") / 1024 )) $(( part_bytes / 1024 )) \
  $(( ($(stat -c %s "$workbook") + part_bytes) / 1024 ))
