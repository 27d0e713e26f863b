"""Every read tool over every file of the corpus: each call answers with a result or a clean
error result within its deadline, the server stays alive, and no temporary file is left behind.
The outcomes are compared with expected.tsv (one line per file and tool); on a mismatch the diff
is printed. TABULON_CORPUS_REGENERATE=1 rewrites the table instead.

usage: corpus_sweep.py <server binary>
"""

import difflib
import hashlib
import json
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import corpus_lib  # noqa: E402

EXPECTED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "expected.tsv")
TOOLS = ("list_sheets", "read_excel_range", "get_cell_formula", "list_named_ranges",
         "list_data_validations")
# A sheet name asked for when the sheet list cannot be read, so that every tool meets the file.
FALLBACK_SHEET = "Sheet1"


class Outcomes:
    """The answers of one tool on one file, folded into one table cell."""

    def __init__(self):
        self.ok = 0
        self.failed = 0
        self.digest = hashlib.sha256()
        self.errors = []

    def add(self, is_error, text, path):
        if is_error:
            message = text.replace(path, "<file>")
            if len(message) > 160:
                message = message[:160] + "..."
            if message not in self.errors:
                self.errors.append(message)
            self.failed += 1
        else:
            self.ok += 1
            self.digest.update(text.encode() + b"\0")

    def summary(self):
        parts = []
        if self.ok:
            parts.append("ok %d %s" % (self.ok, self.digest.hexdigest()[:12]))
        if self.errors:
            parts.append("error %d: %s" % (self.failed, " | ".join(self.errors)))
        return "; ".join(parts) if parts else "no calls"


def sweep_file(server, name, stats):
    path = os.path.join(corpus_lib.CORPUS_DIR, name)
    outcomes = {tool: Outcomes() for tool in TOOLS}

    def call(tool, **arguments):
        is_error, text = server.call(tool, path=path, **arguments)
        outcomes[tool].add(is_error, text, path)
        stats["calls"] += 1
        return is_error, text

    is_error, text = call("list_sheets")
    sheets = []
    if not is_error and text != "null":
        sheets = json.loads(text)
    package = corpus_lib.Package(path)
    parts = package.sheet_parts()
    for sheet in sheets or [FALLBACK_SHEET]:
        xml = package.sheet_text(parts.get(sheet))
        call("read_excel_range", sheetName=sheet, range=corpus_lib.used_range(xml))
        for ref in corpus_lib.formula_cells(xml) or (["A1"] if not sheets else []):
            call("get_cell_formula", sheetName=sheet, cell=ref)
        call("list_data_validations", sheetName=sheet)
    call("list_named_ranges")
    if not server.alive():
        raise AssertionError("server does not answer ping after " + name)
    return ["%s\t%s\t%s" % (name, tool, outcomes[tool].summary()) for tool in TOOLS]


def main():
    binary = sys.argv[1]
    corpus_lib.require_corpus()
    timeout = float(os.environ.get("TABULON_CORPUS_CALL_TIMEOUT", "120"))
    failures = []
    with tempfile.TemporaryDirectory(prefix="tabulon-corpus-") as work:
        server_tmp = os.path.join(work, "tmp")
        os.mkdir(server_tmp)
        env = dict(os.environ, TMPDIR=server_tmp)
        server = corpus_lib.Server(binary, env=env, call_timeout=timeout)
        stats = {"calls": 0}
        lines = []
        files = corpus_lib.corpus_files()
        for name in files:
            try:
                lines.extend(sweep_file(server, name, stats))
            except (TimeoutError, corpus_lib.ServerDied, AssertionError) as e:
                failures.append("%s: %s" % (name, e))
                server.proc.kill()
                server.close()
                server = corpus_lib.Server(binary, env=env, call_timeout=timeout)
        status = server.close()
        if status != 0:
            failures.append("server exit status %d at end of input:\n%s" %
                            (status, server.stderr_text()[-4000:]))
        left = os.listdir(server_tmp)
        if left:
            failures.append("temporary files left behind: %s" % left)
    print("corpus sweep: %d files, %d calls" % (len(files), stats["calls"]))

    table = "\n".join(lines) + "\n"
    if os.environ.get("TABULON_CORPUS_REGENERATE") == "1":
        with open(EXPECTED, "w", encoding="utf-8") as f:
            f.write(table)
        print("wrote " + EXPECTED)
    else:
        with open(EXPECTED, encoding="utf-8") as f:
            expected = f.read()
        if expected != table:
            diff = difflib.unified_diff(expected.splitlines(), table.splitlines(),
                                        "expected.tsv", "this run", lineterm="")
            failures.append("outcomes differ from expected.tsv "
                            "(TABULON_CORPUS_REGENERATE=1 rewrites it):\n" + "\n".join(diff))
    for failure in failures:
        print("FAIL " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
