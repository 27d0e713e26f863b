#!/usr/bin/python3
"""Writes the benchmark workbooks, the same bytes on every run.

Usage: /usr/bin/python3 bench/gen_workbooks.py [OUTDIR] [NAME ...]

OUTDIR defaults to $BENCH_BOOKS, else /tmp/tabulon-bench-books. NAME is one of
  big      sheet Data: 100,000 rows x 10 columns (shared strings, five number formats, a
           shared formula), sheet Notes (a merged area), 20 defined names
  huge     the same with 400,000 rows
  wide     one sheet of 2,000 rows x 200 numeric columns
  many     300 sheets of 10 x 10 cells
  rowsN    the big layout with N rows (rows10000 has 10,000)
and defaults to big, wide, many and huge. Each file is written as NAME.xlsx.tmp and renamed when
complete, so a reader never sees half a workbook. Only the standard library is used: entries are
deflated by zlib at its default level with a fixed time stamp, and every cell is a function of its
row and column, so a second run writes identical files.
"""
import hashlib
import math
import os
import sys
import time
import zipfile

ENTRY_TIME = (2024, 1, 2, 3, 4, 6)
STRING_COUNT = 50_000  # distinct texts in the shared-strings part of the Data layout

XML_HEAD = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
OFFICE_RELS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PACKAGE_RELS = "http://schemas.openxmlformats.org/package/2006/relationships"
SHEET_TYPE = "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"


def column_name(number):
    """1 -> A, 27 -> AA."""
    name = ""
    while number > 0:
        number, rest = divmod(number - 1, 26)
        name = chr(ord("A") + rest) + name
    return name


