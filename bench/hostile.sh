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

# 100 MB of empty elements in the styles, the workbook part, or a relationships part: about
# 99 KB each.
def with_part(path, replace):
    source = work + "/plain.xlsx"
    package(source, sheet='<sheetData><row r="1"><c r="A1"><v>1</v></c></row></sheetData>')
    with zipfile.ZipFile(source) as z:
        parts = {n: z.read(n).decode() for n in z.namelist()}
    parts = replace(parts)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
        for n, text in parts.items():
            z.writestr(n, text)
junk = "<x/>" * (100 * 1000 * 1000 // 4)
def styles(parts):
    parts["xl/styles.xml"] = '<styleSheet xmlns="%s">%s</styleSheet>' % (MAIN, junk)
    parts["xl/_rels/workbook.xml.rels"] = parts["xl/_rels/workbook.xml.rels"].replace(
        "</Relationships>", '<Relationship Id="rId9" Type="%s/styles" Target="styles.xml"/>'
        "</Relationships>" % REL)
    return parts
def in_part(name):
    def replace(parts):
        parts[name] = parts[name].replace("</", junk + "</", 1)
        return parts
    return replace
with_part(work + "/styles.xlsx", styles)
with_part(work + "/workbook.xlsx", in_part("xl/workbook.xml"))
with_part(work + "/rels.xlsx", in_part("_rels/.rels"))
with_part(work + "/workbook-rels.xlsx", in_part("xl/_rels/workbook.xml.rels"))
del junk

# A merged area over A1:P65536 whose first cell shows a long shared string: its answer is
# refused.
def merged(path, length):
    def replace(parts):
        parts["xl/worksheets/sheet1.xml"] = (
            '<worksheet xmlns="%s"><sheetData><row r="1"><c r="A1" t="s"><v>0</v></c></row>'
            '</sheetData><mergeCells count="1"><mergeCell ref="A1:P65536"/></mergeCells>'
            '</worksheet>' % MAIN)
        parts["xl/sharedStrings.xml"] = '<sst xmlns="%s"><si><t>%s</t></si></sst>' % (
            MAIN, "x" * length)
        parts["xl/_rels/workbook.xml.rels"] = parts["xl/_rels/workbook.xml.rels"].replace(
            "</Relationships>", '<Relationship Id="rId8" Type="%s/sharedStrings" '
            'Target="sharedStrings.xml"/></Relationships>' % REL)
        return parts
    with_part(path, replace)
merged(work + "/merged-4k.xlsx", 4096)
merged(work + "/merged-1m.xlsx", 1 << 20)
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
echo "file sizes (bytes): $(cd "$work" && stat -c '%n=%s' styles.xlsx workbook.xlsx rels.xlsx workbook-rels.xlsx merged-4k.xlsx merged-1m.xlsx | tr '\n' ' ')"
for part in styles workbook rels workbook-rels; do
  echo "== 100 MB of empty elements in the $part part"
  call list_sheets '{"path":"'"$work"'/'"$part"'.xlsx"}' "1.8 GB peak, 2.2-2.9 s"
  call read_excel_range '{"path":"'"$work"'/'"$part"'.xlsx","sheetName":"S","range":"A1"}' \
    "1.8 GB peak"
done
echo "== list_named_ranges, whose save-ready trees are built within the shared parse memory"
call list_named_ranges '{"path":"'"$work"'/styles.xlsx"}' "1.8 GB peak"
echo "== a merged area A1:P65536 showing a 4 KB shared string: refused"
call read_excel_range '{"path":"'"$work"'/merged-4k.xlsx","sheetName":"S","range":"A1:P65536"}' \
  "3.0 s here (16.6 s of processor time on the machine of the first report)"
echo "== the same with a 1 MiB string"
call read_excel_range '{"path":"'"$work"'/merged-1m.xlsx","sheetName":"S","range":"A1:P65536"}' \
  "over 60 s here (stopped at 60 s); about 265 s of processor time in the first report"

echo "== resident memory while idle after calls, and five calls at once (one server)"
/usr/bin/python3 - "$binary" "$work" <<'EOF'
import json, subprocess, sys, time
binary, work = sys.argv[1], sys.argv[2]
def memory(pid):
    fields = {}
    for line in open("/proc/%d/status" % pid):
        key, _, value = line.partition(":")
        fields[key] = value.strip()
    return fields["VmRSS"], fields["VmHWM"]
def server():
    return subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
def calls(process, requests):
    for i, (tool, arguments) in enumerate(requests):
        request = {"jsonrpc": "2.0", "id": i, "method": "tools/call",
                   "params": {"name": tool, "arguments": arguments}}
        process.stdin.write((json.dumps(request) + "\n").encode())
    process.stdin.flush()
    answers = [json.loads(process.stdout.readline()) for _ in requests]
    return [" ".join(a["result"]["content"][0]["text"].split())[:100] for a in answers]
files = ["styles", "workbook", "rels", "workbook-rels"]
process = server()
calls(process,
      [("list_sheets", {"path": "%s/%s.xlsx" % (work, f)}) for f in files])
time.sleep(1)
rss, peak = memory(process.pid)
print("list_sheets on the four files: idle rss %s, peak %s (before: 1.6 GB kept idle)" % (rss, peak))
process.stdin.close(); process.wait()
for tool in ("list_sheets", "list_named_ranges"):
    process = server()
    start = time.monotonic()
    answers = calls(process, [(tool, {"path": "%s/%s.xlsx" % (work, f)})
                              for f in files + ["styles"]])
    elapsed = time.monotonic() - start
    time.sleep(1)
    rss, peak = memory(process.pid)
    print("five %s calls at once: %.1f s, peak %s, idle rss %s (before: up to five times 1.8 GB)"
          % (tool, elapsed, peak, rss))
    for answer in sorted(set(answers)):
        print("    " + answer)
    process.stdin.close(); process.wait()
EOF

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
