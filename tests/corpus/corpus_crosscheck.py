"""Cross-checks over the corpus against independent readers, and round trips of the changing
tools.

- sheet names, plain cell values (numbers in General format compared numerically, strings,
  booleans, errors), defined names and data validations against openpyxl, where openpyxl reads
  the file;
- displayed texts of dates and formatted numbers against LibreOffice's CSV export of every sheet;
- on a copy of every file that opens: a name added, edited and removed (and on a second copy only
  added); afterwards the copy passes `unzip -t`, every part the save does not rewrite keeps its
  uncompressed bytes, openpyxl reads it where it read the original (the same sheets, cells, names
  and rules) and LibreOffice exports the same CSV as from the original.

Mismatches that are deliberate are listed in KNOWN_DIFFERENCES with their reason; any other
mismatch fails. LibreOffice is skipped when TABULON_SANITIZER_PASS=1 or soffice is missing.

usage: corpus_crosscheck.py <server binary>
"""

import csv
import json
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile

csv.field_size_limit(1 << 24)

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import corpus_lib  # noqa: E402

PYTHON = "/usr/bin/python3"  # the system's Python, which has openpyxl
OFFICE_BATCH = 60
CSV_FILTER = "csv:Text - txt - csv (StarCalc):44,34,76,1,,1033,false,true,true,false,false,-1"
REWRITTEN = {"xl/workbook.xml", "_rels/.rels", "xl/_rels/workbook.xml.rels", "xl/styles.xml",
             "xl/theme/theme1.xml", "xl/calcChain.xml", "[Content_Types].xml"}

# Files not given to LibreOffice, with the reason.
OFFICE_SKIPPED = {
    "poi__poc-shared-strings.xlsx": "its 12,000 cells each show a shared string of 500 KB: the "
                                    "CSV export would be 6 GB",
}

