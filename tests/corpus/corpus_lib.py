"""Shared pieces of the corpus tests: a line-based MCP client for the built server, and a
reader of workbook packages that finds each sheet's part, used range and formula cells without
the server (regular expressions over bounded reads, so hostile parts cannot expand)."""

import html
import json
import os
import posixpath
import re
import select
import subprocess
import sys
import time
import zipfile

# The corpus, found when the tests run: the directory named by $TABULON_CORPUS when that is set
# (nothing else is tried then), else ../shared/corpus beside the source tree.
CORPUS_CHOSEN = os.environ.get("TABULON_CORPUS", "")
CORPUS_DIR = CORPUS_CHOSEN or os.path.normpath(os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "shared", "corpus"))
# The exit status ctest reports as a skipped test (SKIP_RETURN_CODE in tests/CMakeLists.txt).
SKIPPED = 77

# Bytes read from any one part; larger parts are looked at only up to here.
PART_READ_LIMIT = 16 << 20
CELLS_PER_SHEET = 2000
FORMULAS_PER_SHEET = 50


def require_corpus():
    """Without the corpus, prints where it was looked for and exits as a skipped test."""
    if os.path.isdir(CORPUS_DIR):
        return
    where = ("TABULON_CORPUS=" + CORPUS_DIR if CORPUS_CHOSEN
             else CORPUS_DIR + "; TABULON_CORPUS is not set")
    print("corpus not found (looked in %s)" % where, flush=True)
    sys.exit(SKIPPED)


def corpus_files():
    """The corpus files, or the comma-separated TABULON_CORPUS_ONLY subset while debugging."""
    only = os.environ.get("TABULON_CORPUS_ONLY")
    if only:
        return sorted(only.split(","))
    names = [n for n in os.listdir(CORPUS_DIR) if n not in ("MANIFEST.tsv", "README.md")]
    return sorted(names)


class ServerDied(Exception):
    pass


