"""What openpyxl reads from workbooks: sheet names, a box of cell values with their number
formats, defined names and data validations, one JSON file per workbook in <out dir>.
Files already dumped are skipped, so a caller can restart it after a crash or a timeout.

usage: /usr/bin/python3 openpyxl_dump.py <out dir> <workbook>...
"""

import datetime
import json
import os
import resource
import sys
import warnings

import openpyxl

# The box of cells compared: from A1, at most this many columns and cells.
BOX_COLUMNS = 60
BOX_CELLS = 6000
# Text kept per sheet; the box ends before the row that would pass it (a shared-strings table
# of the corpus holds strings of hundreds of kilobytes in every cell).
BOX_TEXT = 4 << 20


def box_of(ws):
    columns = max(1, min(ws.max_column or 1, BOX_COLUMNS))
    rows = max(1, min(ws.max_row or 1, BOX_CELLS // columns))
    return columns, rows


def cell_record(cell):
    value = cell.value
    if value is None:
        return None
    if isinstance(value, bool):
        kind = "bool"
    elif isinstance(value, (int, float)):
        kind = "number"
    elif isinstance(value, (datetime.datetime, datetime.date, datetime.time, datetime.timedelta)):
        kind = "date"
        value = str(value)
    elif cell.data_type == "e":
        kind = "error"
    else:
        kind = "string"
        value = str(value)
    return [cell.coordinate, kind, value, cell.number_format]


def dump(path):
    record = {"ok": False}
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            wb = openpyxl.load_workbook(path, data_only=True,
                                        keep_vba=path.lower().endswith((".xlsm", ".xltm")))
    except Exception as e:  # openpyxl raises many kinds; any of them means "does not read"
        record["error"] = "%s: %s" % (type(e).__name__, str(e)[:200])
        return record
    record["ok"] = True
    record["sheets"] = wb.sheetnames
    record["cells"] = {}
    record["boxes"] = {}
    record["validations"] = {}
    for ws in wb.worksheets:
        columns, rows = box_of(ws)
        cells = []
        cell_rows = []
        text = 0
        for (row, column), cell in sorted(ws._cells.items()):
            if row <= rows and column <= columns:
                r = cell_record(cell)
                if r:
                    text += len(str(r[2]))
                    if text > BOX_TEXT:
                        rows = row - 1
                        cells = [c for c, r in zip(cells, cell_rows) if r <= rows]
                        break
                    cells.append(r)
                    cell_rows.append(row)
        record["boxes"][ws.title] = [columns, rows]
        record["cells"][ws.title] = cells
        rules = []
        for dv in ws.data_validations.dataValidation:
            rules.append({
                "sqref": sorted(str(dv.sqref).split()),
                "type": dv.type or "",
                "operator": dv.operator or "",
                "allowBlank": bool(dv.allow_blank),
                "showDropDown": bool(dv.showDropDown),
                "showErrorMessage": bool(dv.showErrorMessage),
                "showInputMessage": bool(dv.showInputMessage),
                "formula1": dv.formula1 or "",
                "formula2": dv.formula2 or "",
                "errorStyle": dv.errorStyle,
                "errorTitle": dv.errorTitle,
                "error": dv.error,
                "promptTitle": dv.promptTitle,
                "prompt": dv.prompt,
            })
        record["validations"][ws.title] = rules
    record["names"] = [{"name": d.name, "ref": d.attr_text or "", "sheet": d.localSheetId,
                        "comment": d.comment or ""} for d in wb.defined_names.definedName]
    return record


def main():
    out = sys.argv[1]
    # Bounds against hostile files: address space and CPU time of this process.
    resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
    for path in sys.argv[2:]:
        target = os.path.join(out, os.path.basename(path) + ".json")
        if os.path.exists(target):
            continue
        # A marker first: if this file kills or hangs the process, the caller sees which.
        with open(target + ".started", "w") as f:
            f.write(path)
        record = dump(path)
        with open(target, "w", encoding="utf-8") as f:
            json.dump(record, f)
        os.remove(target + ".started")


if __name__ == "__main__":
    main()
