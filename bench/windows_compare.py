#!/usr/bin/env python3
"""Times tabulon.exe under wine next to the Linux binary: the start-up (--version), and the mean
of list_sheets, read_range and add_named_range calls on one workbook within one server process.
wine's own start cost is shown apart: the start of a do-nothing Windows program (hold_open.exe
without arguments, which prints its usage and exits).

Usage: bench/windows_compare.py <linux tabulon> <tabulon.exe> <hold_open.exe> <workbook.xlsx>
Run it with a wine prefix set up and a wineserver kept running (scripts/wine-prefix.sh)."""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

RUNS = 7
CALLS = 20


def command(binary):
    return ["wine", binary] if binary.endswith(".exe") else [binary]


def best_of(fn):
    times = []
    for _ in range(RUNS):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def session(binary, calls):
    init = {"jsonrpc": "2.0", "id": 0, "method": "initialize",
            "params": {"protocolVersion": "2024-11-05", "capabilities": {},
                       "clientInfo": {"name": "bench", "version": "1"}}}
    lines = [json.dumps(init)]
    for i, (tool, arguments) in enumerate(calls):
        lines.append(json.dumps({"jsonrpc": "2.0", "id": i + 1, "method": "tools/call",
                                 "params": {"name": tool, "arguments": arguments}}))
    out = subprocess.run(command(binary), input="\n".join(lines) + "\n", capture_output=True,
                         text=True, check=True).stdout
    answers = [json.loads(line) for line in out.splitlines()]
    assert len(answers) == len(calls) + 1, out[-500:]
    for a in answers[1:]:
        assert "result" in a and not a["result"].get("isError"), a


def per_call(binary, make_calls):
    empty = best_of(lambda: session(binary, []))
    full = best_of(lambda: session(binary, make_calls()))
    return (full - empty) / CALLS


def main():
    linux, exe, noop, book = sys.argv[1:5]
    work = tempfile.mkdtemp(prefix="tabulon-bench-")
    try:
        copy = os.path.join(work, "book.xlsx")
        shutil.copy(book, copy)
        os.chmod(copy, 0o644)
        sheets = None
        out = subprocess.run(command(linux), input=json.dumps(
            {"jsonrpc": "2.0", "id": 1, "method": "tools/call",
             "params": {"name": "list_sheets", "arguments": {"path": copy}}}) + "\n",
            capture_output=True, text=True).stdout
        sheets = json.loads(json.loads(out)["result"]["content"][0]["text"])
        first = sheets[0]["name"] if isinstance(sheets[0], dict) else sheets[0]
        counter = [0]

        def adds():
            counter[0] += 1
            return [("add_named_range", {"path": copy, "name": f"N{counter[0]}_{i}",
                                         "ref": "$A$1"}) for i in range(CALLS)]

        operations = {
            "list_sheets": lambda: [("list_sheets", {"path": copy})] * CALLS,
            "read_range A1:J50": lambda: [("read_excel_range", {"path": copy, "sheetName": first,
                                                          "range": "A1:J50"})] * CALLS,
            "add_named_range (save)": adds,
        }
        rows = [("start-up (--version)",
                 best_of(lambda: subprocess.run(command(linux) + ["--version"], check=True,
                                                capture_output=True)),
                 best_of(lambda: subprocess.run(command(exe) + ["--version"], check=True,
                                                capture_output=True)))]
        for name, make in operations.items():
            rows.append((name, per_call(linux, make), per_call(exe, make)))
        wine_start = best_of(lambda: subprocess.run(["wine", noop], capture_output=True))
        print(f"workbook: {os.path.basename(book)} ({os.path.getsize(book)} bytes); "
              f"median of {RUNS} runs, calls: mean of {CALLS} in one process")
        print(f"{'':28} {'Linux':>10} {'wine':>10} {'ratio':>7}")
        for name, a, b in rows:
            print(f"{name:28} {a * 1000:8.2f}ms {b * 1000:8.2f}ms {b / a:7.1f}")
        print(f"wine's own start (a do-nothing .exe): {wine_start * 1000:.1f} ms")
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
