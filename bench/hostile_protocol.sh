#!/usr/bin/env bash
# Peak resident memory of the server while it takes one huge request line of each hostile shape,
# end to end over stdio, and whether it answers a ping after it. Each line is a ping (or a
# tools/call) whose "params" carry the shape, so that the line is a valid request.
# Usage: bench/hostile_protocol.sh [BUILD_DIR] [MIB]   (MIB: the size of the lines, default 60)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
mib="${2:-60}"
binary="$build/src/tabulon"
if [[ ! -x "$binary" ]]; then echo "no $binary; build the target tabulon" >&2; exit 1; fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

/usr/bin/python3 - "$work" "$mib" <<'EOF2'
import sys
work, mib = sys.argv[1], int(sys.argv[2])
size = mib << 20
def ping(name, item, tool=False):
    count = size // (len(item) + 1)
    body = "[" + ",".join([item] * count) + "]"
    if tool:
        line = ('{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_sheets",'
                '"arguments":{"path":"/nonexistent.xlsx","values":%s}}}' % body)
    else:
        line = '{"jsonrpc":"2.0","id":1,"method":"ping","params":{"_meta":{"pad":%s}}}' % body
    with open("%s/%s.jsonl" % (work, name), "w") as f:
        f.write(line + "\n" + '{"jsonrpc":"2.0","id":2,"method":"ping"}\n')
ping("empty-objects", "{}")
ping("zeros", "0")
ping("empty-arrays", "[]")
ping("short-strings", '"ab"')
ping("deep-nesting", "[" * 9000 + "]" * 9000)
ping("tool-values", '[1.5,"Alice",42,true]', tool=True)
EOF2

printf '%-16s %8s %12s %8s  %s\n' shape "line MiB" "peak RSS MiB" multiple "answers"
for file in "$work"/*.jsonl; do
  name=$(basename "$file" .jsonl)
  bytes=$(head -n1 "$file" | wc -c)
  out=$(/usr/bin/time -f '%M' -o "$work/rss" "$binary" <"$file" 2>/dev/null || true)
  rss=$(cat "$work/rss" | tail -n1)
  answers=$(printf '%s\n' "$out" | sed -e 's/.*"message":"\([^"]*\)".*/error: \1/' -e 's/.*"id":2,"result".*/ping ok/' \
    -e 's/.*"id":1,"result".*/answered/' | tr '\n' ';')
  awk -v n="$name" -v b="$bytes" -v r="$rss" -v a="$answers" \
    'BEGIN { printf "%-16s %8.1f %12.1f %8.1f  %s\n", n, b / 1048576, r / 1024, r * 1024 / b, a }'
done