# Deliberate differences, each written up in docs/fidelity.md: (check, file name or None for
# any file, regular expression over the mismatch text, reason).
KNOWN_DIFFERENCES = [
    ("sheet names", None, r"^openpyxl \[\], tabulon \[.+\]$",
     "openpyxl 3.0 reads no sheet of a Strict Open XML package; strict namespaces are read as "
     "their transitional equivalents here"),
    ("sheet names", "edr__Test_git_issue_68_NullSheetPath.xlsm", r"tabulon \['Sheet1', ' '\]",
     "every sheet element is listed here, also one whose relationship id names no part; "
     "openpyxl drops it"),
    ("sheet names", "poi__xlsx-corrupted.xlsx", r"tabulon does not open it",
     "the package relationships part is not XML, so the workbook part counts as missing and the "
     "open fails with EOF; openpyxl falls back to xl/workbook.xml"),
    ("cells", None, r"string '[^']*_x000[dD]_[^']*' format 'General': tabulon '[^']*\\r",
     "_xHHHH_ escapes in strings are decoded here (ECMA-376 ST_Xstring), as LibreOffice does; "
     "openpyxl leaves them as written"),
    ("cells", None, r"is not a worksheet$",
     "dialog and macro sheets are refused here as no worksheets; openpyxl reads them as "
     "worksheets"),
    ("validations", None, r"is not a worksheet$",
     "dialog and macro sheets are refused here as no worksheets; openpyxl reads them as "
     "worksheets"),
    ("validations", None, r"^[^:]*: (show(Error|Input)Message: openpyxl True, tabulon False(; )?)+$",
     "an absent showErrorMessage or showInputMessage attribute is false here, as the file "
     "format's default; openpyxl 3.0 reads it as true"),
    ("validations", None, r"formula1: openpyxl '\"[^']*\"', tabulon '&quot;",
     "formula texts decode only &amp;, &lt; and &gt;; a stored &quot; stays as written"),
    ("names", None, r"^tabulon \('_xlnm\.",
     "openpyxl moves the built-in _xlnm names (print area, print titles, filter database) out of "
     "its list of defined names; every definedName element is listed here"),
    ("formatted", None, r"format '(mm-dd-yy|m/d/yy h:mm)'",
     "built-in formats 14 and 22 show their own codes here; LibreOffice shows its locale's date "
     "with a four-digit year"),
    ("formatted", None, r" (date '(1900-0[12]-|\d\d:\d\d)|number ([0-9]|[1-5][0-9]|60)(\.\d+)? )",
     "serials before 1 March 1900 count from 1 January 1900 as serial 1 here, with the 29 "
     "February 1900 of ECMA-376's 1900 system and day 0 for times; LibreOffice counts from 30 "
     "December 1899 without that day"),
    ("formatted", None, r"format '[^']*[dmyhsDMYHS][^']*': tabulon '-[\d.]+' LibreOffice",
     "a negative value in a date or time section shows unchanged here; LibreOffice formats "
     "negative times"),
    ("formatted", None, r" date '[^']*:\d\d\.\d+'",
     "without a fractional-second placeholder the time rounds to the nearest second here; past "
     "serial 61 it is taken to whole seconds before fractional placeholders; LibreOffice cuts"),
    ("formatted", None, r"format '[^']*_ '",
     "white space around a code is ignored, so a closing \"_ \" adds no space here"),
    ("formatted", None, r"format '[^']*\[[<>=]",
     "conditions in brackets are not evaluated here; sections keep their places by position"),
    ("formatted", None, r"format '[^']*[0#]E\+0'",
     "scientific codes other than 0.00E+00 show the value unchanged here"),
    ("formatted", None, r"format 'A/P'",
     "A/P shows A or P as written here, as Excel does; LibreOffice lower-cases it"),
    ("formatted", None, r"tabulon '[^']*\.' LibreOffice",
     "the point stays where the code has decimal placeholders"),
    ("formatted", None, r"\[\$[^\]]*-[0-9A-Fa-f]+\]",
     "language and currency tags: symbols stand where the code puts them here; LibreOffice "
     "applies the language's own pattern"),
    ("formatted", None, r" date '[^']*' format '[^']*': tabulon '\d{4}-\d\d-\d\dT",
     "date cells convert only the ISO forms ending in Z and the basic form; the extended form "
     "without Z shows as stored"),
    ("formatted", None, r"format 'h:mm:ss': tabulon '\d\d:",
     "built-in format 21 is hh:mm:ss here; openpyxl and LibreOffice take it as h:mm:ss"),
    ("formatted", None, r"format '#(\\\\)? \?+/[?0-9]+'",
     "fractions take the last continued-fraction convergent within the denominator's digits "
     "here; LibreOffice takes the closest fraction and pads differently"),
    ("formatted", "sheetjs__LONumbers.xlsx", r"format '(S|HH\[MM?\])'",
     "LibreOffice's own codes (a bare S, HH[M]) that Excel reads otherwise"),
    ("round trip", None, r"openpyxl reads other [a-z]+ \(it read no sheet of the original\)",
     "a save writes the parts it parses (workbook, relationships, styles, theme) in transitional "
     "namespaces; openpyxl, which reads no strict package, then finds the sheets of a strict one "
     "but not their strict cells"),
    ("round trip LibreOffice", None, r"LibreOffice reads the copy but not the original",
     "a save writes entry names with \"/\" (backslashes are normalised at open), so LibreOffice "
     "reads the saved copy of a package whose backslash names it could not read"),
    ("round trip LibreOffice", None, r"volatile functions",
     "LibreOffice recalculates volatile functions (NOW, TODAY, RAND, OFFSET, INDIRECT) at load"),
    ("round trip", "xlnt__1_powerpoint_presentation.xlsx",
     r"failed to save file: unsupported workbook file format",
     "a presentation renamed .xlsx: the save refuses to write workbook elements into it"),
    ("round trip LibreOffice", "poi__clusterfuzz-testcase-minimized-POIXSSFFuzzer-"
     "5937385319563264.xlsx", r"CSV export differs",
     "the original fails its own checksums; the save copies the stored bytes as they are"),
    ("round trip", None, r"the original's parts do not read: Bad CRC-32",
     "the original fails its own checksums, so its parts cannot be compared"),
    ("round trip", None, r"failed to save file: zip: \"[^\"]*\": data is longer than its "
     r"declared size",
     "an entry of the original inflates past its declared size; the save refuses to copy it"),
]


