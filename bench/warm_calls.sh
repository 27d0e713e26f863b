#!/usr/bin/env bash
# Repeated calls in one server process on big.xlsx (bench/gen_workbooks.py): the first call of
# each tool, then the later ones, which the kept content of the unchanged file answers. Prints the
# first call, the median and best of the later calls and their ratio to the first; then big.xlsx's
# whole 1,000,000 cells as ten reads of 10,000 rows in one process, against one read of the file,
# inflate of the sheet and scan of its bytes (bench/read_floor), by the client's clock and by the
# server's processor time, and against the server's own first read. Asserts nothing.
#
# Usage: bench/warm_calls.sh [BUILD_DIR]   (default: build next to this script's repo)
# CALLS (default 20) calls of each tool; RUNS (default 3) runs of the ten reads: the best time
# and the median ratio are printed.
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


class LineReader:
    """The server's lines, read 64 KiB at a time as the usual hosts read a pipe, into one buffer
    kept for all of them. A fresh buffer for each long answer would add the client's own page
    faults to the time of the first few answers (until its allocator keeps the memory), which
    is no part of the server's work."""

    def __init__(self, fd):
        self.fd = fd
        self.buffer = bytearray(32 << 20)  # answers are at most 8 MiB
        self.view = memoryview(self.buffer)
        self.start = self.end = 0

    def line(self):
        """The next line, line feed included, as a view valid until the next call."""
        if self.start == self.end:
            self.start = self.end = 0
        searched = self.start  # each byte is looked at once
        while True:
            newline = self.buffer.find(b"\n", searched, self.end)
            if newline >= 0:
                line = self.view[self.start:newline + 1]
                self.start = newline + 1
                return line
            searched = self.end
            if self.end + 65536 > len(self.buffer):
                left = self.end - self.start
                if left + 65536 > len(self.buffer):
                    sys.exit("an answer longer than %d bytes" % len(self.buffer))
                self.buffer[:left] = self.buffer[self.start:self.end]
                self.start, self.end, searched = 0, left, left
            n = os.readv(self.fd, [self.view[self.end:self.end + 65536]])
            if n == 0:
                sys.exit("the server ended")
            self.end += n


class Server:
    def __init__(self):
        self.process = subprocess.Popen([server_path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, bufsize=0)
        self.reader = LineReader(self.process.stdout.fileno())
        self.id = 0
        self.call("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                 "clientInfo": {"name": "bench", "version": "1"}})

    def send(self, method, params):
        self.id += 1
        self.process.stdin.write((json.dumps({"jsonrpc": "2.0", "id": self.id, "method": method,
                                              "params": params}) + "\n").encode())
        self.process.stdin.flush()

    def call(self, method, params):
        self.send(method, params)
        while True:
            line = bytes(self.reader.line())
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

    def long_tool(self, name, **arguments):
        """A call with a long answer, taken as bytes: decoding megabytes of JSON here would
        compete with the server for the processor. Its end tells whether it is an error."""
        start = time.perf_counter()
        self.send("tools/call", {"name": name, "arguments": arguments})
        line = self.reader.line()
        seconds = time.perf_counter() - start
        tail = line[-64:].tobytes()
        if b'"isError":true' in tail or not tail.endswith(b'"}]}}\n'):
            sys.exit("%s failed: %s" % (name, line[:300].tobytes()))
        return seconds, len(line)

    def cpu_seconds(self):
        """The process's processor time so far, or None where /proc does not tell: the sum of
        its threads' run time (nanoseconds, /proc/PID/task/*/schedstat) where the kernel keeps
        it, else user and system time in clock ticks."""
        try:
            total = 0
            for task in os.listdir("/proc/%d/task" % self.process.pid):
                with open("/proc/%d/task/%s/schedstat" % (self.process.pid, task)) as stat:
                    total += int(stat.read().split()[0])
            return total / 1e9
        except (OSError, ValueError, IndexError):
            pass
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
cpu_runs = []  # (ten reads, first read) of server processor time, per run
wall_runs = []  # (ten reads, first read) by the client's clock, per run
for _ in range(runs):
    server = Server()
    cpu_before = server.cpu_seconds()
    start = time.perf_counter()
    largest = 0
    cpu_first = None
    wall_first = None
    for first in range(1, 100001, 10000):
        largest = max(largest, server.long_tool("read_excel_range", path=workbook,
                                                sheetName="Data",
                                                range="A%d:J%d" % (first, first + 9999))[1])
        if cpu_first is None:
            cpu_first = server.cpu_seconds()
            wall_first = time.perf_counter() - start
    total = time.perf_counter() - start
    wall_runs.append((total, wall_first))
    cpu_after = server.cpu_seconds()
    server.close()
    best = total if best is None else min(best, total)
    if cpu_before is not None and cpu_after is not None:
        cpu_runs.append((cpu_after - cpu_before, cpu_first - cpu_before))
print("ten reads                  %8.3f s best of %d (largest answer %.2f MiB)"
      % (best, runs, largest / 1048576))
print("floor (read+inflate+scan)  %8.3f s" % floor)
print("ratio to floor             %8.2f" % (best / floor))
# The same ten reads against the first of them, which inflates and scans the sheet, by the
# client's clock: what a host waits.
print("a later read               %8.1f ms median (client's clock)"
      % (1000 * statistics.median((ten - first) / 9 for ten, first in wall_runs)))
print("ten reads / first read     %8.2f median of %d runs (client's clock)"
      % (statistics.median(ten / first for ten, first in wall_runs), len(wall_runs)))
# The wall time above includes the client reading each answer; the server's own processor
# time leaves that out. Each run's figures are taken together: the ratio is the median of the
# runs' ratios, so that a slow first read in one run and a fast ten in another do not pair up.
if cpu_runs:
    best_cpu = min(ten for ten, _ in cpu_runs)
    print("server cpu, ten reads      %8.3f s best (ratio to floor %.2f)"
          % (best_cpu, best_cpu / floor))
    # The first read is the server's own inflate and scan of the sheet (and its first 100,000
    # cells); the nine later ones are answered from the kept cell table.
    print("server cpu, first read     %8.3f s best" % min(first for _, first in cpu_runs))
    print("server cpu, a later read   %8.1f ms median"
          % (1000 * statistics.median((ten - first) / 9 for ten, first in cpu_runs)))
    print("ten reads / first read     %8.2f median of %d runs (server processor time)"
          % (statistics.median(ten / first for ten, first in cpu_runs), len(cpu_runs)))
PY
