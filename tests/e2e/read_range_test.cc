/*
 * Runs the read_excel_range tool of a live server process end to end and checks the JSON text it
 * returns. Each test writes a workbook with PackageBuilder into the fixture's temporary directory,
 * asks for a range, and compares the answer. cellsOf flattens an answer into one line of cell
 * names and values so expectations stay short. joinedPieces and sameText check that a long answer
 * equals the joined answers of smaller reads of the same rows. The tests cover visiting order, how
 * values display by type and style, merged areas, size refusals with their suggested ranges, and
 * the messages for bad names, ranges and damaged parts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "support/package_builder.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace tabulon::testing {
namespace {

// The relationships namespace, spelled out in full in the package that is built entry by entry
// with ZipBuilder.
constexpr const char* kRelNs =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// Sends one read_excel_range call. The answer keeps its error flag apart from its text, so tests
// can check both.
ToolAnswer readRange(ServerProcess& server, const std::string& path, const std::string& sheet,
                     const std::string& range) {
  return callToolAnswer(server, "read_excel_range",
                        {{"path", path}, {"sheetName", sheet}, {"range", range}});
}

// "A1=x B1 C1=y": each visited cell, with its value when it has one.
std::string cellsOf(const ToolAnswer& answer) {
  // An error answer is not JSON, so its text is returned under a prefix instead of being parsed.
  if (answer.isError) return "error: " + answer.text;
  nlohmann::json cells = nlohmann::json::parse(answer.text);
  // A reversed range answers with the JSON literal null rather than an empty list.
  if (cells.is_null()) return "null";
  std::string out;
  for (const auto& cell : cells) {
    if (!out.empty()) out += " ";
    out += cell.at("cell").get<std::string>();
    // A cell without a value key is written by name alone, so an absent value ("B1") stays
    // distinct from an empty string ("B1=").
    if (cell.contains("value")) out += "=" + cell.at("value").get<std::string>();
  }
  return out;
}

// Each test gets its own temporary directory and server process, both destroyed with the fixture.
class ReadRangeTest : public ::testing::Test {
 protected:
  std::string write(const PackageBuilder& book) {
    // files_ numbers the workbooks (book1.xlsx, book2.xlsx, ...) so that several written in one
    // test do not overwrite each other.
    std::string path = dir_.file("book" + std::to_string(++files_) + ".xlsx");
    book.writeTo(path);
    return path;
  }

  TempDir dir_;
  ServerProcess server_;
  int files_ = 0;
};

// Cells that were never stored are still visited, row by row across the whole rectangle. Column
// letters may be any case and anchored with $, and rows may carry leading zeros; the answer always
// names cells in upper case without either.
TEST_F(ReadRangeTest, VisitsRowsThenColumnsWithCanonicalNames) {
  std::string path = write(PackageBuilder().sheet(
      "Data",
      "<row r=\"6\"><c r=\"C6\"><v>1</v></c></row><row r=\"13\"><c r=\"D13\"><v>2</v></c></row>"));
  // Builds "B6 C6 D6 B7 ... D13", 24 names in all, with values only on the two stored cells.
  std::string expected;
  for (int row = 6; row <= 13; ++row) {
    for (char column : {'B', 'C', 'D'}) {
      if (!expected.empty()) expected += " ";
      expected += column + std::to_string(row);
      if (column == 'C' && row == 6) expected += "=1";
      if (column == 'D' && row == 13) expected += "=2";
    }
  }
  EXPECT_EQ(cellsOf(readRange(server_, path, "Data", "B6:D13")), expected);
  // A lower-case start and an anchored end must give exactly the plain range's text.
  EXPECT_EQ(cellsOf(readRange(server_, path, "Data", "b6:$D$13")), expected);
  EXPECT_EQ(cellsOf(readRange(server_, path, "Data", "C6")), "C6=1");
  EXPECT_EQ(cellsOf(readRange(server_, path, "Data", "$c$0006")), "C6=1");
}

// Checks the exact layout: two-space indentation, one object per cell, quotes in a value escaped,
// and no value key either for a styled empty cell (B1) or for a cell never stored (C1).
TEST_F(ReadRangeTest, WritesIndentedRecordsAndLeavesOutEmptyValues) {
  std::string path = write(PackageBuilder().sheet(
      "Data", "<row r=\"1\"><c r=\"A1\" t=\"str\"><v>x \"q\"</v></c><c r=\"B1\" s=\"0\"/></row>"));
  ToolAnswer answer = readRange(server_, path, "Data", "A1:C1");
  ASSERT_FALSE(answer.isError) << answer.text;
  EXPECT_EQ(answer.text,
            "[\n  {\n    \"cell\": \"A1\",\n    \"value\": \"x \\\"q\\\"\"\n  },\n"
            "  {\n    \"cell\": \"B1\"\n  },\n  {\n    \"cell\": \"C1\"\n  }\n]");
}

TEST_F(ReadRangeTest, ReversedRangesGiveNull) {
  std::string path =
      write(PackageBuilder().sheet("Data", "<row r=\"7\"><c r=\"C7\"><v>1</v></c></row>"));
  // All three are refused the same way: both ends reversed, only the rows reversed, and only the
  // columns reversed. Each answers null and is not an error.
  for (const char* range : {"D13:B6", "B13:D6", "D6:B13"}) {
    SCOPED_TRACE(range);
    ToolAnswer answer = readRange(server_, path, "Data", range);
    EXPECT_FALSE(answer.isError);
    EXPECT_EQ(answer.text, "null");
  }
}

// Style 1 uses built-in number format 14 (a date) and style 2 uses format 10 (0.00%), so only O1
// and N1 are formatted. Every other cell shows its stored text according to its type.
TEST_F(ReadRangeTest, ShowsEachCellTypeAsItsDisplayedText) {
  std::string styles =
      "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
      "<cellXfs count=\"3\"><xf numFmtId=\"0\"/><xf numFmtId=\"14\"/><xf "
      "numFmtId=\"10\"/></cellXfs>"
      "</styleSheet>";
  std::string path =
      write(PackageBuilder()
                .styles(styles)
                .sharedStrings({"zero", "one", "a & b"})
                .sheet("Data",
                       "<row r=\"1\">"
                       "<c r=\"A1\" t=\"b\"><v>1</v></c>"
                       "<c r=\"B1\" t=\"b\"><v>0</v></c>"
                       "<c r=\"C1\" t=\"s\"><v>1</v></c>"
                       "<c r=\"D1\" t=\"s\"><v> 2 </v></c>"
                       "<c r=\"E1\" t=\"s\"><v>x</v></c>"
                       "<c r=\"F1\" t=\"s\"><v>7</v></c>"
                       "<c r=\"G1\" t=\"s\"><v>-1</v></c>"
                       "<c r=\"H1\" t=\"s\"/>"
                       "<c r=\"I1\" t=\"str\"><f>A1&amp;\"\"</f><v>0.30000000000000004</v></c>"
                       "<c r=\"J1\"><v>0.30000000000000004</v></c>"
                       "<c r=\"K1\"><v>3.0</v></c>"
                       "<c r=\"L1\" t=\"inlineStr\"><is><t>inline</t></is></c>"
                       "<c r=\"M1\" t=\"e\"><v>#DIV/0!</v></c>"
                       "<c r=\"N1\" s=\"2\"><v>0.1234</v></c>"
                       "<c r=\"O1\" s=\"1\"><v>366</v></c>"
                       "<c r=\"P1\" t=\"n\"><v>1E-3</v></c>"
                       "</row>"));
  // Shared-string indices tolerate surrounding spaces (D1 is index 2). A non-numeric index reads
  // as index 0 (E1), an index out of range or negative shows its raw text (F1, G1), and a missing
  // value shows nothing (H1). The str formula keeps its cached text unrounded, while plain numbers
  // are shortened (J1, K1, P1).
  EXPECT_EQ(cellsOf(readRange(server_, path, "Data", "A1:P1")),
            "A1=TRUE B1=FALSE C1=one D1=a & b E1=zero F1=7 G1=-1 H1 I1=0.30000000000000004 J1=0.3 "
            "K1=3 L1=inline M1=#DIV/0! N1=12.34% O1=12-31-00 P1=0.001");
}

// Cells of type d hold ISO 8601 text. Without a date style they become day serials. B1 at noon is
// 45293.5. C1 at 06:00:00.5 adds 0.25 + 0.5/86400 = 0.250005787. D1 (61) and E1 (59) straddle
// serial 60, the 29 February 1900 that the 1900 date system counts. F1, 1899-12-30, is 0. G1 has
// no zone and H1 is an impossible date, so both are shown as written.
TEST_F(ReadRangeTest, DateCellsBecomeSerialsOfTheDateSystem) {
  std::string styles =
      "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
      "<cellXfs count=\"2\"><xf numFmtId=\"0\"/><xf numFmtId=\"14\"/></cellXfs></styleSheet>";
  std::string rows =
      "<row r=\"1\">"
      "<c r=\"A1\" t=\"d\" s=\"1\"><v>2024-01-02T12:00:00Z</v></c>"
      "<c r=\"B1\" t=\"d\"><v>2024-01-02T12:00:00Z</v></c>"
      "<c r=\"C1\" t=\"d\"><v>20240102T060000,5Z</v></c>"
      "<c r=\"D1\" t=\"d\"><v>19000301T000000</v></c>"
      "<c r=\"E1\" t=\"d\"><v>1900-02-28T00:00:00Z</v></c>"
      "<c r=\"F1\" t=\"d\"><v>1899-12-30T00:00:00Z</v></c>"
      "<c r=\"G1\" t=\"d\"><v>2024-01-02T12:00:00</v></c>"
      "<c r=\"H1\" t=\"d\"><v>2024-02-30T00:00:00Z</v></c>"
      "</row>";
  std::string path1900 = write(PackageBuilder().styles(styles).sheet("Data", rows));
  EXPECT_EQ(cellsOf(readRange(server_, path1900, "Data", "A1:H1")),
            "A1=01-02-24 B1=45293.5 C1=45293.250005787 D1=61 E1=59 F1=0 "
            "G1=2024-01-02T12:00:00 H1=2024-02-30T00:00:00Z");
  std::string path1904 = write(PackageBuilder()
                                   .styles(styles)
                                   .workbookPr("<workbookPr date1904=\"1\"/>")
                                   .sheet("Data", rows));
  // Under date1904 the same instant is 1462 days less: 45293.5 − 1462 = 43831.5. The date-styled
  // cell shows the same day either way.
  EXPECT_EQ(cellsOf(readRange(server_, path1904, "Data", "A1:B1")), "A1=01-02-24 B1=43831.5");
}

// Every cell of a merged area shows the value of the area's first written corner, even a cell that
// stores its own value, such as C2's "hidden" or E5's 5.
TEST_F(ReadRangeTest, EveryCellOfAMergedAreaShowsItsFirstCorner) {
  std::string path = write(PackageBuilder().sheet(
      "Data",
      "<row r=\"2\"><c r=\"B2\" t=\"inlineStr\"><is><t>x</t></is></c><c "
      "r=\"C2\"><v>hidden</v></c></row>"
      "<row r=\"5\"><c r=\"E5\"><v>5</v></c><c r=\"F6\"><v>6</v></c></row>"
      "<row r=\"6\"><c r=\"F6\"><v>6</v></c></row>",
      "<mergeCells count=\"2\"><mergeCell ref=\"B2:C3\"/><mergeCell ref=\"F6:E5\"/></mergeCells>"));
  // C2 stores "hidden" but shows B2's x.
  EXPECT_EQ(cellsOf(readRange(server_, path, "Data", "B2:C3")), "B2=x C2=x B3=x C3=x");
  // Corners written in reverse: the first one written is the one shown.
  EXPECT_EQ(cellsOf(readRange(server_, path, "Data", "E5:F6")), "E5=6 F5=6 E6=6 F6=6");
  // A range that starts inside an area still shows the corner outside it.
  EXPECT_EQ(cellsOf(readRange(server_, path, "Data", "C3:D3")), "C3=x D3");
}

// The text of a list read in pieces of rows, joined into one list.
std::string joinedPieces(ServerProcess& server, const std::string& path, const std::string& sheet,
                         const std::string& firstColumn, const std::string& lastColumn, int rows,
                         int rowsPerPiece) {
  std::string joined;
  // Each piece has rowsPerPiece rows, and the last one stops at rows. For example, 20000 rows in
  // pieces of 15000 gives 1:15000 and then 15001:20000.
  for (int first = 1; first <= rows; first += rowsPerPiece) {
    int last = std::min(rows, first + rowsPerPiece - 1);
    ToolAnswer piece =
        readRange(server, path, sheet,
                  firstColumn + std::to_string(first) + ":" + lastColumn + std::to_string(last));
    // A failed piece is reported by its first 300 bytes only, and its text is still joined.
    EXPECT_FALSE(piece.isError) << piece.text.substr(0, 300);
    // "[\n  {...},\n  {...}\n]": the brackets go where the pieces meet.
    std::string_view text = piece.text;
    // Every piece after the first loses its "[", and every piece before the last loses its closing
    // "\n]". A comma then joins "[\n  {a}" and "\n  {b}\n]" into the text a single read writes.
    text.remove_prefix(first == 1 ? 0 : 1);
    if (last < rows) text.remove_suffix(2);
    if (!joined.empty()) joined += ",";
    joined += text;
  }
  return joined;
}

// Two long texts compared, a difference shown by its place and a few bytes around it (a diff
// of megabytes would take the test's memory).
::testing::AssertionResult sameText(const std::string& got, const std::string& want) {
  // A failure message would otherwise quote both texts whole.
  if (got == want) return ::testing::AssertionSuccess();
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  // The excerpt starts up to 60 bytes before the first difference and runs 120 bytes, so the
  // difference sits near its middle. substr stops at the end of a shorter text.
  size_t from = at < 60 ? 0 : at - 60;
  return ::testing::AssertionFailure()
         << "the texts (" << got.size() << " and " << want.size() << " bytes) differ at byte " << at
         << ":\n  got  ..." << got.substr(from, 120) << "\n  want ..." << want.substr(from, 120);
}

TEST_F(ReadRangeTest, ALongListReadsAsItsPiecesJoined) {
  // Long lists are written by two threads, half of the rows each (but for a process's first);
  // pieces of 15,000 cells or fewer by one. Every kind of cell, and merged areas across the middle
  // row (10,001).
  std::string styles =
      "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
      "<cellXfs count=\"3\"><xf numFmtId=\"0\"/><xf numFmtId=\"14\"/><xf "
      "numFmtId=\"4\"/></cellXfs></styleSheet>";
  // Rows with r % 7 == 3 are absent, so they must be filled with empty cells. Column C is absent
  // on every fifth row. Column D carries escaped markup, a backslash and a non-ASCII letter, so
  // escaping is tested on both halves.
  std::string rows;
  for (int r = 1; r <= 20000; ++r) {
    if (r % 7 == 3) continue;  // rows left out
    std::string n = std::to_string(r);
    // A holds r × 37.25 in style 2, format 4 (#,##0.00). B cycles through three shared strings
    // that hold an ampersand, quotes and a line feed.
    rows += "<row r=\"" + n + "\"><c r=\"A" + n + "\" s=\"2\"><v>" + std::to_string(r * 37.25) +
            "</v></c><c r=\"B" + n + "\" t=\"s\"><v>" + std::to_string(r % 3) + "</v></c>";
    if (r % 5 != 0) {
      // C holds date-styled serials from 40001 upward.
      rows += "<c r=\"C" + n + "\" s=\"1\"><v>" + std::to_string(40000 + r) + "</v></c>";
    }
    rows += "<c r=\"D" + n + "\" t=\"inlineStr\"><is><t>note " + n +
            " &lt;\"\\\u00e9&gt;</t></is></c></row>";
  }
  std::string path = write(PackageBuilder()
                               .styles(styles)
                               .sharedStrings({"plain", "P&L \"quoted\"", "line\nbreak"})
                               .sheet("Data", rows,
                                      "<mergeCells count=\"2\"><mergeCell ref=\"B9990:C10012\"/>"
                                      "<mergeCell ref=\"A10001:D10001\"/></mergeCells>"));
  // 3750 rows × 4 columns = 15,000 cells, so each piece is written by one thread. The joined
  // pieces serve as a reference made without any split.
  const std::string pieces = joinedPieces(server_, path, "Data", "A", "D", 20000, 3750);
  // A process writes its first long list with one thread, the later ones with two.
  for (const char* how : {"first", "later"}) {
    SCOPED_TRACE(how);
    ToolAnswer whole = readRange(server_, path, "Data", "A1:D20000");
    ASSERT_FALSE(whole.isError) << whole.text.substr(0, 300);
    EXPECT_TRUE(sameText(whole.text, pieces));
  }
  // One row more than an even split, and one column.
  ToolAnswer odd = readRange(server_, path, "Data", "C1:C20000");
  ASSERT_FALSE(odd.isError);
  // One column in pieces of 15000 rows: a piece of 15,000 cells and then one of 5,000.
  EXPECT_TRUE(sameText(odd.text, joinedPieces(server_, path, "Data", "C", "C", 20000, 15000)));
}

TEST_F(ReadRangeTest, ALongListPastTheBoundIsCountedInFull) {
  // 20,000 texts of 1,000 characters: each half of the rows alone is past the bound.
  std::string rows;
  // Each row holds one inline text: 1,000 copies of a letter, cycling through the alphabet by row.
  for (int r = 1; r <= 20000; ++r) {
    std::string n = std::to_string(r);
    rows += "<row r=\"" + n + "\"><c r=\"A" + n + "\" t=\"inlineStr\"><is><t>" +
            std::string(1000, static_cast<char>('a' + r % 26)) + "</t></is></c></row>";
  }
  std::string path = write(PackageBuilder().sheet("Data", rows));
  // The line's length from the text of a smaller read: its bytes escaped, and the same frame.
  ToolAnswer fits = readRange(server_, path, "Data", "A1:A5000");
  ASSERT_FALSE(fits.isError);
  std::string whole = joinedPieces(server_, path, "Data", "A", "A", 20000, 5000);
  auto escapedBytes = [](const std::string& text) {
    size_t n = 0;
    // Inside the line the answer travels as a JSON string, where a line feed, a quote or a
    // backslash each takes two bytes. The letters used here need no other escaping.
    for (char c : text) n += c == '\n' || c == '"' || c == '\\' ? 2 : 1;
    return n;
  };
  std::string line = server_.callTool(
      "read_excel_range",
      nlohmann::json{{"path", path}, {"sheetName", "Data"}, {"range", "A1:A5000"}}.dump());
  // frame is everything in the line except the escaped text, plus the line feed. It is taken to be
  // the same for the full read, so the refusal must state frame plus the escaped whole, in MiB to
  // one decimal.
  const size_t frame = line.size() + 1 - escapedBytes(fits.text);  // the line feed counts
  char expected[32];
  std::snprintf(expected, sizeof expected, "%.1f MiB",
                static_cast<double>(frame + escapedBytes(whole)) / 1048576.0);
  // The process's first long list is written by one thread, the later ones by two.
  for (const char* how : {"first", "later"}) {
    SCOPED_TRACE(how);
    ToolAnswer refused = readRange(server_, path, "Data", "A1:A20000");
    ASSERT_TRUE(refused.isError);
    // rfind with position 0 only checks that the message begins with these words.
    EXPECT_EQ(refused.text.rfind("range \"A1:A20000\" would answer with " + std::string(expected) +
                                     ", more than the 8 MiB",
                                 0),
              0u)
        << refused.text;
  }
}

TEST_F(ReadRangeTest, FailuresCarryTheirMessages) {
  std::string path =
      write(PackageBuilder().sheet("Data", "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>"));
  // Sheet names match exactly, including case and a trailing space. The two ends of a range are
  // parsed separately, so an empty end or a second colon fails on the end. The cell count is
  // checked before anything is read: A1:XFD1048576 is 16384 × 1048576 cells, and a1:p65537 is 16 ×
  // 65537 = 1048592, which is 16 past the limit.
  const struct {
    const char* sheet;
    const char* range;
    const char* message;
  } cases[] = {
      {"data", "A1", R"(sheet "data" not found)"},
      {"Data ", "A1", R"(sheet "Data " not found)"},
      {"Data", "B6:",
       R"(invalid range end "": cannot convert cell "" to coordinates: invalid cell name "")"},
      {"Data", "A1:B2:C3", R"(invalid range end "B2:C3": invalid column name "B2:C")"},
      {"Data", "A0",
       R"(invalid range start "A0": cannot convert cell "A0" to coordinates: invalid cell name "A0")"},
      {"Data", "A1048577", R"(invalid range start "A1048577": row number exceeds maximum limit)"},
      {"Data", "A1:XFD1048576",
       R"(range "A1:XFD1048576" covers 17179869184 cells, more than the 1048576 one call may read)"},
      {"Data", "a1:p65537",
       R"(range "a1:p65537" covers 1048592 cells, more than the 1048576 one call may read)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    ToolAnswer answer = readRange(server_, path, c.sheet, c.range);
    EXPECT_TRUE(answer.isError);
    EXPECT_EQ(answer.text, c.message);
  }
  // A file that does not exist gives the shared missing-file message for that path.
  ToolAnswer missing = readRange(server_, dir_.file("absent.xlsx"), "Data", "A1");
  EXPECT_TRUE(missing.isError);
  EXPECT_EQ(missing.text, missingFileError(dir_.file("absent.xlsx")));
}

// Each damaged part fails the read with the parser's own message. The XML line numbers are those
// of the part as PackageBuilder writes it.
TEST_F(ReadRangeTest, DamagedWorksheetsAndSharedStringsFailTheRead) {
  const struct {
    const char* sheetData;
    const char* strings;
    const char* message;
  } cases[] = {
      {"<row r=\"1\"><c r=\"A1\"><v>1</c></row>", nullptr,
       "XML syntax error on line 2: element <v> closed by </c>"},
      {"<row r=\"1\"><c r=\"A1\"><v>&nbsp;</v></c></row>", nullptr,
       "XML syntax error on line 2: invalid character entity &nbsp;"},
      {"<row r=\"1\"><c r=\"1A\"><v>1</v></c></row>", nullptr,
       R"(cannot convert cell "1A" to coordinates: invalid cell name "1A")"},
      {"<row r=\"2000000\"><c><v>1</v></c></row>", nullptr, "row number exceeds maximum limit"},
      {"<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c></row>", "<sst><si><t>x</si></sst>",
       "XML syntax error on line 1: element <t> closed by </si>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sheetData);
    PackageBuilder book;
    book.sheet("Data", c.sheetData);
    // The shared-strings part is written as raw text so that it can be malformed.
    if (c.strings != nullptr) book.part("xl/sharedStrings.xml", c.strings);
    ToolAnswer answer = readRange(server_, write(book), "Data", "A1");
    EXPECT_TRUE(answer.isError);
    EXPECT_EQ(answer.text, c.message);
  }
  // Shared strings are decoded only when the sheet shows one.
  std::string numbers = write(PackageBuilder()
                                  .sheet("Data", "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>")
                                  .part("xl/sharedStrings.xml", "<sst><si>"));
  EXPECT_EQ(cellsOf(readRange(server_, numbers, "Data", "A1")), "A1=1");
}

// Chart1 points to a chartsheet, Lost points to a worksheet target that is not in the archive, and
// Bad[1] reuses Data's relationship under a name with a forbidden character. Each of these sheets
// is refused by name.
TEST_F(ReadRangeTest, TheSpreadsheetFacilityRulesOnTheSheetItself) {
  std::string zip =
      ZipBuilder()
          .add("_rels/.rels",
               std::string("<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/"
                           "relationships\"><Relationship Id=\"rId1\" Type=\"") +
                   kRelNs + "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>")
          .add("xl/workbook.xml",
               std::string("<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/"
                           "2006/main\" xmlns:r=\"") +
                   kRelNs +
                   "\"><sheets><sheet name=\"Data\" sheetId=\"1\" r:id=\"rId1\"/>"
                   "<sheet name=\"Chart1\" sheetId=\"2\" r:id=\"rId2\"/>"
                   "<sheet name=\"Lost\" sheetId=\"3\" r:id=\"rId3\"/>"
                   "<sheet name=\"Bad[1]\" sheetId=\"4\" r:id=\"rId1\"/></sheets></workbook>")
          .add("xl/_rels/workbook.xml.rels",
               std::string("<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/"
                           "relationships\"><Relationship Id=\"rId1\" Type=\"") +
                   kRelNs +
                   "/worksheet\" Target=\"worksheets/sheet1.xml\"/><Relationship Id=\"rId2\" "
                   "Type=\"" +
                   kRelNs +
                   "/chartsheet\" Target=\"chartsheets/sheet1.xml\"/><Relationship Id=\"rId3\" "
                   "Type=\"" +
                   kRelNs + "/worksheet\" Target=\"worksheets/missing.xml\"/></Relationships>")
          .add("xl/worksheets/sheet1.xml", "<worksheet><sheetData/></worksheet>")
          .add("xl/chartsheets/sheet1.xml", "<chartsheet/>")
          .build();
  // Written directly, since this archive is not built by PackageBuilder.
  std::string path = dir_.file("kinds.xlsx");
  writeFile(path, zip);
  const struct {
    const char* sheet;
    const char* message;
  } cases[] = {
      {"Chart1", "sheet Chart1 is not a worksheet"},
      {"Lost", "sheet Lost does not exist"},
      {"Bad[1]", "the sheet can not contain any of the characters :\\/?*[or]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sheet);
    ToolAnswer answer = readRange(server_, path, c.sheet, "A1");
    EXPECT_TRUE(answer.isError);
    EXPECT_EQ(answer.text, c.message);
  }
  // A reversed range on the chartsheet still answers null, so the range is judged before the
  // sheet.
  EXPECT_EQ(cellsOf(readRange(server_, path, "Chart1", "B2:A1")), "null");
  // The empty Data sheet answers its one cell without a value.
  EXPECT_EQ(cellsOf(readRange(server_, path, "Data", "A1")), "A1");
}

// Builds a workbook with openpyxl and checks how the reader shows its values: the float 3.0 shows
// as 3, the date as 2024-01-02, the custom percent and thousands formats as displayed, and the
// merged A3:B4 as "merged" in each of its cells.
TEST_F(ReadRangeTest, ReadsAWorkbookWrittenBySpreadsheetSoftware) {
  std::string path = dir_.file("genuine.xlsx");
  std::string script = dir_.file("make.py");
  writeFile(script,
            "import datetime, openpyxl, sys\n"
            "wb = openpyxl.Workbook()\n"
            "ws = wb.active\n"
            "ws.title = 'Data'\n"
            "ws['A1'] = 'Name'\n"
            "ws['B1'] = 3.0\n"
            "ws['C1'] = True\n"
            "ws['D1'] = datetime.date(2024, 1, 2)\n"
            "ws['E1'] = 0.1234\n"
            "ws['E1'].number_format = '0.00%'\n"
            "ws['F1'] = 1234.5\n"
            "ws['F1'].number_format = '#,##0.00'\n"
            "ws['A3'] = 'merged'\n"
            "ws.merge_cells('A3:B4')\n"
            "ws['C3'] = 'caf\\u00e9 <&>'\n"
            "wb.create_sheet('Other')['A1'] = 'Name'\n"
            "wb.save(sys.argv[1])\n");
  // The script's exit status must be 0, so the test fails, rather than skips, when python3 or
  // openpyxl is missing.
  ASSERT_EQ(std::system(("/usr/bin/python3 " + script + " " + path).c_str()), 0);
  EXPECT_EQ(cellsOf(readRange(server_, path, "Data", "A1:F1")),
            "A1=Name B1=3 C1=TRUE D1=2024-01-02 E1=12.34% F1=1,234.50");
  EXPECT_EQ(cellsOf(readRange(server_, path, "Data", "A3:C4")),
            "A3=merged B3=merged C3=caf\u00e9 <&> A4=merged B4=merged C4");
  EXPECT_EQ(cellsOf(readRange(server_, path, "Other", "A1")), "A1=Name");
}

TEST_F(ReadRangeTest, HostileCorpusFilesFailWithClearMessages) {
  TABULON_NEED_CORPUS();
  // An entity-expansion bomb in the shared strings: declarations are never expanded, so the
  // first reference to one is an error.
  std::string bomb = copyCorpusFile("poi__poc-xmlbomb.xlsx", dir_);
  ToolAnswer answer = readRange(server_, bomb, "Tabelle1", "A1:B2");
  EXPECT_TRUE(answer.isError);
  EXPECT_EQ(answer.text, "XML syntax error on line 11: invalid character entity &a5;");
  // Twelve thousand cells naming one megabyte-long shared string, written with row 0.
  std::string strings = copyCorpusFile("poi__poc-shared-strings.xlsx", dir_);
  ToolAnswer read = readRange(server_, strings, "Tabelle1", "A1:C3");
  EXPECT_TRUE(read.isError);
  EXPECT_EQ(read.text, R"(cannot convert cell "A0" to coordinates: invalid cell name "A0")");
}

}  // namespace
}  // namespace tabulon::testing

namespace tabulon::testing {
namespace {

// Works in bijective base 26: 1 is A, 26 is Z, 27 is AA. For 300, (299 % 26) gives N and 299 / 26
// = 11 gives K, so the result is KN. Zero or a negative number gives "".
std::string columnName(int column) {
  std::string name;
  for (; column > 0; column = (column - 1) / 26)
    name.insert(name.begin(), char('A' + (column - 1) % 26));
  return name;
}

// The range a refusal suggests reading instead, checked against the refusal's fixed words.
std::string suggestedRange(const ToolAnswer& refused, const std::string& range,
                           const std::string& usedRange, const std::string& fewer) {
  EXPECT_TRUE(refused.isError);
  std::string prefix = "range \"" + range + "\" would answer with ";
  EXPECT_EQ(refused.text.rfind(prefix, 0), 0u) << refused.text;
  // The size itself varies, so only the fixed words around it are checked. usedRange adds the
  // sheet's data extent when the refusal names one, and fewer is "rows" or "columns".
  std::string bound = " MiB, more than the 8 MiB one call may return";
  if (!usedRange.empty()) bound += " (the sheet's data is in " + usedRange + ")";
  bound += "; read fewer " + fewer + " at a time, such as \"";
  size_t at = refused.text.find(bound);
  EXPECT_NE(at, std::string::npos) << refused.text;
  if (at == std::string::npos) return "";
  // The suggestion runs from after its opening quote up to the closing quote, which is the
  // message's last character.
  std::string rest = refused.text.substr(at + bound.size());
  return rest.substr(0, rest.size() - 1);
}

// a1:p65536 is 16 × 65536 = 1048576 cells, exactly the cell limit, so it passes the count check.
// It is refused only because its empty-cell objects take more than 8 MiB.
TEST_F(ReadRangeTest, AnAnswerPastTheLineBoundIsRefusedWithARangeThatFits) {
  std::string path =
      write(PackageBuilder().sheet("Data", "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>"));
  ToolAnswer refused = readRange(server_, path, "Data", "a1:p65536");
  std::string smaller = suggestedRange(refused, "a1:p65536", "", "rows");
  // The suggestion keeps the columns and writes them in upper case.
  ASSERT_EQ(smaller.rfind("A1:P", 0), 0u) << smaller;
  ToolAnswer fits = readRange(server_, path, "Data", smaller);
  ASSERT_FALSE(fits.isError) << fits.text.substr(0, 300);
  // The suggestion is the largest that fits, rounded down to two leading digits.
  EXPECT_GT(fits.text.size(), size_t{6} << 20);
  // The connection goes on after a refusal.
  EXPECT_EQ(cellsOf(readRange(server_, path, "Data", "A1")), "A1=1");
}

TEST_F(ReadRangeTest, ARowPastTheBoundAloneSuggestsFewerColumns) {
  // 300 cells of 30,000 characters each: one row answers with about 9 MB.
  std::string longText(30000, 'x');
  std::string row = "<row r=\"1\">";
  for (int c = 1; c <= 300; ++c) {
    row += "<c r=\"" + columnName(c) + "1\" t=\"inlineStr\"><is><t>" + longText + "</t></is></c>";
  }
  row += "</row>";
  // The sheet part is replaced so that its dimension element, written in lower case with anchors,
  // gives the used range; the refusal reports it as A1:KN1.
  std::string path = write(PackageBuilder().sheet("Wide").part(
      "xl/worksheets/sheet1.xml",
      "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
      "<dimension ref=\"a1:$KN$1\"/><sheetData>" +
          row + "</sheetData></worksheet>"));
  // Row 2 is empty, yet row 1 alone is past the bound, so columns are cut instead of rows.
  ToolAnswer refused = readRange(server_, path, "Wide", "A1:KN2");
  std::string smaller = suggestedRange(refused, "A1:KN2", "A1:KN1", "columns");
  // JJ is column 10 × 26 + 10 = 270.
  EXPECT_EQ(smaller, "A1:JJ1");  // 279 cells of about 30 KB fit, rounded down to 270
  ToolAnswer fits = readRange(server_, path, "Wide", smaller);
  ASSERT_FALSE(fits.isError) << fits.text.substr(0, 300);
  EXPECT_GT(fits.text.size(), size_t{7} << 20);
}

}  // namespace
}  // namespace tabulon::testing

namespace tabulon::testing {
namespace {

// A refusal is worked out from the sheet's stored cells and merged areas: a small file whose
// range shows one long text in every cell is refused as soon as it is read, with the exact size
// of the answer refused and a range that fits.
TEST_F(ReadRangeTest, ARepeatedLongTextIsRefusedWithoutWritingItOut) {
  // One merged area covers all of A1:P65536, so every cell shows A1's shared string while only A1
  // is stored.
  const std::string merged = "<mergeCells count=\"1\"><mergeCell ref=\"A1:P65536\"/></mergeCells>";
  // With text of 4096 bytes, a row of 16 cells fits many times, so fewer rows are suggested: about
  // 127 fit, rounded to 120. A 1 MiB text makes one row of 16 cells too large, so 7 columns are
  // suggested. C5:D20 is 32 cells of 1 MiB, or 32.0 MiB, and 3 rows of 2 cells fit.
  const struct {
    size_t textBytes;
    const char* range;
    const char* message;
  } cases[] = {
      {4096, "A1:P65536",
       "range \"A1:P65536\" would answer with 4154.8 MiB, more than the 8 MiB one call may return; "
       "read fewer rows at a time, such as \"A1:P120\""},
      {size_t{1} << 20, "A1:P65536",
       "range \"A1:P65536\" would answer with 1048634.8 MiB, more than the 8 MiB one call may "
       "return; read fewer columns at a time, such as \"A1:G1\""},
      {size_t{1} << 20, "C5:D20",
       "range \"C5:D20\" would answer with 32.0 MiB, more than the 8 MiB one call may return; "
       "read fewer rows at a time, such as \"C5:D7\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    std::string path =
        write(PackageBuilder()
                  .sheet("Data", "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c></row>", merged)
                  .sharedStrings({std::string(c.textBytes, 'x')}));
    ToolAnswer refused = readRange(server_, path, "Data", c.range);
    EXPECT_TRUE(refused.isError);
    EXPECT_EQ(refused.text, c.message);
  }
}

// A cell of 9 MiB can never fit, so no smaller range is suggested. The refusal names the first
// such cell in reading order: A1, or B3 for B3:C9. A2:B3 is refused as a range instead, because
// row 2 alone fits.
TEST_F(ReadRangeTest, ACellWhoseTextAlonePassesTheBoundSaysSo) {
  std::string path = write(PackageBuilder()
                               .sheet("Data",
                                      "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c></row>"
                                      "<row r=\"3\"><c r=\"B3\" t=\"s\"><v>0</v></c></row>")
                               .sharedStrings({std::string(size_t{9} << 20, 'y')}));
  const struct {
    const char* range;
    const char* message;
  } cases[] = {
      {"A1", "cell A1 alone would answer with 9.0 MiB, more than the 8 MiB one call may return"},
      {"A1:P65536",
       "cell A1 alone would answer with 9.0 MiB, more than the 8 MiB one call may return"},
      {"B3:C9", "cell B3 alone would answer with 9.0 MiB, more than the 8 MiB one call may return"},
      // The first row fits, and a range of it is suggested.
      {"A2:B3",
       "range \"A2:B3\" would answer with 9.0 MiB, more than the 8 MiB one call may return; read "
       "fewer rows at a time, such as \"A2:B2\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    ToolAnswer refused = readRange(server_, path, "Data", c.range);
    EXPECT_TRUE(refused.isError);
    EXPECT_EQ(refused.text, c.message);
  }
  // The suggested A2:B2 answers with its two empty cells.
  EXPECT_EQ(cellsOf(readRange(server_, path, "Data", "A2:B2")), "A2 B2");
}

}  // namespace
}  // namespace tabulon::testing