class Report:
    def __init__(self):
        self.counts = {}
        self.mismatches = []
        self.documented = {}

    def agree(self, check, n=1):
        c = self.counts.setdefault(check, [0, 0])
        c[0] += n

    def differ(self, check, name, text):
        c = self.counts.setdefault(check, [0, 0])
        c[1] += 1
        for known_check, known_file, pattern, reason in KNOWN_DIFFERENCES:
            if known_check == check and known_file in (None, name) and re.search(pattern, text):
                self.documented.setdefault((check, reason), []).append("%s: %s" % (name, text))
                return
        self.mismatches.append("%s %s: %s" % (check, name, text))


def run(command, timeout=600, **kwargs):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          timeout=timeout, **kwargs)


def openpyxl_records(paths, out):
    """Runs openpyxl_dump.py until every path has a record; a path that kills or hangs it gets a
    record saying so."""
    os.makedirs(out, exist_ok=True)
    for _ in range(len(paths) + 1):
        try:
            run([PYTHON, os.path.join(HERE, "openpyxl_dump.py"), out] + paths, timeout=900)
        except subprocess.TimeoutExpired:
            pass
        started = [f for f in os.listdir(out) if f.endswith(".started")]
        if not started:
            break
        for marker in started:
            with open(os.path.join(out, marker[:-len(".started")]), "w") as f:
                json.dump({"ok": False, "error": "openpyxl crashed or hung"}, f)
            os.remove(os.path.join(out, marker))
    records = {}
    for path in paths:
        with open(os.path.join(out, os.path.basename(path) + ".json"), encoding="utf-8") as f:
            records[path] = json.load(f)
    return records


def office_csv(paths, out, profile):
    """LibreOffice's CSV export of every sheet: {path: {sheet name: rows}}, or {path: None} for
    a file that LibreOffice did not convert. One soffice process converts a batch of files; when
    it ends abnormally, the last file it announced is taken as the cause and left out, and the
    files it had not reached are converted by a new process."""
    os.makedirs(out, exist_ok=True)
    failed = set()
    # One process takes at most OFFICE_BATCH files: a long run of documents ends LibreOffice
    # part way without a word.
    batches = ([paths[i:i + OFFICE_BATCH] for i in range(0, len(paths), OFFICE_BATCH)]
               if not os.listdir(out) else [])
    attempt = 0
    while batches:
        remaining = batches.pop(0)
        result = run(["soffice", "--headless",
                      "-env:UserInstallation=file://%s-%d" % (profile, attempt),
                      "--convert-to", CSV_FILTER, "--outdir", out] + remaining,
                     timeout=1800, cwd=out)
        if result.returncode == 0:
            continue
        # A process that ended abnormally leaves its profile locked: the next one takes another.
        attempt += 1
        announced = re.findall(r"^convert (.*?) using filter",
                               result.stdout.decode("utf-8", "replace"), re.M)
        reached = [p for p in remaining if p in set(announced)]
        suspect = reached[-1] if reached else remaining[0]
        failed.add(suspect)
        rest = [p for p in remaining[remaining.index(suspect) + 1:] if p not in reached]
        if rest:
            batches.insert(0, rest)
    exported = {}
    for path in paths:
        stem = os.path.splitext(os.path.basename(path))[0]
        sheets = {}
        for f in os.listdir(out):
            if f.startswith(stem + "-") and f.endswith(".csv"):
                with open(os.path.join(out, f), encoding="utf-8", errors="replace",
                          newline="") as handle:
                    sheets[f[len(stem) + 1:-4]] = list(csv.reader(handle))
        exported[path] = None if path in failed else sheets
    return exported


