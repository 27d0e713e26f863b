#!/usr/bin/env bash
# Repeated calls in one server process on big.xlsx (bench/gen_workbooks.py): the first call of
# each tool, then the later ones, which the kept content of the unchanged file answers. Prints the
# first call, the median and best of the later calls and their ratio to the first; then big.xlsx's
# whole 1,000,000 cells as ten reads of 10,000 rows in one process, against one read of the file,
# inflate of the sheet and scan of its bytes (bench/read_floor), by the client's clock and by the
# server's processor time, and against the server's own first read. Asserts nothing.
#
# Usage: bench/warm_calls.sh [BUILD_DIR]   (default: build next to this script's repo)
# CALLS (default 20) calls of each tool; RUNS (default 3) runs of the ten reads, the best kept.
# The workbooks are in $BENCH_BOOKS (default /tmp/tabulon-bench-books).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build}"
server="$build/src/tabulon"
floor="$build/bench/read_floor"
books="${BENCH_BOOKS:-/tmp/tabulon-bench-books}"
calls="${CALLS:-20}"
runs="${RUNS:-3}"

for tool in "$server" "$floor"; do
  [[ -x "$tool" ]] || { echo "missing $tool: build tabulon and read_floor" >&2; exit 1; }
done
for _ in $(seq 1 120); do
  compgen -G "$books/*.tmp" >/dev/null || break
  sleep 5
done
[[ -f "$books/big.xlsx" ]] || /usr/bin/python3 "$here/gen_workbooks.py" "$books" big
workbook="$books/big.xlsx"
cat "$workbook" >/dev/null  # warm the page cache

floor_best=$(for _ in $(seq "$runs"); do
  "$floor" "$workbook" | awk '/^floor_total_s/ {print $2}'
done | sort -n | head -n 1)

/usr/bin/python3 - "$server" "$workbook" "$calls" "$runs" "$floor_best" <<'PY'
import json, os, statistics, subprocess, sys, time

server_path, workbook, calls, runs, floor = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])


class Server:
    def __init__(self):
        self.process = subprocess.Popen([server_path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True)
        self.id = 0
        self.call("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                 "clientInfo": {"name": "bench", "version": "1"}})

    def call(self, method, params):
        self.id += 1
        self.process.stdin.write(json.dumps({"jsonrpc": "2.0", "id": self.id, "method": method,
                                             "params": params}) + "\n")
        self.process.stdin.flush()
        while True:
            line = self.process.stdout.readline()
            answer = json.loads(line)
            if answer.get("id") == self.id:
                return answer, len(line)

    def tool(self, name, **arguments):
        start = time.perf_counter()
        answer, size = self.call("tools/call", {"name": name, "arguments": arguments})
        seconds = time.perf_counter() - start
        result = answer["result"]
        if result.get("isError"):
            sys.exit("%s failed: %s" % (name, result["content"][0]["text"]))
        return seconds, size

    def cpu_seconds(self):
        """The process's user and system time so far, or None where /proc does not tell."""
        try:
            with open("/proc/%d/stat" % self.process.pid) as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            return None
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def close(self):
        self.process.stdin.close()
        self.process.wait()


def ms(seconds):
    return "%9.3f ms" % (seconds * 1000)


cases = [
    ("list_sheets", {}),
    ("list_named_ranges", {}),
    ("read_excel_range A1:C3", {"sheetName": "Data", "range": "A1:C3"}),
    ("get_cell_formula H5000", {"sheetName": "Data", "cell": "H5000"}),
    ("list_data_validations", {"sheetName": "Data"}),
]
print("workbook %s; %d calls of each tool, each tool in a new server process" % (workbook, calls))
print("%-26s %12s %12s %12s %10s" % ("call", "first", "later med", "later best", "later/first"))
for label, arguments in cases:
    server = Server()
    name = label.split()[0]
    times = [server.tool(name, path=workbook, **arguments)[0] for _ in range(calls)]
    server.close()
    later = statistics.median(times[1:])
    print("%-26s %s %s %s %10.4f" % (label, ms(times[0]), ms(later), ms(min(times[1:])),
                                     later / times[0]))

print("== ten reads of 10,000 rows (A1:J10000 ... A90001:J100000), one process each run")
best = None
best_cpu = None
best_first_cpu = None
for _ in range(runs):
    server = Server()
    cpu_before = server.cpu_seconds()
    start = time.perf_counter()
    largest = 0
    cpu_first = None
    for first in range(1, 100001, 10000):
        largest = max(largest, server.tool("read_excel_range", path=workbook, sheetName="Data",
                                           range="A%d:J%d" % (first, first + 9999))[1])
        if cpu_first is None:
            cpu_first = server.cpu_seconds()
    total = time.perf_counter() - start
    cpu_after = server.cpu_seconds()
    server.close()
    best = total if best is None else min(best, total)
    if cpu_before is not None and cpu_after is not None:
        cpu = cpu_after - cpu_before
        best_cpu = cpu if best_cpu is None else min(best_cpu, cpu)
        first_cpu = cpu_first - cpu_before
        best_first_cpu = first_cpu if best_first_cpu is None else min(best_first_cpu, first_cpu)
print("ten reads                  %8.3f s best of %d (largest answer %.2f MiB)"
      % (best, runs, largest / 1048576))
print("floor (read+inflate+scan)  %8.3f s" % floor)
print("ratio to floor             %8.2f" % (best / floor))
# The wall time above includes the client reading and decoding each answer; the server's own
# processor time (at the clock tick's resolution) leaves that out.
if best_cpu is not None:
    print("server cpu, ten reads      %8.3f s (ratio to floor %.2f)" % (best_cpu, best_cpu / floor))
    # The first read is the server's own inflate and scan of the sheet (and its first 100,000
    # cells); the nine later ones are answered from the kept cell table.
    print("server cpu, first read     %8.3f s (ten reads: %.2f times the first)"
          % (best_first_cpu, best_cpu / best_first_cpu))
PY