class Server:
    """The server started as an MCP client starts it. Every call has a deadline."""

    def __init__(self, binary, env=None, call_timeout=60.0):
        self.call_timeout = call_timeout
        self.proc = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env)
        self.buffer = b""
        self.next_id = 1
        self.stderr_chunks = []
        self.request("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                    "clientInfo": {"name": "corpus", "version": "1"}})
        self._send({"jsonrpc": "2.0", "method": "notifications/initialized"})

    def _send(self, message):
        self.proc.stdin.write((json.dumps(message) + "\n").encode())
        self.proc.stdin.flush()

    def _drain_stderr(self):
        fd = self.proc.stderr.fileno()
        while select.select([fd], [], [], 0)[0]:
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            self.stderr_chunks.append(chunk)

    def _read_line(self, deadline):
        fd = self.proc.stdout.fileno()
        while b"\n" not in self.buffer:
            self._drain_stderr()
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no answer within %.0f s" % self.call_timeout)
            ready = select.select([fd], [], [], min(left, 1.0))[0]
            if not ready:
                continue
            chunk = os.read(fd, 1 << 20)
            if not chunk:
                raise ServerDied("server output ended (exit status %s)" % self.proc.poll())
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line

    def request(self, method, params):
        ident = self.next_id
        self.next_id += 1
        self._send({"jsonrpc": "2.0", "id": ident, "method": method, "params": params})
        deadline = time.monotonic() + self.call_timeout
        while True:
            message = json.loads(self._read_line(deadline))
            if message.get("id") == ident:
                return message

    def call(self, tool, **arguments):
        """Returns (is_error, text) of a tool result."""
        message = self.request("tools/call", {"name": tool, "arguments": arguments})
        if "error" in message:
            raise AssertionError("%s answered with a protocol error: %s" % (tool, message))
        result = message["result"]
        content = result["content"]
        assert len(content) == 1 and content[0]["type"] == "text", message
        return bool(result.get("isError", False)), content[0]["text"]

    def alive(self):
        return self.request("ping", {}).get("result") == {}

    def close(self):
        """Ends the input and returns the exit status."""
        self.proc.stdin.close()
        try:
            status = self.proc.wait(timeout=self.call_timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            status = self.proc.wait()
        self._drain_stderr()
        return status

    def stderr_text(self):
        return b"".join(self.stderr_chunks).decode("utf-8", "replace")


def column_number(letters):
    n = 0
    for ch in letters.upper():
        n = n * 26 + ord(ch) - 64
    return n


def column_letters(n):
    s = ""
    while n > 0:
        n, r = divmod(n - 1, 26)
        s = chr(65 + r) + s
    return s


def parse_ref(ref):
    m = re.fullmatch(r"\$?([A-Za-z]{1,3})\$?(\d+)", ref)
    if not m:
        return None
    column, row = column_number(m.group(1)), int(m.group(2))
    if not (1 <= column <= 16384 and 1 <= row <= 1048576):
        return None
    return column, row


class Package:
    """A workbook package read with bounded reads. Every method answers something, falling back
    to nothing when the package is not one it can follow."""

    def __init__(self, path):
        self.zip = None
        self.names = {}
        try:
            self.zip = zipfile.ZipFile(path)
            for info in self.zip.infolist():
                self.names[info.filename.replace("\\", "/").lstrip("/").lower()] = info
        except Exception:
            self.zip = None

    def read(self, name, limit=PART_READ_LIMIT):
        info = self.names.get(name.lstrip("/").lower())
        if info is None:
            return None
        try:
            with self.zip.open(info) as stream:
                return stream.read(limit).decode("utf-8", "replace")
        except Exception:
            return None

    def _targets(self, part):
        folder, base = posixpath.split(part)
        rels = self.read(posixpath.join(folder, "_rels", base + ".rels")) or ""
        targets = {}
        for attrs in re.findall(r"<(?:\w+:)?Relationship\b([^>]*)>", rels):
            ident = re.search(r'\bId\s*=\s*"([^"]*)"', attrs)
            target = re.search(r'\bTarget\s*=\s*"([^"]*)"', attrs)
            kind = re.search(r'\bType\s*=\s*"([^"]*)"', attrs)
            if not ident or not target:
                continue
            t = html.unescape(target.group(1)).replace("\\", "/")
            t = t.lstrip("/") if t.startswith("/") else posixpath.normpath(posixpath.join(folder, t))
            targets[ident.group(1)] = (t, kind.group(1) if kind else "")
        return targets

    def workbook_part(self):
        """The target of the package's office-document relationship, or None."""
        if self.zip is None:
            return None
        workbook = None
        for target, kind in self._targets("").values():
            if kind.endswith("/officeDocument"):
                workbook = target
        return workbook

    def sheet_parts(self):
        """Sheet name -> part name, from the workbook part and its relationships."""
        workbook = self.workbook_part()
        if workbook is None:
            return {}
        text = self.read(workbook) or ""
        targets = self._targets(workbook)
        parts = {}
        for attrs in re.findall(r"<(?:\w+:)?sheet\s([^>]*)>", text):
            name = re.search(r'\bname\s*=\s*"([^"]*)"', attrs)
            ident = re.search(r'\b\w+:id\s*=\s*"([^"]*)"', attrs)
            if name and ident and ident.group(1) in targets:
                parts[html.unescape(name.group(1))] = targets[ident.group(1)][0]
        return parts

    def sheet_text(self, part):
        return self.read(part) if part else None


CELL_RE = re.compile(r"<(?:\w+:)?c\b([^>]*?)(/>|>(.*?)</(?:\w+:)?c>)", re.S)
R_ATTR_RE = re.compile(r'\br\s*=\s*"([^"]*)"')


def used_range(sheet_xml):
    """The bounding box of the referenced cells, else the dimension, bounded to
    CELLS_PER_SHEET cells; a default box when neither is there."""
    box = None
    if sheet_xml:
        cols, rows = [], []
        for attrs, _, _ in CELL_RE.findall(sheet_xml):
            m = R_ATTR_RE.search(attrs)
            ref = parse_ref(m.group(1)) if m else None
            if ref:
                cols.append(ref[0])
                rows.append(ref[1])
        if cols:
            box = (min(cols), min(rows), max(cols), max(rows))
        else:
            m = re.search(r'<(?:\w+:)?dimension\s+ref\s*=\s*"([^"]*)"', sheet_xml[:65536])
            if m:
                ends = [parse_ref(p) for p in m.group(1).split(":")]
                if all(ends):
                    box = (ends[0][0], ends[0][1], ends[-1][0], ends[-1][1])
    if box is None:
        box = (1, 1, 10, 100)
    c1, r1, c2, r2 = box
    width = min(c2 - c1 + 1, 100)
    height = max(1, min(r2 - r1 + 1, CELLS_PER_SHEET // width))
    return "%s%d:%s%d" % (column_letters(c1), r1, column_letters(c1 + width - 1), r1 + height - 1)


def formula_cells(sheet_xml, limit=FORMULAS_PER_SHEET):
    refs = []
    if not sheet_xml:
        return refs
    for attrs, _, inner in CELL_RE.findall(sheet_xml):
        if inner and re.search(r"<(?:\w+:)?f\b", inner):
            m = R_ATTR_RE.search(attrs)
            if m and parse_ref(m.group(1)):
                refs.append(m.group(1))
                if len(refs) == limit:
                    break
    return refs