def escape(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


# Cell formats: 0 General, 1 "0.00", 2 the short date, 3 "0.00%", 4 our own accounting-like
# format, 5 a bold font.
OWN_FORMAT = "#,##0.00;[Red](#,##0.00)"
STYLES = (
    XML_HEAD + f'<styleSheet xmlns="{MAIN}">'
    f'<numFmts count="1"><numFmt numFmtId="164" formatCode="{OWN_FORMAT}"/></numFmts>'
    '<fonts count="2">'
    '<font><sz val="11"/><name val="Calibri"/><family val="2"/></font>'
    '<font><b/><sz val="11"/><name val="Calibri"/><family val="2"/></font>'
    '</fonts>'
    '<fills count="2"><fill><patternFill patternType="none"/></fill>'
    '<fill><patternFill patternType="gray125"/></fill></fills>'
    '<borders count="1"><border><left/><right/><top/><bottom/><diagonal/></border></borders>'
    '<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>'
    '<cellXfs count="6">' + "".join(
        f'<xf numFmtId="{number_format}" fontId="{font}" fillId="0" borderId="0" xfId="0"{extra}/>'
        for number_format, font, extra in [
            (0, 0, ""), (2, 0, ' applyNumberFormat="1"'), (14, 0, ' applyNumberFormat="1"'),
            (10, 0, ' applyNumberFormat="1"'), (164, 0, ' applyNumberFormat="1"'),
            (0, 1, ' applyFont="1"')]) +
    '</cellXfs>'
    '<cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles>'
    '<dxfs count="0"/><tableStyles count="0"/></styleSheet>')


# ---- the Data layout (big, huge, rowsN) -----------------------------------------------------

# Words of the shared texts, with characters that must be escaped and some outside ASCII.
WORDS = ("amber", "birch", "cedar", "dune", "ember", "fjord", "grove", "heath", "inlet",
         "juniper", "knoll", "larch", "marsh", "P&L", "<draft>", "\u00e9t\u00e9", "\u6771\u4eac",
         "zephyr")


def shared_text(index):
    return f"Customer {index:05d} {WORDS[index % len(WORDS)]} {WORDS[index * 5 % len(WORDS)]}"


def whole_number(row):
    return row * 2654435761 % 1000003 - 500000


def note(row):
    return f"Note {row} <b>&c" if row % 50 == 0 else f"Note {row}"


def data_row(row, rows):
    """The XML of one row of the Data sheet: A integer, B "0.00", C a shared text, D a date,
    E a percentage, F an inline text, G a boolean, H =A*2 (one shared formula for the column),
    I the own format, J a float with every digit."""
    a = whole_number(row)
    if row == 1:
        formula = f'<f t="shared" ref="H1:H{rows}" si="0">A1*2</f>'
    else:
        formula = '<f t="shared" si="0"/>'
    return (
        f'<row r="{row}" spans="1:10">'
        f'<c r="A{row}"><v>{a}</v></c>'
        f'<c r="B{row}" s="1"><v>{row * 7919 % 100000 / 37.0!r}</v></c>'
        f'<c r="C{row}" t="s"><v>{row * 7919 % STRING_COUNT}</v></c>'
        f'<c r="D{row}" s="2"><v>{36526 + row * 37 % 9000}</v></c>'
        f'<c r="E{row}" s="3"><v>{row * 31 % 10000 / 10000!r}</v></c>'
        f'<c r="F{row}" t="inlineStr"><is><t>{escape(note(row))}</t></is></c>'
        f'<c r="G{row}" t="b"><v>{int(row % 3 == 0)}</v></c>'
        f'<c r="H{row}">{formula}<v>{2 * a}</v></c>'
        f'<c r="I{row}" s="4"><v>{(row * 104729 % 200001 - 100000) / 8.0!r}</v></c>'
        f'<c r="J{row}"><v>{math.sqrt(row) * 1234.56789!r}</v></c>'
        '</row>')


def defined_names(rows):
    """Seventeen column names, one name local to Notes, a constant with a comment and the print
    area of Data."""
    names = []
    for k in range(17):
        column = column_name(k % 10 + 1)
        names.append(f'<definedName name="Col{k:02d}_{column}">'
                     f'Data!${column}$1:${column}${rows}</definedName>')
    names.append('<definedName name="NotesTitle" localSheetId="1">Notes!$A$1</definedName>')
    names.append('<definedName name="Rate" comment="constant, not a range">0.0725</definedName>')
    names.append(f'<definedName name="_xlnm.Print_Area" localSheetId="0">'
                 f'Data!$A$1:$J${rows}</definedName>')
    return "".join(names)


def notes_sheet(rows):
    def text(ref, value, style=""):
        return f'<c r="{ref}" t="inlineStr"{style}><is><t>{value}</t></is></c>'
    bold = ' s="5"'
    return (worksheet_start("A1:C4", selected=False) +
            f'<row r="1">{text("A1", "Benchmark workbook", bold)}</row>'
            f'<row r="2">{text("A2", "rows")}<c r="B2"><v>{rows}</v></c></row>'
            f'<row r="3">{text("A3", "generated by")}{text("B3", "gen_workbooks.py")}</row>'
            f'<row r="4">{text("A4", "merged")}</row>' +
            worksheet_end('<mergeCells count="1"><mergeCell ref="A4:C4"/></mergeCells>'))


# ---- package parts --------------------------------------------------------------------------

def worksheet_start(dimension, selected):
    view = ' tabSelected="1"' if selected else ""
    return (XML_HEAD + f'<worksheet xmlns="{MAIN}" xmlns:r="{OFFICE_RELS}">'
            f'<dimension ref="{dimension}"/>'
            f'<sheetViews><sheetView workbookViewId="0"{view}/></sheetViews>'
            '<sheetFormatPr defaultRowHeight="15"/><sheetData>')


def worksheet_end(after_data=""):
    return ('</sheetData>' + after_data +
            '<pageMargins left="0.7" right="0.7" top="0.75" bottom="0.75" header="0.3" '
            'footer="0.3"/></worksheet>')


def content_types(sheets, shared_strings):
    parts = [("/xl/workbook.xml", "sheet.main+xml")]
    parts += [(f"/xl/worksheets/sheet{i}.xml", "worksheet+xml") for i in range(1, sheets + 1)]
    parts.append(("/xl/styles.xml", "styles+xml"))
    if shared_strings:
        parts.append(("/xl/sharedStrings.xml", "sharedStrings+xml"))
    overrides = "".join(
        f'<Override PartName="{name}" '
        f'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.{kind}"/>'
        for name, kind in parts)
    return (XML_HEAD +
            '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
            '<Default Extension="rels" '
            'ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
            '<Default Extension="xml" ContentType="application/xml"/>' + overrides +
            '<Override PartName="/docProps/core.xml" '
            'ContentType="application/vnd.openxmlformats-package.core-properties+xml"/>'
            '<Override PartName="/docProps/app.xml" '
            'ContentType="application/vnd.openxmlformats-officedocument.extended-properties+xml"/>'
            '</Types>')


def relationships(targets):
    """targets: (type, target) in order; ids are rId1, rId2, ..."""
    return (XML_HEAD + f'<Relationships xmlns="{PACKAGE_RELS}">' + "".join(
        f'<Relationship Id="rId{i}" Type="{kind}" Target="{target}"/>'
        for i, (kind, target) in enumerate(targets, 1)) + '</Relationships>')


PACKAGE_ROOT = relationships([
    (OFFICE_RELS + "/officeDocument", "xl/workbook.xml"),
    (PACKAGE_RELS + "/metadata/core-properties", "docProps/core.xml"),
    (OFFICE_RELS + "/extended-properties", "docProps/app.xml"),
])


def workbook_parts(sheet_names, shared_strings, names=""):
    """workbook.xml and its relationships: the sheets, the styles, maybe the shared strings."""
    sheets = "".join(f'<sheet name="{escape(name)}" sheetId="{i}" r:id="rId{i}"/>'
                     for i, name in enumerate(sheet_names, 1))
    book = (XML_HEAD + f'<workbook xmlns="{MAIN}" xmlns:r="{OFFICE_RELS}">'
            '<workbookPr defaultThemeVersion="164011"/>'
            '<bookViews><workbookView xWindow="0" yWindow="0" windowWidth="28800" '
            'windowHeight="12300"/></bookViews>'
            f'<sheets>{sheets}</sheets>' +
            (f'<definedNames>{names}</definedNames>' if names else "") +
            '<calcPr calcId="191029"/></workbook>')
    targets = [(OFFICE_RELS + "/worksheet", f"worksheets/sheet{i}.xml")
               for i in range(1, len(sheet_names) + 1)]
    targets.append((OFFICE_RELS + "/styles", "styles.xml"))
    if shared_strings:
        targets.append((OFFICE_RELS + "/sharedStrings", "sharedStrings.xml"))
    return book, relationships(targets)


def document_properties(title, sheet_names):
    core = (XML_HEAD + '<cp:coreProperties '
            'xmlns:cp="http://schemas.openxmlformats.org/package/2006/metadata/core-properties" '
            'xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:dcterms="http://purl.org/dc/terms/" '
            'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">'
            f'<dc:title>{escape(title)}</dc:title><dc:creator>tabulon benchmarks</dc:creator>'
            '<dcterms:created xsi:type="dcterms:W3CDTF">2024-01-02T03:04:06Z</dcterms:created>'
            '<dcterms:modified xsi:type="dcterms:W3CDTF">2024-01-02T03:04:06Z</dcterms:modified>'
            '</cp:coreProperties>')
    titles = "".join(f"<vt:lpstr>{escape(name)}</vt:lpstr>" for name in sheet_names)
    app = (XML_HEAD + '<Properties '
           'xmlns="http://schemas.openxmlformats.org/officeDocument/2006/extended-properties" '
           'xmlns:vt="http://schemas.openxmlformats.org/officeDocument/2006/docPropsVTypes">'
           '<Application>Microsoft Excel</Application><DocSecurity>0</DocSecurity>'
           '<HeadingPairs><vt:vector size="2" baseType="variant">'
           '<vt:variant><vt:lpstr>Worksheets</vt:lpstr></vt:variant>'
           f'<vt:variant><vt:i4>{len(sheet_names)}</vt:i4></vt:variant></vt:vector></HeadingPairs>'
           f'<TitlesOfParts><vt:vector size="{len(sheet_names)}" baseType="lpstr">{titles}'
           '</vt:vector></TitlesOfParts><AppVersion>16.0300</AppVersion></Properties>')
    return core, app


class Package:
    """A ZIP package whose entries all carry ENTRY_TIME; big parts are written in pieces."""

    def __init__(self, path):
        self.archive = zipfile.ZipFile(path, "w", allowZip64=True)

    def _entry(self, name):
        entry = zipfile.ZipInfo(name, date_time=ENTRY_TIME)
        entry.compress_type = zipfile.ZIP_DEFLATED
        entry.external_attr = 0o644 << 16
        return entry

    def add(self, name, text):
        self.archive.writestr(self._entry(name), text.encode("utf-8"))

    def add_pieces(self, name, pieces, batch=1 << 20):
        """Writes the concatenation of `pieces` (strings) without holding it whole; returns its
        size in bytes."""
        size = 0
        with self.archive.open(self._entry(name), "w") as out:
            held, length = [], 0
            for piece in pieces:
                held.append(piece)
                length += len(piece)
                if length >= batch:
                    size += out.write("".join(held).encode("utf-8"))
                    held, length = [], 0
            size += out.write("".join(held).encode("utf-8"))
        return size

    def add_common(self, title, sheet_names, shared_strings, names=""):
        core, app = document_properties(title, sheet_names)
        book, book_rels = workbook_parts(sheet_names, shared_strings, names)
        self.add("[Content_Types].xml", content_types(len(sheet_names), shared_strings))
        self.add("_rels/.rels", PACKAGE_ROOT)
        self.add("docProps/app.xml", app)
        self.add("docProps/core.xml", core)
        self.add("xl/workbook.xml", book)
        self.add("xl/_rels/workbook.xml.rels", book_rels)
        self.add("xl/styles.xml", STYLES)

    def close(self):
        self.archive.close()


# ---- the workbooks --------------------------------------------------------------------------

def write_data_layout(path, title, rows):
    package = Package(path)
    package.add_common(title, ["Data", "Notes"], True, defined_names(rows))
    texts = "".join(f"<si><t>{escape(shared_text(i))}</t></si>" for i in range(STRING_COUNT))
    package.add("xl/sharedStrings.xml", XML_HEAD + f'<sst xmlns="{MAIN}" count="{rows}" '
                f'uniqueCount="{STRING_COUNT}">{texts}</sst>')

    def sheet():
        yield worksheet_start(f"A1:J{rows}", selected=True)
        for row in range(1, rows + 1):
            yield data_row(row, rows)
        yield worksheet_end()
    size = package.add_pieces("xl/worksheets/sheet1.xml", sheet())
    package.add("xl/worksheets/sheet2.xml", notes_sheet(rows))
    package.close()
    return size


def wide_cell(row, column):
    value = (row * 131 + column * 977) % 100003
    return value if (row + column) % 2 else value / 16.0


def write_wide(path, title, rows=2000, columns=200):
    package = Package(path)
    package.add_common(title, ["Data"], False)
    letters = [column_name(c) for c in range(1, columns + 1)]

    def sheet():
        yield worksheet_start(f"A1:{letters[-1]}{rows}", selected=True)
        for row in range(1, rows + 1):
            yield f'<row r="{row}" spans="1:{columns}">'
            yield "".join(f'<c r="{letters[c - 1]}{row}"><v>{wide_cell(row, c)!r}</v></c>'
                          for c in range(1, columns + 1))
            yield "</row>"
        yield worksheet_end()
    size = package.add_pieces("xl/worksheets/sheet1.xml", sheet())
    package.close()
    return size


def write_many(path, title, sheets=300):
    package = Package(path)
    names = [f"S{s:03d}" for s in range(1, sheets + 1)]
    package.add_common(title, names, False)
    for s, name in enumerate(names, 1):
        rows = []
        for row in range(1, 11):
            cells = [f'<c r="A{row}" t="inlineStr"><is><t>{name} row {row}</t></is></c>']
            for c in range(2, 11):
                value = (s * 1009 + row * 31 + c * 7) % 10007
                cells.append(f'<c r="{column_name(c)}{row}"><v>'
                             f'{value / 4.0 if c % 2 else float(value)!r}</v></c>')
            rows.append(f'<row r="{row}" spans="1:10">{"".join(cells)}</row>')
        package.add(f"xl/worksheets/sheet{s}.xml",
                    worksheet_start("A1:J10", selected=s == 1) + "".join(rows) + worksheet_end())
    package.close()
    return None


def writer(name):
    if name == "big":
        return lambda path, title: write_data_layout(path, title, 100_000)
    if name == "huge":
        return lambda path, title: write_data_layout(path, title, 400_000)
    if name == "wide":
        return write_wide
    if name == "many":
        return write_many
    if name.startswith("rows") and name[4:].isdigit() and int(name[4:]) > 0:
        return lambda path, title: write_data_layout(path, title, int(name[4:]))
    return None


def digest(path):
    sha = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            sha.update(block)
    return sha.hexdigest()[:16]


def main(args):
    if args and args[0] in ("-h", "--help"):
        print(__doc__)
        return 0
    out = args[0] if args else os.environ.get("BENCH_BOOKS", "/tmp/tabulon-bench-books")
    names = args[1:] or ["big", "wide", "many", "huge"]
    for name in names:
        if writer(name) is None:
            print(f"unknown workbook {name!r}; see --help", file=sys.stderr)
            return 2
    os.makedirs(out, exist_ok=True)
    for name in names:
        path = os.path.join(out, name + ".xlsx")
        start = time.monotonic()
        sheet_bytes = writer(name)(path + ".tmp", name + ".xlsx")
        os.replace(path + ".tmp", path)
        sheet = f", first sheet {sheet_bytes:,} bytes inflated" if sheet_bytes else ""
        print(f"{path}: {os.path.getsize(path):,} bytes, sha256 {digest(path)}, "
              f"{time.monotonic() - start:.1f} s{sheet}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
