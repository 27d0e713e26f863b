/*
 * End-to-end tests of the get_cell_formula tool, run against a server process. A fixture writes
 * one worksheet that holds plain, shared, array and merged-cell formulas, and each test calls the
 * tool through cellFormula and compares the text or error it gets back. formulaOf folds success
 * and failure into one string, so either outcome can be checked with a single EXPECT_EQ. The last
 * test does not use the fixture: it reads a workbook written by openpyxl from a python3 script.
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

// The answer keeps the error flag and the text apart, and callers decide how to read the text.
ToolAnswer cellFormula(ServerProcess& server, const std::string& path, const std::string& sheet,
                       const std::string& cell) {
  return callToolAnswer(server, "get_cell_formula",
                        {{"path", path}, {"sheetName", sheet}, {"cell", cell}});
}

// The "formula" member of a successful answer, or "error: <message>".
std::string formulaOf(const ToolAnswer& answer) {
  // Error answers carry plain text, not JSON, so they must be returned before parse is reached;
  // parsing them would throw.
  if (answer.isError) return "error: " + answer.text;
  // at() throws when "formula" is absent, so a malformed success fails the test instead of
  // comparing as an empty string.
  return nlohmann::json::parse(answer.text).at("formula").get<std::string>();
}

class CellFormulaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("book.xlsx");
    // Layout: B1 is the master of shared group 0 over B1:B4, D1 of group 1 over D1:E3 with mixed
    // absolute and relative references, F1 of group 2 with a sheet prefix and a string holding a
    // doubled quote, G1 of group 3 with spaces, and H1 of group 4 referring to XFD1. I1 belongs to
    // group 9, which has no master. C5 is plain, D5 holds only a value, E5 anchors an array over
    // E5:E7, and B9 starts the merged area B9:C10.
    PackageBuilder()
        .sheet("Data",
               "<row r=\"1\"><c r=\"A1\"><v>1</v></c>"
               "<c r=\"B1\"><f t=\"shared\" ref=\"B1:B4\" si=\"0\">A1*2</f><v>2</v></c>"
               "<c r=\"D1\"><f t=\"shared\" ref=\"D1:E3\" si=\"1\">$A1+A$1+$A$1+SUM(A:A)</f></c>"
               "<c r=\"F1\"><f t=\"shared\" ref=\"F1:F2\" si=\"2\">Sheet2!A1&amp;\"a\"\"b\"</f></c>"
               "<c r=\"G1\"><f t=\"shared\" ref=\"G1\" si=\"3\">SUM( A1 , A2 )</f></c>"
               "<c r=\"H1\"><f t=\"shared\" ref=\"H1:I2\" si=\"4\">XFD1+A1</f></c>"
               "<c r=\"I1\"><f t=\"shared\" si=\"9\"/></c></row>"
               "<row r=\"2\"><c r=\"F2\"><f t=\"shared\" si=\"2\"/></c>"
               "<c r=\"I2\"><f t=\"shared\" si=\"4\"/></c></row>"
               "<row r=\"3\"><c r=\"B3\"><f t=\"shared\" si=\"0\"/><v>6</v></c>"
               "<c r=\"E3\"><f t=\"shared\" si=\"1\"/></c></row>"
               "<row r=\"5\"><c r=\"C5\"><f>SUM(A1:A3)</f><v>6</v></c>"
               "<c r=\"D5\"><v>7</v></c>"
               "<c r=\"E5\"><f t=\"array\" ref=\"E5:E7\">A1:A3*2</f><v>2</v></c></row>"
               "<row r=\"6\"><c r=\"E6\"><v>4</v></c></row>"
               "<row r=\"9\"><c r=\"B9\"><f>NOW()</f></c></row>",
               "<mergeCells count=\"1\"><mergeCell ref=\"B9:C10\"/></mergeCells>")
        .writeTo(path_);
  }

  // Members are destroyed in reverse order, so server_ is gone before dir_ is destroyed.
  TempDir dir_;
  ServerProcess server_;
  std::string path_;
};

// The answer is JSON indented by two spaces with "cell" before "formula". The sheet name matches
// whatever its case, and the cell is echoed exactly as sent, keeping lower case and dollar signs.
TEST_F(CellFormulaTest, ReturnsTheStoredFormulaAndTheCellAsReceived) {
  const struct {
    const char* sheet;
    const char* cell;
    const char* text;
  } cases[] = {
      {"Data", "C5", "{\n  \"cell\": \"C5\",\n  \"formula\": \"SUM(A1:A3)\"\n}"},
      {"data", "c5", "{\n  \"cell\": \"c5\",\n  \"formula\": \"SUM(A1:A3)\"\n}"},
      {"DATA", "$C$5", "{\n  \"cell\": \"$C$5\",\n  \"formula\": \"SUM(A1:A3)\"\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cell);
    ToolAnswer answer = cellFormula(server_, path_, c.sheet, c.cell);
    EXPECT_FALSE(answer.isError);
    EXPECT_EQ(answer.text, c.text);
  }
}

// Worked case: E3 is two rows below and one column right of master D1, so $A1 becomes $A3, A$1
// becomes B$1, $A$1 stays and A:A becomes B:B. G1 is its own master, yet its spaces are gone, so
// the formula is rebuilt from tokens rather than copied. In F2 the &amp; comes back as & and the
// string literal is untouched.
TEST_F(CellFormulaTest, DerivesSharedFormulasFromTheirMaster) {
  const struct {
    const char* cell;
    const char* formula;
  } cases[] = {
      {"B1", "A1*2"},
      {"B3", "A3*2"},
      {"E3", "$A3+B$1+$A$1+SUM(B:B)"},
      {"F2", "Sheet2!A2&\"a\"\"b\""},
      {"G1", "SUM(A1,A2)"},
      {"I2", "+B2"},  // XFD1 moved right leaves the sheet: its place stays empty
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cell);
    EXPECT_EQ(formulaOf(cellFormula(server_, path_, "Data", c.cell)), c.formula);
  }
}

// Every kind of missing formula gives the same message, with the cell quoted as the caller wrote
// it.
TEST_F(CellFormulaTest, CellsWithoutFormulaFail) {
  const struct {
    const char* cell;
    const char* message;
  } cases[] = {
      {"D5", R"(cell "D5" does not contain a formula)"},      // a value only
      {"C4", R"(cell "C4" does not contain a formula)"},      // no such cell
      {"C500", R"(cell "C500" does not contain a formula)"},  // below the last row
      {"E6", R"(cell "E6" does not contain a formula)"},      // inside an array formula
      {"I1", R"(cell "I1" does not contain a formula)"},      // a shared group without master
      {"$d$5", R"(cell "$d$5" does not contain a formula)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cell);
    ToolAnswer answer = cellFormula(server_, path_, "Data", c.cell);
    EXPECT_TRUE(answer.isError);
    EXPECT_EQ(answer.text, c.message);
  }
  // The array's anchor does report its formula, so E6 is refused only because it is not the
  // anchor.
  EXPECT_EQ(formulaOf(cellFormula(server_, path_, "Data", "E5")), "A1:A3*2");
}

// Only B9 has an <f> element, yet every cell of B9:C10, written in either case, answers with it.
TEST_F(CellFormulaTest, AMergedAreaAnswersWithItsFirstCorner) {
  for (const char* cell : {"B9", "C9", "B10", "c10"}) {
    SCOPED_TRACE(cell);
    EXPECT_EQ(formulaOf(cellFormula(server_, path_, "Data", cell)), "NOW()");
  }
}

// "Foo" paired with the bad cell C5X still gives the sheet error, which shows the sheet is checked
// first. Cell messages quote the name in upper case ("c5x" becomes "C5X"). Row 1048577 and column
// XFE each lie one past the sheet's last row and column.
TEST_F(CellFormulaTest, SheetChecksComeBeforeReferenceChecks) {
  const struct {
    const char* sheet;
    const char* cell;
    const char* message;
  } cases[] = {
      {"Foo", "C5", "sheet Foo does not exist"},
      {"Foo", "C5X", "sheet Foo does not exist"},
      {"", "C5", "the sheet name can not be blank"},
      {"'Data", "C5", "the first or last character of the sheet name can not be a single quote"},
      {"Da:ta", "C5", "the sheet can not contain any of the characters :\\/?*[or]"},
      {"ThisSheetNameIsLongerThan31Chars", "C5",
       "the sheet name length exceeds the 31 characters limit"},
      {"Data", "c5x", R"(cannot convert cell "C5X" to coordinates: invalid cell name "C5X")"},
      {"Data", "a1b2", R"(invalid column name "A1B")"},
      {"Data", "A1048577", "row number exceeds maximum limit"},
      {"Data", "XFE1",
       "the column number must be greater than or equal to 1 and less than or equal to 16384"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sheet) + "!" + c.cell);
    ToolAnswer answer = cellFormula(server_, path_, c.sheet, c.cell);
    EXPECT_TRUE(answer.isError);
    EXPECT_EQ(answer.text, c.message);
  }
}

// Uses its own server and folder. Sheet lookup ignores case ("sales q1", "b1"), and formulas come
// back without their leading "=". A1 holds the value 10, so it has no formula.
TEST(CellFormulaGenuineTest, ReadsFormulasOfAWorkbookWrittenBySpreadsheetSoftware) {
  TempDir dir;
  std::string path = dir.file("genuine.xlsx");
  std::string script =
      "import openpyxl, sys\n"
      "wb = openpyxl.Workbook()\n"
      "ws = wb.active\n"
      "ws.title = 'Sales Q1'\n"
      "for r in range(1, 4): ws.cell(row=r, column=1, value=r * 10)\n"
      "ws['B1'] = '=SUM(A1:A3)'\n"
      "ws['B2'] = '=IF(A1>5,\"big\",\"small\")'\n"
      "ws['B3'] = \"='Sales Q1'!A1*2\"\n"
      "wb.save(sys.argv[1])\n";
  std::string scriptPath = dir.file("make.py");
  writeFile(scriptPath, script);
  // ASSERT ends the test at once if python3 or openpyxl cannot write the workbook, so the calls
  // below never run on a missing file.
  ASSERT_EQ(std::system(("/usr/bin/python3 " + scriptPath + " " + path).c_str()), 0);
  ServerProcess server;
  EXPECT_EQ(formulaOf(cellFormula(server, path, "sales q1", "b1")), "SUM(A1:A3)");
  EXPECT_EQ(formulaOf(cellFormula(server, path, "Sales Q1", "B2")), "IF(A1>5,\"big\",\"small\")");
  EXPECT_EQ(formulaOf(cellFormula(server, path, "Sales Q1", "B3")), "'Sales Q1'!A1*2");
  EXPECT_EQ(formulaOf(cellFormula(server, path, "Sales Q1", "A1")),
            R"(error: cell "A1" does not contain a formula)");
}

}  // namespace
}  // namespace tabulon::testing