def first_difference(before, after):
    """Where two CSV exports first differ, for the failure message."""
    if after is None:
        return "LibreOffice did not convert the copy"
    for sheet in sorted(set(before) | set(after)):
        rows, others = before.get(sheet), after.get(sheet)
        if rows is None or others is None:
            return "sheet %r only in %s" % (sheet, "the copy" if rows is None else "the original")
        for i in range(max(len(rows), len(others))):
            a = rows[i] if i < len(rows) else None
            b = others[i] if i < len(others) else None
            if a != b:
                return ("sheet %r row %d: %r, then %r" % (sheet, i + 1, a, b))[:300]
    return "no difference"


def has_volatile(path):
    """Whether a worksheet of the package calls a function that LibreOffice recalculates at load."""
    package = corpus_lib.Package(path)
    return any(re.search(r"\b(NOW|TODAY|RAND|RANDBETWEEN|OFFSET|INDIRECT|CELL|INFO)\(",
                         package.sheet_text(part) or "")
               for part in package.sheet_parts().values())


def cells_of(text):
    if text == "null":
        return {}
    return {c["cell"]: c.get("value", "") for c in json.loads(text)}


def general_number_agrees(shown, value):
    try:
        number = float(shown)
    except ValueError:
        return False
    tolerance = 1e-5 if "E" in shown else 1e-9
    return math.isclose(number, float(value), rel_tol=tolerance, abs_tol=1e-300)


def check_cells(report, server, path, name, sheet, record, office):
    columns, rows = record["boxes"][sheet]
    if rows == 0:
        return
    box = "A1:%s%d" % (corpus_lib.column_letters(columns), rows)
    is_error, text = server.call("read_excel_range", path=path, sheetName=sheet, range=box)
    if is_error:
        report.differ("cells", name, "%s!%s: %s" % (sheet, box, text))
        return
    shown = cells_of(text)
    for ref, kind, value, code in record["cells"][sheet]:
        ours = shown.get(ref, "")
        where = "%s!%s %s %r format %r: tabulon %r" % (sheet, ref, kind, value, code, ours)
        general = code in ("General", "@") or code is None
        if kind == "bool":
            check, agrees = "cells", ours == ("TRUE" if value else "FALSE")
        elif kind == "number" and general:
            check, agrees = "cells", general_number_agrees(ours, value)
        elif kind in ("string", "error") and general:
            check, agrees = "cells", ours == value
        elif kind in ("number", "date") and office is not None:
            column, row = corpus_lib.parse_ref(ref)
            table = office.get(sheet, [])
            theirs = table[row - 1][column - 1] if row <= len(table) and column <= len(
                table[row - 1]) else ""
            check, agrees = "formatted", ours == theirs
            where += " LibreOffice %r" % theirs
        else:
            continue
        if agrees:
            report.agree(check)
        else:
            report.differ(check, name, where)


def check_names(report, server, path, name, record):
    is_error, text = server.call("list_named_ranges", path=path)
    if is_error:
        report.differ("names", name, text)
        return
    ours = [(n["name"], n["ref"], n.get("sheet"), n.get("comment", "")) for n in json.loads(text)]
    theirs = [(n["name"], n["ref"], n["sheet"], n["comment"]) for n in record["names"]]
    for item in theirs:
        if item in ours:
            report.agree("names")
        else:
            report.differ("names", name, "openpyxl %r missing from %r" % (item, ours))
    for item in ours:
        if item not in theirs:
            report.differ("names", name, "tabulon %r not in openpyxl" % (item,))


def check_validations(report, server, path, name, sheet, record):
    is_error, text = server.call("list_data_validations", path=path, sheetName=sheet)
    if is_error:
        report.differ("validations", name, "%s: %s" % (sheet, text))
        return
    ours = json.loads(text)
    theirs = record["validations"][sheet]
    for i, rule in enumerate(theirs):
        mine = dict(ours[i]) if i < len(ours) else {}
        # openpyxl writes a one-cell range such as A1:A1 as A1; the stored form is kept here.
        mine["sqref"] = sorted(re.sub(r"^([A-Z]+[0-9]+):\1$", r"\1", r)
                               for r in mine.get("sqref", "").split())
        differences = []
        for key, value in rule.items():
            got = mine.get(key, False if isinstance(value, bool) else
                           None if key in ("errorStyle", "errorTitle", "error", "promptTitle",
                                           "prompt") else "")
            if got != value:
                differences.append("%s: openpyxl %r, tabulon %r" % (key, value, got))
        if differences:
            report.differ("validations", name, "%s rule %d: %s" % (sheet, i, "; ".join(
                differences)))
        else:
            report.agree("validations")


