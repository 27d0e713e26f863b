/*
 * Tests for Worksheet::parse, which turns a worksheet part into rows and cells that are read back
 * by reference through findCell and value. The tests cover how stored and inline strings are
 * decoded, how rows and cells without references get their numbers, which duplicate wins, and
 * which bad references are refused and with what message. They also cover how merged areas resolve
 * and when formulas are kept. Each test builds a part with sheetXml, parses it, and checks results
 * against a table of cases.
 */
#include "workbook/worksheet.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace tabulon::workbook {
namespace {

std::string sheetXml(const std::string& sheetData, const std::string& after = "") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
         "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
         "<sheetData>" +
         sheetData + "</sheetData>" + after + "</worksheet>";
}

// The stored text of the cell at a reference, or "<none>".
std::string valueAt(const Worksheet& sheet, const char* ref) {
  Result<CellRef> r = parseCellRef(ref);
  EXPECT_TRUE(r.ok());
  const Cell* cell = sheet.findCell(r.value().column, r.value().row);
  if (cell == nullptr) return "<none>";
  return std::string(sheet.value(*cell));
}

// The cases expect entities in str values to be decoded, CDATA to be kept literally and comments
// inside <v> to be dropped. In F1, _x005F_ yields "_" and _x0041_ yields "A", run text is appended
// and rPh phonetic text is left out. G1 expects the direct <t> text before the run text even
// though the run comes first. H1 falls back to <v>, I1 exists with "", and J1 and A2 have no cell
// at all.
TEST(WorksheetTest, ValuesViewThePartOrAreDecoded) {
  std::string xml = sheetXml(
      "<row r=\"1\">"
      "<c r=\"A1\"><v>42</v></c>"
      "<c r=\"B1\" t=\"str\"><v>R&amp;D &lt;x&gt;</v></c>"
      "<c r=\"C1\" t=\"str\"><v><![CDATA[a<b]]></v></c>"
      "<c r=\"D1\" t=\"str\"><v>x<!-- note -->y</v></c>"
      "<c r=\"E1\" t=\"inlineStr\"><is><t>plain</t></is></c>"
      "<c r=\"F1\" t=\"inlineStr\"><is><t>a_x005F_b_x0041_</t><r><t>, run</t></r>"
      "<rPh><t>phonetic</t></rPh></is></c>"
      "<c r=\"G1\" t=\"inlineStr\"><is><r><t>x</t></r><t>plain first</t></is></c>"
      "<c r=\"H1\" t=\"inlineStr\"><v>stored</v></c>"
      "<c r=\"I1\" s=\"3\"/>"
      "</row>");
  Result<Worksheet> sheet = Worksheet::parse(xml, {});
  ASSERT_TRUE(sheet.ok()) << sheet.error().message();
  const struct {
    const char* ref;
    const char* value;
  } cases[] = {
      {"A1", "42"},    {"B1", "R&D <x>"},   {"C1", "a<b"},          {"D1", "xy"},
      {"E1", "plain"}, {"F1", "a_bA, run"}, {"G1", "plain firstx"}, {"H1", "stored"},
      {"I1", ""},      {"J1", "<none>"},    {"A2", "<none>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    EXPECT_EQ(valueAt(sheet.value(), c.ref), c.value);
  }
  // The plain number is a view into the part itself, not a copy.
  const Cell* a1 = sheet.value().findCell(1, 1);
  // Pointer equality, not string equality: if A1's number were unescaped or copied on parse,
  // data() would point elsewhere and this would fail.
  EXPECT_EQ(sheet.value().value(*a1).data(), xml.data() + xml.find("42</v>"));
}

// A row without r is numbered one after the previous row, starting at 1, and r="0" is treated the
// same way, so the last row becomes 9. A cell without r takes the column after the previous cell.
// A cell's own reference sets the row for the cells after it, so the reference-less second row
// holds C4 and then D4. Lower-case columns such as "b7" are accepted.
TEST(WorksheetTest, NormalisesRowsAndCellsWithoutReferences) {
  // The worksheet views the part's bytes, so they must outlive it.
  std::string xml = sheetXml(
      "<row><c><v>a1</v></c><c><v>b1</v></c></row>"           // row 1, A and B
      "<row><c r=\"C4\"><v>c4</v></c><c><v>d4</v></c></row>"  // its cells name row 4
      "<row r=\"7\"><c r=\"b7\"><v>b7</v></c><c><v>c7</v></c></row>"
      "<row><c><v>a8</v></c></row>"  // one after the previous row
      "<row r=\"0\"><c><v>a9</v></c></row>");
  Result<Worksheet> sheet = Worksheet::parse(xml, {});
  ASSERT_TRUE(sheet.ok()) << sheet.error().message();
  const struct {
    const char* ref;
    const char* value;
  } cases[] = {
      {"A1", "a1"}, {"B1", "b1"}, {"C4", "c4"}, {"D4", "d4"},     {"B7", "b7"},
      {"C7", "c7"}, {"A8", "a8"}, {"A9", "a9"}, {"A2", "<none>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    EXPECT_EQ(valueAt(sheet.value(), c.ref), c.value);
  }
}

// Row 5 holds C5, then A5, then a second C5, and row 2 appears twice; the lookups expect the first
// C5 and the first row 2 to be kept.
TEST(WorksheetTest, OutOfOrderRowsAndCellsAreFoundAndTheFirstWins) {
  std::string xml = sheetXml(
      "<row r=\"5\"><c r=\"C5\"><v>c5</v></c><c r=\"A5\"><v>a5</v></c>"
      "<c r=\"C5\"><v>second c5</v></c></row>"
      "<row r=\"2\"><c r=\"B2\"><v>b2</v></c></row>"
      "<row r=\"2\"><c r=\"B2\"><v>second row 2</v></c></row>");
  Result<Worksheet> sheet = Worksheet::parse(xml, {});
  ASSERT_TRUE(sheet.ok()) << sheet.error().message();
  EXPECT_EQ(valueAt(sheet.value(), "C5"), "c5");
  EXPECT_EQ(valueAt(sheet.value(), "A5"), "a5");
  EXPECT_EQ(valueAt(sheet.value(), "B5"), "<none>");
  EXPECT_EQ(valueAt(sheet.value(), "B2"), "b2");

  // Walking rows and columns in order from any first column finds the same cells.
  const Worksheet& ws = sheet.value();
  const std::vector<std::string> row5 = {"a5", "<none>", "c5", "<none>"};
  // rowPosition is reset on each pass and nextRow is asked for row numbers in rising order; it
  // returns null for numbers with no row (1 and 6) while the stored rows are in the order 5, 2.
  for (int first = 1; first <= 4; ++first) {
    size_t rowPosition = 0;
    EXPECT_EQ(ws.nextRow(1, rowPosition), nullptr);
    ASSERT_NE(ws.nextRow(2, rowPosition), nullptr);
    const Row* row = ws.nextRow(5, rowPosition);
    ASSERT_NE(row, nullptr);
    // firstInRow gives a starting position for column `first`, and nextInRow advances it column by
    // column. Starting at any column from 1 to 4 must still find A5 and the first C5, even though
    // the stored order is C5, A5, C5.
    uint64_t position = ws.firstInRow(*row, first);
    for (int column = first; column <= 4; ++column) {
      const Cell* cell = ws.nextInRow(*row, column, position);
      EXPECT_EQ(cell == nullptr ? "<none>" : std::string(ws.value(*cell)),
                row5[static_cast<size_t>(column - 1)])
          << "from column " << first << ", column " << column;
    }
    EXPECT_EQ(ws.nextRow(6, rowPosition), nullptr);
  }
}

// Row 0 in "A0" and "B0", a digit before the letters, and column XFE are refused. XFD followed by
// a reference-less cell would be column 16385 and gives the same column-limit message. Rows above
// 1048576 are refused, and so is a reference-less row after 1048576. Numbers that overflow,
// negative numbers and non-numbers each give "invalid row number". Merge references are checked as
// well, and scanner syntax errors pass through unchanged.
TEST(WorksheetTest, RefusesInvalidReferencesAndRowNumbers) {
  const struct {
    std::string xml;
    const char* message;
  } cases[] = {
      {sheetXml("<row r=\"1\"><c r=\"A0\"><v>1</v></c></row>"),
       R"(cannot convert cell "A0" to coordinates: invalid cell name "A0")"},
      {sheetXml("<row r=\"1\"><c r=\"1A\"/></row>"),
       R"(cannot convert cell "1A" to coordinates: invalid cell name "1A")"},
      {sheetXml("<row r=\"1\"><c r=\"XFE1\"/></row>"),
       "the column number must be greater than or equal to 1 and less than or equal to 16384"},
      {sheetXml("<row r=\"1\"><c r=\"XFD1\"/><c/></row>"),
       "the column number must be greater than or equal to 1 and less than or equal to 16384"},
      {sheetXml("<row r=\"1048577\"><c><v>1</v></c></row>"), "row number exceeds maximum limit"},
      {sheetXml("<row r=\"99999999999999999999999\"/>"),
       R"(invalid row number "99999999999999999999999")"},
      {sheetXml("<row r=\"-1\"/>"), R"(invalid row number "-1")"},
      {sheetXml("<row r=\"x\"/>"), R"(invalid row number "x")"},
      {sheetXml("<row r=\"1048576\"/><row/>"), "row number exceeds maximum limit"},
      {sheetXml("", "<mergeCells><mergeCell ref=\"A1:B0\"/></mergeCells>"),
       R"(cannot convert cell "B0" to coordinates: invalid cell name "B0")"},
      {sheetXml("<row r=\"1\"><c r=\"A1\"><v>1</c></row>"),
       "XML syntax error on line 2: element <v> closed by </c>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xml);
    Result<Worksheet> sheet = Worksheet::parse(c.xml, {});
    ASSERT_FALSE(sheet.ok());
    EXPECT_EQ(sheet.error().message(), c.message);
  }
}

// The prefix x is bound to a namespace other than the main one, yet parsing succeeds, so elements
// are matched by local name. The DOCTYPE entity that holds "<row>" adds no row, the <v> inside the
// cell's extLst is ignored in favour of the later one, and the sheetData inside the root's extLst
// adds no row, leaving exactly one.
TEST(WorksheetTest, SkipsUnknownElementsWhateverTheyHold) {
  Result<Worksheet> sheet = Worksheet::parse(
      "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY a \"<row>\">]>"
      "<x:worksheet xmlns:x=\"urn:x\"><x:sheetViews><x:sheetView><x:selection "
      "sqref=\"A1\"/></x:sheetView></x:sheetViews>"
      "<x:sheetData><x:row r=\"1\"><x:c r=\"A1\"><x:extLst><x:v>no</x:v></x:extLst>"
      "<x:v>yes</x:v></x:c></x:row></x:sheetData>"
      "<x:conditionalFormatting sqref=\"A1\"><x:cfRule><x:formula>A1&gt;0</x:formula></x:cfRule>"
      "</x:conditionalFormatting><x:extLst><x:ext><x:sheetData><x:row r=\"9\"/></x:sheetData>"
      "</x:ext></x:extLst></x:worksheet>",
      {});
  ASSERT_TRUE(sheet.ok()) << sheet.error().message();
  EXPECT_EQ(valueAt(sheet.value(), "A1"), "yes");
  EXPECT_EQ(sheet.value().rows().size(), 1u);
}

// B2:C3 covers columns 2 to 3 and rows 2 to 3, so (3,2) and (3,3) resolve to B2. F6:E5 is written
// in reverse, so E5 resolves to F6, the first corner as written. H8 alone maps to itself, and
// cells outside every area, such as D3 and A1, map to themselves.
TEST(WorksheetTest, MergedAreasLeadToTheirFirstCornerAsWritten) {
  std::string xml = sheetXml("",
                             "<mergeCells><mergeCell ref=\"B2:C3\"/><mergeCell ref=\"F6:E5\"/>"
                             "<mergeCell ref=\"H8\"/></mergeCells>");
  Result<Worksheet> sheet = Worksheet::parse(xml, {});
  ASSERT_TRUE(sheet.ok()) << sheet.error().message();
  const struct {
    int column, row, cornerColumn, cornerRow;
  } cases[] = {
      {2, 2, 2, 2}, {3, 3, 2, 2}, {3, 2, 2, 2}, {4, 3, 4, 3},
      {5, 5, 6, 6}, {6, 6, 6, 6}, {8, 8, 8, 8}, {1, 1, 1, 1},
  };
  for (const auto& c : cases) {
    CellRef corner = sheet.value().resolveMerged(c.column, c.row);
    EXPECT_EQ(corner.column, c.cornerColumn) << c.column << "," << c.row;
    EXPECT_EQ(corner.row, c.cornerRow) << c.column << "," << c.row;
  }
}

// B1 is the master of shared group si 0, with its ref attribute, and B3 only names the group. C3
// is an ordinary formula with no value, and its text must come back with &gt; decoded.
TEST(WorksheetTest, KeepsFormulasOnlyWhenAsked) {
  std::string xml = sheetXml(
      "<row r=\"1\"><c r=\"B1\"><f t=\"shared\" ref=\"B1:B3\" si=\"0\">A1*2</f><v>2</v></c></row>"
      "<row r=\"3\"><c r=\"B3\"><f t=\"shared\" si=\"0\"/><v>6</v></c>"
      "<c r=\"C3\"><f>SUM(A1:A3)&gt;1</f></c></row>");
  Result<Worksheet> plain = Worksheet::parse(xml, {});
  ASSERT_TRUE(plain.ok());
  // Without Options::formulas, formula() returns null even for a cell that has <f>.
  EXPECT_EQ(plain.value().formula(*plain.value().findCell(2, 1)), nullptr);

  Result<Worksheet> sheet = Worksheet::parse(xml, Worksheet::Options{.formulas = true});
  ASSERT_TRUE(sheet.ok()) << sheet.error().message();
  const Formula* c3 = sheet.value().formula(*sheet.value().findCell(3, 3));
  ASSERT_NE(c3, nullptr);
  EXPECT_EQ(c3->text, "SUM(A1:A3)>1");
  const Formula* b3 = sheet.value().formula(*sheet.value().findCell(2, 3));
  ASSERT_NE(b3, nullptr);
  EXPECT_EQ(b3->kind, FormulaKind::kShared);
  // sharedFormulaMaster maps a group index to the master's formula, with its position and text;
  // group 7 does not exist, so it yields null.
  const Formula* master = sheet.value().sharedFormulaMaster(*b3->groupIndex);
  ASSERT_NE(master, nullptr);
  EXPECT_EQ(master->column, 2);
  EXPECT_EQ(master->row, 1);
  EXPECT_EQ(master->text, "A1*2");
  EXPECT_EQ(sheet.value().sharedFormulaMaster(7), nullptr);
}

}  // namespace
}  // namespace tabulon::workbook
