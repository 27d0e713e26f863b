#!/usr/bin/env bash
# The cost of --allow-dir on warm calls: list_sheets on a small workbook the server already holds,
# in a server started without options, in one started with an option that confines nothing
# (--toolsets all), and in one confined to two folders (the workbook in the second), timed by the
# client in interleaved batches. Prints the median batch time of each and the confined one's ratio
# to the other two. Asserts nothing.
#
# Usage: bench/confined_calls.sh [BUILD_DIR]   (default: build next to this script's repo)
# ROUNDS (default 41) batches of CALLS (default 200) calls each.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build}"
server="$build/src/tabulon"
[[ -x "$server" ]] || { echo "missing $server: build tabulon" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/first" "$work/second"
/usr/bin/python3 "$here/../tests/mcp_client/make_workbook.py" "$work/second/book.xlsx" >/dev/null

/usr/bin/python3 - "$server" "$work" "${ROUNDS:-41}" "${CALLS:-200}" <<'PY'
import json, statistics, subprocess, sys, time

server, work, rounds, calls = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
book = work + "/second/book.xlsx"


def start(args):
    p = subprocess.Popen([server] + args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL)
    p.stdin.write(b'{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}}\n')
    p.stdin.flush()
    p.stdout.readline()
    return p


call = (json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                    "params": {"name": "list_sheets", "arguments": {"path": book}}}) + "\n").encode()


def batch(p):
    began = time.perf_counter()
    for _ in range(calls):
        p.stdin.write(call)
        p.stdin.flush()
        line = p.stdout.readline()
        if b'"isError":true' in line:
            sys.exit("call failed: " + line.decode())
    return time.perf_counter() - began


servers = {
    "without options": start([]),
    "--toolsets all": start(["--toolsets", "all"]),
    "two --allow-dir": start(["--allow-dir", work + "/first", work + "/second"]),
}
for p in servers.values():
    batch(p)  # warm
times = {name: [] for name in servers}
for i in range(rounds):
    order = list(servers.items())
    order = order[i % 3:] + order[:i % 3]
    for name, p in order:
        times[name].append(batch(p))
for p in servers.values():
    p.stdin.close()
    p.wait()
median = {name: statistics.median(t) / calls * 1e6 for name, t in times.items()}
print(f"warm list_sheets, {calls} calls per batch, median of {rounds} interleaved batches")
for name, us in median.items():
    print(f"  {name:18} {us:8.1f} us per call")
confined = median["two --allow-dir"]
print(f"  two --allow-dir / without options  {confined / median['without options']:.3f}")
print(f"  two --allow-dir / --toolsets all   {confined / median['--toolsets all']:.3f}")
PY