def part_bytes(path):
    """Uncompressed bytes by part name, the names normalised as the open normalises them."""
    parts = {}
    with zipfile.ZipFile(path) as z:
        for info in z.infolist():
            name = info.filename.replace("\\", "/")
            for known in ("[Content_Types].xml", "xl/sharedStrings.xml"):
                if name.lower() == known.lower():
                    name = known
            parts[name] = z.read(info)
    return parts


def rewritten_parts(path):
    """The parts a save writes anew: the fixed ones, the workbook part and its relationships."""
    parts = set(REWRITTEN)
    workbook = corpus_lib.Package(path).workbook_part()
    if workbook:
        folder, base = os.path.split(workbook)
        parts.update({workbook, os.path.join(folder, "_rels", base + ".rels")})
    return parts


def round_trip(report, server, source, work, name, record, check_office):
    """Changes two copies of the file; returns the copies for the LibreOffice comparison."""
    extension = os.path.splitext(name)[1]
    stem = os.path.splitext(name)[0]
    copies = []
    for variant, steps in (
            ("cycle", [("add_named_range", {"name": "FidelityCheck", "ref": "$A$1",
                                            "comment": "added"}),
                       ("edit_named_range", {"name": "FidelityCheck", "newName": "FidelityEdit",
                                             "newComment": "edited"}),
                       ("remove_named_range", {"name": "FidelityEdit"})]),
            ("added", [("add_named_range", {"name": "FidelityCheck", "ref": "$A$1"})])):
        copy = os.path.join(work, "%s-%s%s" % (stem, variant, extension))
        shutil.copyfile(source, copy)
        failed = False
        for tool, arguments in steps:
            is_error, text = server.call(tool, path=copy, **arguments)
            if is_error:
                report.differ("round trip", name, "%s %s: %s" % (variant, tool, text))
                failed = True
                break
        if failed:
            continue
        unzip = run(["unzip", "-tq", copy], timeout=120)
        if unzip.returncode != 0:
            report.differ("round trip", name, "%s: unzip -t: %s" % (variant, unzip.stdout[-300:]))
        else:
            report.agree("round trip")
        rewritten = rewritten_parts(source)
        try:
            before = part_bytes(source)
        except Exception as e:
            before = {}
            report.differ("round trip", name, "%s: the original's parts do not read: %s" %
                          (variant, e))
        try:
            after = part_bytes(copy)
            changed = sorted(p for p in before if p not in rewritten and after.get(p) != before[p])
        except Exception as e:
            changed = ["the copy's parts do not read: %s" % e]
        if changed:
            report.differ("round trip", name, "%s: parts changed: %s" % (variant, changed))
        elif before:
            report.agree("round trip")
        copies.append((variant, copy))
    return copies


