#!/usr/bin/env bash
# Time from process start to the initialize response, over 20 runs; prints median, min and max.
# Usage: bench/startup.sh [binary]   (default: build/src/tabulon)
set -euo pipefail
binary=$(realpath "${1:-$(dirname "$0")/../build/src/tabulon}")
/usr/bin/python3 - "$binary" <<'PY'
import os, statistics, subprocess, sys, time

binary = sys.argv[1]
request = b'{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}}\n'

def measure(command, check):
  runs = []
  for _ in range(20):
    start = time.perf_counter()
    p = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, env={"PATH": os.environ.get("PATH", "")})
    p.stdin.write(request)
    p.stdin.flush()
    line = p.stdout.readline()
    runs.append((time.perf_counter() - start) * 1000)
    p.stdin.close()
    p.wait()
    if check and not line.startswith(b'{"jsonrpc":"2.0","id":1,"result":'):
      sys.exit("unexpected answer: %r" % line)
  return runs

def report(label, runs):
  print("%-40s median %7.2f ms   min %7.2f ms   max %7.2f ms"
        % (label, statistics.median(runs), min(runs), max(runs)))

# The same measurement of cat, which answers with the request itself, shows what spawning a
# process and the pipes cost on this machine.
report("spawn + echo through cat (baseline)", measure(["cat"], False))
report("tabulon start to initialize response", measure([binary], True))
PY
