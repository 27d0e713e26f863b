/*
 * End-to-end tests of the list_data_validations tool. Workbooks come from PackageBuilder, from an
 * openpyxl script or from copied corpus files, and each test compares the tool's exact answer. A
 * success is a JSON array with one object per rule: the worksheet's own rules come first, then
 * those in its extension list, and each object holds only the attributes present. Failures come
 * back as plain-text error answers.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "support/package_builder.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace tabulon::testing {
namespace {

// Used both as the r: prefix's namespace and as the base of the relationship Type values below.
constexpr const char* kRelationships =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

ToolAnswer listDataValidations(ServerProcess& server, const std::string& path,
                               const std::string& sheetName) {
  return callToolAnswer(server, "list_data_validations",
                        {{"path", path}, {"sheetName", sheetName}});
}

const std::string kOwnRules =
    R"(<dataValidations count="1"><dataValidation type="list" allowBlank="1" )"
    R"(showErrorMessage="1" sqref="B2:B20"><formula1>"Yes,No"</formula1></dataValidation>)"
    R"(</dataValidations>)";

// The extension form keeps the formula and the range in xm:f and xm:sqref elements instead of
// attributes. It is appended after kOwnRules, so its rule is reported second.
const std::string kExtensionRules =
    R"(<extLst><ext uri="{CCE6A557-97BC-4b89-ADB6-D9C93CAAB3DF}" )"
    R"(xmlns:x14="http://schemas.microsoft.com/office/spreadsheetml/2009/9/main">)"
    R"(<x14:dataValidations count="1" xmlns:xm="http://schemas.microsoft.com/office/excel/2006/main">)"
    R"(<x14:dataValidation type="list" allowBlank="1"><x14:formula1><xm:f>Lists!$A$1:$A$3</xm:f>)"
    R"(</x14:formula1><xm:sqref>D1:D9</xm:sqref></x14:dataValidation></x14:dataValidations>)"
    R"(</ext></extLst>)";

// Sheet1 (own and extension rules), Lists (no rules), Οδός (non-ASCII name) and a chart sheet
// named Chart1.
std::string writeHandBuiltBook(const TempDir& dir) {
  const std::string path = dir.file("book.xlsx");
  // The explicit workbook part and its relationships list four sheets. The fourth has a chartsheet
  // relationship pointing at a chartsheet part, which makes Chart1 a sheet that exists but is not
  // a worksheet.
  PackageBuilder()
      .sheet("Sheet1", R"(<row r="1"><c r="A1"><v>1</v></c></row>)", kOwnRules + kExtensionRules)
      .sheet("Lists")
      .sheet("Οδός", "",
             R"(<dataValidations><dataValidation type="whole" sqref="A1"><formula1>1</formula1>)"
             R"(</dataValidation></dataValidations>)")
      .part("xl/workbook.xml",
            std::string("<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/"
                        "main\" xmlns:r=\"") +
                kRelationships +
                "\"><sheets><sheet name=\"Sheet1\" sheetId=\"1\" r:id=\"rId1\"/>"
                "<sheet name=\"Lists\" sheetId=\"2\" r:id=\"rId2\"/>"
                "<sheet name=\"Οδός\" sheetId=\"3\" r:id=\"rId3\"/>"
                "<sheet name=\"Chart1\" sheetId=\"4\" r:id=\"rId4\"/></sheets></workbook>")
      .part("xl/_rels/workbook.xml.rels",
            std::string("<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/"
                        "relationships\">") +
                "<Relationship Id=\"rId1\" Type=\"" + kRelationships +
                "/worksheet\" Target=\"worksheets/sheet1.xml\"/>"
                "<Relationship Id=\"rId2\" Type=\"" +
                kRelationships +
                "/worksheet\" Target=\"worksheets/sheet2.xml\"/>"
                "<Relationship Id=\"rId3\" Type=\"" +
                kRelationships +
                "/worksheet\" Target=\"worksheets/sheet3.xml\"/>"
                "<Relationship Id=\"rId4\" Type=\"" +
                kRelationships +
                "/chartsheet\" Target=\"chartsheets/sheet1.xml\"/></Relationships>")
      .part("xl/chartsheets/sheet1.xml", "<chartsheet/>")
      .writeTo(path);
  return path;
}

// Keys come in a fixed order, absent attributes are left out, and formula1 keeps its surrounding
// quotes.
const char* const kSheet1Rules = R"([
  {
    "sqref": "B2:B20",
    "type": "list",
    "allowBlank": true,
    "showErrorMessage": true,
    "formula1": "\"Yes,No\""
  },
  {
    "sqref": "D1:D9",
    "type": "list",
    "allowBlank": true,
    "formula1": "Lists!$A$1:$A$3"
  }
])";

// Sheet names match regardless of case. A chart sheet is refused with the name echoed as given,
// and name rules (blank, forbidden characters, quote at either end, 32 characters) are checked as
// for other tools.
TEST(ListDataValidationsTest, FindsTheSheetOrSaysWhyNot) {
  TempDir dir;
  const std::string path = writeHandBuiltBook(dir);
  const struct {
    const char* sheetName;
    bool isError;
    std::string text;
  } cases[] = {
      {"Sheet1", false, kSheet1Rules},
      {"sheet1", false, kSheet1Rules},
      {"SHEET1", false, kSheet1Rules},
      {"Lists", false, "[]"},
      // Simple case folding: "Ό" to "ό" and both sigmas to "σ".
      {"ΟΔΌΣ", false,
       "[\n  {\n    \"sqref\": \"A1\",\n    \"type\": \"whole\",\n"
       "    \"formula1\": \"1\"\n  }\n]"},
      {"Chart1", true, "sheet Chart1 is not a worksheet"},
      {"chart1", true, "sheet chart1 is not a worksheet"},
      {"Nope", true, "sheet Nope does not exist"},
      {"", true, "the sheet name can not be blank"},
      {"Sheet1:", true, "the sheet can not contain any of the characters :\\/?*[or]"},
      {"'Sheet1", true, "the first or last character of the sheet name can not be a single quote"},
      {"abcdefghijklmnopqrstuvwxyz012345", true,
       "the sheet name length exceeds the 31 characters limit"},
  };
  ServerProcess server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sheetName);
    const ToolAnswer answer = listDataValidations(server, path, c.sheetName);
    EXPECT_EQ(answer.isError, c.isError);
    EXPECT_EQ(answer.text, c.text);
  }
}

// Sent raw through callTool so that missing or mistyped arguments reach the server. The path is
// checked first, then sheetName; the file is opened only once both are valid.
TEST(ListDataValidationsTest, ArgumentAndOpenErrors) {
  TempDir dir;
  const std::string missing = dir.file("missing.xlsx");
  const struct {
    std::string arguments;
    std::string text;
  } cases[] = {
      {R"({"sheetName": "Sheet1"})", R"(required argument "path" not found)"},
      {nlohmann::json{{"path", missing}}.dump(), R"(required argument "sheetName" not found)"},
      {nlohmann::json{{"path", missing}, {"sheetName", 3}}.dump(),
       R"(argument "sheetName" is not a string)"},
      {nlohmann::json{{"path", missing}, {"sheetName", "Sheet1"}}.dump(),
       missingFileError(missing)},
  };
  ServerProcess server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    const std::string response = server.callTool("list_data_validations", c.arguments);
    EXPECT_TRUE(toolIsError(response));
    EXPECT_EQ(toolText(response), c.text);
  }
}

// The cell element is never closed before </row>, so the part cannot be parsed and the answer is
// the XML parser's message.
TEST(ListDataValidationsTest, DamagedWorksheetPartIsAnXmlError) {
  TempDir dir;
  const std::string path = dir.file("damaged.xlsx");
  PackageBuilder()
      .sheet("Sheet1", "<row r=\"1\">\n<c r=\"A1\"><v>1</v></row>", kOwnRules)
      .writeTo(path);
  ServerProcess server;
  const ToolAnswer answer = listDataValidations(server, path, "Sheet1");
  EXPECT_TRUE(answer.isError);
  EXPECT_EQ(answer.text, "XML syntax error on line 3: element <c> closed by </row>");
}

TEST(ListDataValidationsTest, ReadsTheRulesOpenpyxlWrites) {
  TempDir dir;
  const std::string path = dir.file("openpyxl.xlsx");
  const std::string script = dir.file("make.py");
  writeFile(script, R"py(import sys
import openpyxl
from openpyxl.worksheet.datavalidation import DataValidation
wb = openpyxl.Workbook()
ws = wb.active
ws.title = "Sheet1"
ws["A1"] = 5
rules = [
    (DataValidation(type="list", formula1='"Yes,No"', allow_blank=True, showErrorMessage=True,
                    showInputMessage=False), ["B2:B20"]),
    (DataValidation(type="whole", operator="between", formula1="1", formula2="10", errorTitle="",
                    error="Whole numbers 1 to 10", errorStyle="warning", promptTitle="Count",
                    prompt="Enter a count", showInputMessage=True, showDropDown=True),
     ["C1:C5", "E7"]),
    (DataValidation(type="custom", formula1='AND(A1<10,A1>"a""b")', showInputMessage=False,
                    showErrorMessage=False), ["D1"]),
]
for rule, ranges in rules:
    for r in ranges:
        rule.add(r)
    ws.add_data_validation(rule)
wb.save(sys.argv[1])
)py");
  const std::string command = "/usr/bin/python3 " + script + " " + path + " 2>&1";
  // Skipped rather than failed when python3 or openpyxl cannot produce the workbook.
  if (std::system(command.c_str()) != 0) GTEST_SKIP() << "openpyxl could not write " << path;

  ServerProcess server;
  const ToolAnswer answer = listDataValidations(server, path, "Sheet1");
  EXPECT_FALSE(answer.isError);
  EXPECT_EQ(answer.text, R"json([
  {
    "sqref": "B2:B20",
    "type": "list",
    "allowBlank": true,
    "showErrorMessage": true,
    "formula1": "\"Yes,No\""
  },
  {
    "sqref": "C1:C5 E7",
    "type": "whole",
    "operator": "between",
    "showDropDown": true,
    "showErrorMessage": true,
    "showInputMessage": true,
    "formula1": "1",
    "formula2": "10",
    "errorStyle": "warning",
    "errorTitle": "",
    "error": "Whole numbers 1 to 10",
    "promptTitle": "Count",
    "prompt": "Enter a count"
  },
  {
    "sqref": "D1",
    "type": "custom",
    "formula1": "AND(A1\u003c10,A1\u003e\"a\"\"b\")"
  }
])json");
}

// Each corpus file is copied into the temporary folder and the tool reads the copy. One server
// answers every case.
TEST(ListDataValidationsTest, CorpusWorkbooks) {
  TABULON_NEED_CORPUS();
  const struct {
    const char* file;
    const char* sheetName;
    const char* text;
  } cases[] = {
      // Excel: own rule, then the extension rule pointing at another sheet.
      {"closedxml__ValidationWithSheetReference.xlsx", "ui sheet", R"json([
  {
    "sqref": "B2",
    "type": "list",
    "allowBlank": true,
    "showErrorMessage": true,
    "showInputMessage": true,
    "formula1": "$E$1:$E$4"
  },
  {
    "sqref": "A2",
    "type": "list",
    "allowBlank": true,
    "showErrorMessage": true,
    "showInputMessage": true,
    "formula1": "ValuesSheet!$A$1:$A$4"
  }
])json"},
      // Entry names with backslashes; an extension rule whose source sheet is named in Chinese.
      {"calamine__issue_530.xlsx", "出勤分类组织汇总表", R"json([
  {
    "sqref": "N5:N6",
    "type": "list",
    "allowBlank": true,
    "showErrorMessage": true,
    "showInputMessage": true,
    "formula1": "基础!$F$2:$F$11"
  }
])json"},
      // Strict conformance class.
      {"edr__strict__Test_Issue_4145.xlsx", "Names", R"json([
  {
    "sqref": "E1 D1:D1048576",
    "type": "list",
    "allowBlank": true,
    "showErrorMessage": true,
    "showInputMessage": true,
    "formula1": "Schema"
  },
  {
    "sqref": "A1:A1048576",
    "type": "list",
    "allowBlank": true,
    "showErrorMessage": true,
    "showInputMessage": true,
    "formula1": "Types"
  }
])json"},
  };
  TempDir dir;
  ServerProcess server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = copyCorpusFile(c.file, dir);
    const ToolAnswer answer = listDataValidations(server, path, c.sheetName);
    EXPECT_FALSE(answer.isError);
    EXPECT_EQ(answer.text, c.text);
  }
}

}  // namespace
}  // namespace tabulon::testing