def main():
    binary = sys.argv[1]
    corpus_lib.require_corpus()
    timeout = float(os.environ.get("TABULON_CORPUS_CALL_TIMEOUT", "120"))
    use_office = (os.environ.get("TABULON_SANITIZER_PASS") != "1" and
                  shutil.which("soffice") is not None)
    report = Report()
    with tempfile.TemporaryDirectory(prefix="tabulon-crosscheck-") as work:
        server_tmp = os.path.join(work, "tmp")
        os.mkdir(server_tmp)
        server = corpus_lib.Server(binary, env=dict(os.environ, TMPDIR=server_tmp),
                                   call_timeout=timeout)
        paths = [os.path.join(corpus_lib.CORPUS_DIR, n) for n in corpus_lib.corpus_files()]
        opened = {}
        for path in paths:
            is_error, text = server.call("list_sheets", path=path)
            if not is_error:
                opened[path] = json.loads(text) or []
        # The readers' view of the corpus itself may be kept between runs while developing.
        cache = os.environ.get("TABULON_CROSSCHECK_CACHE") or work
        records = openpyxl_records(paths, os.path.join(cache, "openpyxl"))
        office = {}
        if use_office:
            office = office_csv(sorted(p for p in opened
                                       if os.path.basename(p) not in OFFICE_SKIPPED),
                                os.path.join(cache, "csv"),
                                os.path.join(work, "profile"))

        trips = os.path.join(work, "trips")
        os.mkdir(trips)
        copies = {}
        for path in paths:
            name = os.path.basename(path)
            record = records[path]
            if path in opened and record["ok"]:
                sheets = opened[path]
                if sheets == record["sheets"]:
                    report.agree("sheet names")
                else:
                    report.differ("sheet names", name, "openpyxl %r, tabulon %r" %
                                  (record["sheets"], sheets))
                for sheet in record["cells"]:
                    if sheet not in sheets:
                        continue
                    check_cells(report, server, path, name, sheet, record, office.get(path))
                    check_validations(report, server, path, name, sheet, record)
                check_names(report, server, path, name, record)
            elif record["ok"]:
                report.differ("sheet names", name, "openpyxl reads it, tabulon does not open it")
            if path in opened:
                for variant, copy in round_trip(report, server, path, trips, name, record,
                                                use_office):
                    copies[copy] = (path, variant)

        copy_records = openpyxl_records(sorted(copies), os.path.join(work, "openpyxl-copies"))
        for copy, (path, variant) in sorted(copies.items()):
            name = os.path.basename(path)
            before, after = records[path], copy_records[copy]
            if before["ok"] and not after["ok"]:
                report.differ("round trip", name, "%s: openpyxl fails: %s" % (variant,
                                                                            after["error"]))
                continue
            if before["ok"]:
                for key in ("sheets", "cells", "validations"):
                    if before[key] == after[key]:
                        report.agree("round trip")
                    else:
                        report.differ("round trip", name, "%s: openpyxl reads other %s%s" % (
                            variant, key, " (it read no sheet of the original)"
                            if not before["sheets"] else ""))
                names = [n for n in after["names"] if n["name"] != "FidelityCheck"]
                if names == before["names"]:
                    report.agree("round trip")
                else:
                    report.differ("round trip", name, "%s: openpyxl reads other names" % variant)
        if use_office:
            exported = office_csv(sorted(c for c, (p, _) in copies.items() if p in office),
                                  os.path.join(work, "csv-copies"),
                                  os.path.join(work, "profile"))
            for copy, (path, variant) in sorted(copies.items()):
                if office.get(path) is None:
                    continue
                if exported[copy] == office[path]:
                    report.agree("round trip LibreOffice")
                elif not office[path] and exported[copy]:
                    report.differ("round trip LibreOffice", os.path.basename(path),
                                  "%s: LibreOffice reads the copy but not the original" % variant)
                else:
                    report.differ("round trip LibreOffice", os.path.basename(path),
                                  "%s: CSV export differs%s: %s" % (
                                      variant, " (volatile functions)" if has_volatile(path)
                                      else "", first_difference(office[path], exported[copy])))
        status = server.close()
        left = os.listdir(server_tmp)

    print("files: %d, opened by tabulon: %d, read by openpyxl: %d, tool calls: %d" %
          (len(paths), len(opened), sum(1 for r in records.values() if r["ok"]),
           server.next_id - 2))
    for check, (agreed, differed) in sorted(report.counts.items()):
        print("%-24s agree %6d  differ %5d" % (check, agreed, differed))
    for (check, reason), items in sorted(report.documented.items()):
        print("documented difference (%s, %d): %s" % (check, len(items), reason))
        for item in items[:3]:
            print("    " + item)
    failures = list(report.mismatches)
    if status != 0:
        failures.append("server exit status %d" % status)
    if left:
        failures.append("temporary files left behind: %s" % left)
    for failure in failures:
        print("FAIL " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
