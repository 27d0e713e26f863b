#!/usr/bin/env python3
"""A short end-to-end run of a tabulon binary that may need an emulator to start.

Usage: smoke.py COMMAND...   (for example: smoke.py qemu-aarch64 -L /usr/aarch64-linux-gnu tabulon)

It writes a small workbook with openpyxl, starts the command with the MCP protocol on its
standard input and output, and checks: initialize, tools/list (all eight tools), one call of
every tool (a change among them: add, edit and remove a named range, each read back), and a
refused call (a relative path). Prints a line per check; exits 1 at the first that fails.
"""
import json
import os
import subprocess
import sys
import tempfile

import openpyxl
from openpyxl.workbook.defined_name import DefinedName
from openpyxl.worksheet.datavalidation import DataValidation

TOOLS = {"list_sheets", "read_excel_range", "get_cell_formula", "list_named_ranges",
         "add_named_range", "edit_named_range", "remove_named_range", "list_data_validations"}


class Server:
    def __init__(self, command):
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True, encoding="utf-8")
        self.next_id = 1

    def request(self, method, params=None):
        message = {"jsonrpc": "2.0", "id": self.next_id, "method": method}
        if params is not None:
            message["params"] = params
        self.next_id += 1
        self.process.stdin.write(json.dumps(message) + "\n")
        self.process.stdin.flush()
        line = self.process.stdout.readline()
        if not line:
            raise AssertionError(f"{method}: the server closed its output")
        answer = json.loads(line)
        if answer.get("id") != message["id"]:
            raise AssertionError(f"{method}: answer to id {answer.get('id')}, not {message['id']}")
        if "error" in answer:
            raise AssertionError(f"{method}: error {answer['error']}")
        return answer["result"]

    def notify(self, method):
        self.process.stdin.write(json.dumps({"jsonrpc": "2.0", "method": method}) + "\n")
        self.process.stdin.flush()

    def call(self, tool, **arguments):
        result = self.request("tools/call", {"name": tool, "arguments": arguments})
        text = result["content"][0]["text"]
        return result.get("isError", False), text

    def close(self):
        self.process.stdin.close()
        status = self.process.wait(timeout=120)
        if status != 0:
            raise AssertionError(f"the server exited with status {status}")


def make_workbook(path):
    book = openpyxl.Workbook()
    sheet = book.active
    sheet.title = "Sheet1"
    sheet["A1"], sheet["B1"] = "item", "price"
    sheet["A2"], sheet["B2"] = "pen", 1.25
    sheet["A3"], sheet["B3"] = "ink", 0.1
    sheet["B4"] = "=SUM(B2:B3)"
    prices = DefinedName("Prices", attr_text="Sheet1!$B$2:$B$3")
    if hasattr(book.defined_names, "append"):  # openpyxl before 3.1
        book.defined_names.append(prices)
    else:
        book.defined_names[prices.name] = prices
    validation = DataValidation(type="whole", operator="between", formula1="1", formula2="9")
    validation.add("C2:C9")
    sheet.add_data_validation(validation)
    book.save(path)


def check(label, condition, detail=""):
    if not condition:
        raise AssertionError(f"{label}: {detail}")
    print(f"ok  {label}")


def main():
    command = sys.argv[1:]
    if not command:
        print(__doc__, file=sys.stderr)
        return 2
    with tempfile.TemporaryDirectory() as folder:
        book = os.path.join(folder, "Smoke Book.xlsx")
        make_workbook(book)
        server = Server(command)
        try:
            init = server.request("initialize", {
                "protocolVersion": "2025-06-18", "capabilities": {},
                "clientInfo": {"name": "smoke", "version": "1"}})
            check("initialize", init.get("serverInfo", {}).get("name") == "tabulon", init)
            server.notify("notifications/initialized")
            tools = {t["name"] for t in server.request("tools/list")["tools"]}
            check("tools/list", tools == TOOLS, sorted(tools))

            error, text = server.call("list_sheets", path=book)
            check("list_sheets", not error and "Sheet1" in text, text)
            error, text = server.call("read_excel_range", path=book, sheetName="Sheet1",
                                      range="A1:B3")
            check("read_excel_range", not error and "pen" in text and "1.25" in text, text)
            error, text = server.call("get_cell_formula", path=book, sheetName="Sheet1",
                                      cell="B4")
            check("get_cell_formula", not error and "SUM(B2:B3)" in text, text)
            error, text = server.call("list_data_validations", path=book, sheetName="Sheet1")
            check("list_data_validations", not error and "C2:C9" in text, text)
            error, text = server.call("list_named_ranges", path=book)
            check("list_named_ranges", not error and "Prices" in text, text)

            error, text = server.call("add_named_range", path=book, name="Items",
                                      ref="Sheet1!$A$2:$A$3")
            check("add_named_range", not error, text)
            error, text = server.call("edit_named_range", path=book, name="Items",
                                      newName="Goods", newComment="what is sold")
            check("edit_named_range", not error, text)
            error, text = server.call("list_named_ranges", path=book)
            check("the change is read back", not error and "Goods" in text and
                  "what is sold" in text and "Items" not in text, text)
            error, text = server.call("remove_named_range", path=book, name="Goods")
            check("remove_named_range", not error, text)
            error, text = server.call("list_named_ranges", path=book)
            check("the removal is read back", not error and "Goods" not in text, text)
            saved = openpyxl.load_workbook(book).defined_names
            names = [getattr(n, "name", n) for n in getattr(saved, "definedName", saved)]
            check("the saved workbook opens in openpyxl", names == ["Prices"], names)

            error, text = server.call("list_sheets", path="relative/book.xlsx")
            check("a relative path is refused", error, text)
            server.close()
        finally:
            if server.process.poll() is None:
                server.process.kill()
    print("smoke: all checks passed")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except AssertionError as e:
        print(f"smoke check failed: {e}", file=sys.stderr)
        sys.exit(1)
