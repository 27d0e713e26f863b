#!/usr/bin/env bash
# Peak resident memory and wall time of one call on each hostile shape, end to end over stdio,
# next to the figures measured before the bounds went in. The files are generated here (small
# archives; the parts inflate to up to 100 MB). Also how long a stop signal takes to end the
# process while calls are running.
# Usage: bench/hostile.sh [BUILD_DIR]
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
binary="$build/src/tabulon"
if [[ ! -x "$binary" ]]; then echo "no $binary; build the target tabulon" >&2; exit 1; fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

/usr/bin/python3 - "$work" <<'EOF'
import struct, sys, zipfile
work = sys.argv[1]
MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PKG = "http://schemas.openxmlformats.org/package/2006/relationships"

def package(path, sheet_attributes="", sheet="", theme=None, workbook_extra_ns=""):
    parts = {
        "[Content_Types].xml": '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
            '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
            '<Default Extension="xml" ContentType="application/xml"/></Types>',
        "_rels/.rels": '<Relationships xmlns="%s"><Relationship Id="rId1" Type="%s/officeDocument" '
            'Target="xl/workbook.xml"/></Relationships>' % (PKG, REL),
        "xl/workbook.xml": '<workbook xmlns="%s" xmlns:r="%s"%s><sheets><sheet name="S" sheetId="1"%s '
            'r:id="rId1"/></sheets></workbook>' % (MAIN, REL, workbook_extra_ns, sheet_attributes),
        "xl/_rels/workbook.xml.rels": '<Relationships xmlns="%s"><Relationship Id="rId1" '
            'Type="%s/worksheet" Target="worksheets/sheet1.xml"/></Relationships>' % (PKG, REL),
        "xl/worksheets/sheet1.xml": '<worksheet xmlns="%s">%s</worksheet>' % (MAIN, sheet or "<sheetData/>"),
    }
    if theme is not None:
        parts["xl/theme/theme1.xml"] = theme
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
        for name, text in parts.items():
            z.writestr(name, text)

def aliased(source, target, aliases, path):
    data = open(source, "rb").read()
    end = data.rfind(b"PK\x05\x06")
    size, offset = struct.unpack_from("<II", data, end + 12)
    directory = data[offset:offset + size]
    at, record = 0, None
    while at < len(directory):
        n, x, c = struct.unpack_from("<HHH", directory, at + 28)
        if directory[at + 46:at + 46 + n] == target.encode():
            record = directory[at:at + 46 + n + x + c]
        at += 46 + n + x + c
    for alias in aliases:
        copy = bytearray(record[:46] + alias.encode() + record[46 + len(target):])
        struct.pack_into("<H", copy, 28, len(alias))
        directory += bytes(copy)
    tail = bytearray(data[end:end + 22])
    count = struct.unpack_from("<H", tail, 10)[0] + len(aliases)
    struct.pack_into("<HHI", tail, 8, count, count, len(directory))
    open(path, "wb").write(data[:offset] + directory + bytes(tail))

empty = '<a:theme xmlns:a="urn:a">' + "<a:x/>" * (100 * 1000 * 1000 // 6) + "</a:theme>"
package(work + "/theme.xlsx", theme=empty)
package(work + "/one-stream-source.xlsx", theme=empty)
aliased(work + "/one-stream-source.xlsx", "xl/theme/theme1.xml",
        ["xl/calcChain.xml", "xl/styles.xml"], work + "/one-stream.xlsx")
del empty
rows = "".join('<row r="%d">%s</row>' % (r, "<c><f/></c>" * 16000) for r in range(1, 563))
package(work + "/formulas.xlsx", sheet="<sheetData>" + rows + "</sheetData>")
del rows
merges = "".join('<mergeCell ref="A%d:B80000"/>' % i for i in range(1, 20001))
package(work + "/merges.xlsx", sheet='<sheetData/><mergeCells count="20000">%s</mergeCells>' % merges)
for count in (40000, 120000):
    package(work + "/attributes-%d.xlsx" % count, sheet_attributes=' p:id="x"' * count)
EOF

call() {  # tool, arguments JSON, what it measured before
  local tool=$1 arguments=$2 before=$3
  printf '%s\n' '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"'"$tool"'","arguments":'"$arguments"'}}' > "$work/in.txt"
  /usr/bin/time -v "$binary" < "$work/in.txt" > "$work/out.txt" 2> "$work/time.txt"
  local wall rss answer
  wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/time.txt")
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.txt")
  answer=$(/usr/bin/python3 -c 'import json,sys; r=json.load(sys.stdin)["result"]; print(("error: " if r.get("isError") else "") + " ".join(r["content"][0]["text"].split())[:100])' < "$work/out.txt")
  printf '%-16s wall %-8s peak_rss_mb %-6s before: %s\n    %s\n' "$tool" "$wall" "$((rss / 1024))" "$before" "$answer"
}

echo "file sizes (bytes): $(cd "$work" && stat -c '%n=%s' theme.xlsx one-stream.xlsx formulas.xlsx merges.xlsx attributes-40000.xlsx attributes-120000.xlsx | tr '\n' ' ')"
echo "== theme of 100 MB of empty elements"
call list_sheets '{"path":"'"$work"'/theme.xlsx"}' "1.8 GB peak, 7 s"
echo "== theme, calcChain and styles entries on one compressed stream"
call list_sheets '{"path":"'"$work"'/one-stream.xlsx"}' "5.1 GB peak, 27-209 s"
echo "== 9 million empty formula cells"
call get_cell_formula '{"path":"'"$work"'/formulas.xlsx","sheetName":"S","cell":"A1"}' "2.0 GB peak, 11 s"
echo "== 20,000 overlapping merged areas"
call read_excel_range '{"path":"'"$work"'/merges.xlsx","sheetName":"S","range":"A1:B80000"}' "3 s, rows x areas"
echo "== 40,000 repeated prefixed attributes on a sheet element"
call list_sheets '{"path":"'"$work"'/attributes-40000.xlsx"}' "13 s, quadratic"
echo "== 120,000 repeated prefixed attributes"
call list_sheets '{"path":"'"$work"'/attributes-120000.xlsx"}' "83 s"
echo "== /dev/zero and a FIFO as the path"
mkfifo "$work/pipe.xlsx"
call list_sheets '{"path":"/dev/zero"}' "reads until memory runs out"
call list_sheets '{"path":"'"$work"'/pipe.xlsx"}' "blocks forever"

echo "== SIGTERM while four calls on the formula sheet run"
/usr/bin/python3 - "$binary" "$work/formulas.xlsx" <<'EOF'
import json, signal, subprocess, sys, time
server = subprocess.Popen([sys.argv[1]], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE)
for i in range(4):
    request = {"jsonrpc": "2.0", "id": i, "method": "tools/call", "params": {
        "name": "read_excel_range",
        "arguments": {"path": sys.argv[2], "sheetName": "S", "range": "A1:A2"}}}
    server.stdin.write((json.dumps(request) + "\n").encode())
server.stdin.flush()
time.sleep(0.3)
start = time.monotonic()
server.send_signal(signal.SIGTERM)
status = server.wait()
print("exit %d after %.3f s; stderr: %r" % (status, time.monotonic() - start,
                                             server.stderr.read().decode()))
EOF
