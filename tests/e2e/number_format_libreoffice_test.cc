// Renders a sample of common number formats here and in LibreOffice (a workbook written by
// openpyxl, converted to CSV with cell contents as shown) and compares the two.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "workbook/number_format.h"

namespace tabulon::workbook {
namespace {

using testing::TempDir;

// One sampled cell. The value is decimal text that openpyxl's float() and formatWithCode both
// read, and the code is the number format applied to it.
struct CrossCase {
  const char* value;
  const char* code;
  // Null when both agree; otherwise what LibreOffice shows, and why this system differs.
  const char* libreOffice = nullptr;
  const char* reason = nullptr;
};

// Entry i becomes row i of the workbook and line i of the CSV, so the test pairs results by index.
// Each case must produce exactly one CSV line for that pairing to hold.
const CrossCase kCases[] = {
    {"0.1234", "0.00%"},
    {"0.125", "0%"},
    {"0.05", "0.0%"},
    {"1234.5", "#,##0.00"},
    {"0", "#,##0.00"},
    {"-1234.5", "#,##0"},
    {"1234567", "#,##0"},
    {"1234567", "#,##0,"},
    {"0", "#,##0"},
    {"3.14159", "0.00"},
    {"2.5", "0"},
    {"-2.5", "0"},
    {"1.005", "0.00"},
    {"42", "00000"},
    {"5", "\"$\"0.00"},
    {"-5", "0;(0)"},
    {"1234", "#,##0 ;(#,##0)"},
    {"-1234", "#,##0 ;(#,##0)"},
    {"1234", R"(_(* #,##0_);_(* \(#,##0\);_(* "-"_);_(@_))"},
    {"0", "0.00;-0.00;\"zero\""},
    {"1.5", "0.0#"},
    {"1.256", "0.0#"},
    {"3.001", "0.0#"},
    {"1.5", "?\?.??"},
    {"1.23456", "0.00??"},
    {"123.45", "0.00E+00"},
    {"0.00012345", "0.00E+00"},
    {"0.1", "General"},
    {"12345678901", "General"},
    {"0.5", "# ?/?"},
    {"1.25", "# ?/?"},
    {"0.333", "# ?\?/??"},
    {"1.75", "# ?/8"},
    {"5", "# ?/?"},
    {"0", "# ?/?"},
    {"2.99", "# ?/?"},
    {"45000", "d-mmm-yy"},
    {"45000", "d-mmm"},
    {"45000", "mmm-yy"},
    {"0.75", "h:mm AM/PM"},
    {"0.75", "h:mm:ss AM/PM"},
    {"0.5", "hh:mm"},
    {"0.75", "hh:mm:ss"},
    {"45000.75", "m/d/yy hh:mm"},
    {"45000", "yyyy-mm-dd"},
    {"45000", "dddd, mmmm d, yyyy"},
    {"45000.25347222222", "h:mm"},
    {"1.5", "[h]:mm:ss"},
    {"0.5", "[mm]:ss"},
    {"366", "mm-dd-yy", "12/31/1900",
     "built-in 14 shows mm-dd-yy here; LibreOffice shows its locale's short date"},
    {"60", "mm-dd-yy", "2/28/1900",
     "serial 60 is the 1900 system's 29 February 1900 here; LibreOffice has no such day"},
    {"0.000014467592592592592", "mm:ss.0", "00:01.3",
     "fractional seconds are cut here and rounded by LibreOffice"},
    {"3.14159", "# ?\?/??", "3 14/99",
     "the last continued-fraction convergent (1/7) here; LibreOffice takes the closest fraction"},
    {"2.97", "# ?/8", "3   ",
     "a carried fraction leaves the width of \"?/8\" after the space here; LibreOffice one less"},
    {"3.001", "#.##", "3", "the point stays where the code has decimal placeholders"},
    {"12345", "##0.0E+0", "12.3E+3", "scientific codes other than 0.00E+00 show the value"},
    {"100000000000", "General", "100000000000",
     "General keeps at most 11 characters here and goes to 10 significant digits beyond"},
    {"123456789012", "General", "123456789012",
     "General keeps at most 11 characters here and goes to 10 significant digits beyond"},
    {"-0.4", "0", "0", "a negative value that rounds to zero keeps its sign here"},
};

// Looks for an executable named program in each colon-separated PATH entry. An unset PATH yields
// an empty stream and so false, and empty entries are skipped rather than taken as the current
// directory.
bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path == nullptr ? "" : path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// The fields of a one-column CSV, one per line, with LibreOffice's double-quote escaping.
std::vector<std::string> readCsvColumn(const std::string& csv) {
  // A quoted field is unescaped up to its closing quote, and any characters after it up to the
  // line end are appended. A line feed inside quotes stays in the field. A trailing line ending
  // adds no empty field, but a blank line adds one.
  std::vector<std::string> fields;
  size_t i = 0;
  while (i < csv.size()) {
    std::string field;
    if (csv[i] == '"') {
      ++i;
      while (i < csv.size()) {
        // Checked before the closing-quote branch, so a doubled quote inside a field yields one
        // quote instead of ending it: "a""b" gives a"b.
        if (csv[i] == '"' && i + 1 < csv.size() && csv[i + 1] == '"') {
          field += '"', i += 2;
        } else if (csv[i] == '"') {
          ++i;
          break;
        } else {
          field += csv[i++];
        }
      }
    }
    while (i < csv.size() && csv[i] != '\n' && csv[i] != '\r') field += csv[i++];
    // Takes a CR, an LF or a CRLF as one line end.
    if (i < csv.size() && csv[i] == '\r') ++i;
    if (i < csv.size() && csv[i] == '\n') ++i;
    fields.push_back(field);
  }
  return fields;
}

// Writes the cases as TSV, has python3 and openpyxl build book.xlsx with each value as a float
// under its code, converts that to book.csv with soffice and compares the shown text with
// formatWithCode's output for the same value and code.
TEST(NumberFormatLibreOfficeTest, CommonFormatsAgreeExceptDeliberateDifferences) {
  if (!onPath("soffice")) GTEST_SKIP() << "LibreOffice (soffice) is not installed";
  // Nonzero when /usr/bin/python3 is absent or the import fails, so either leads to a skip rather
  // than a failure.
  if (std::system("/usr/bin/python3 -c 'import openpyxl' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3 with openpyxl is not installed";
  }
  TempDir dir;
  std::string cases;
  // The tab and newline delimiters hold only because no value or code in kCases contains either.
  for (const CrossCase& c : kCases) cases += std::string(c.value) + "\t" + c.code + "\n";
  testing::writeFile(dir.file("cases.tsv"), cases);
  // enumerate starts at 1 because openpyxl rows are 1-based; lines that are blank after stripping
  // are skipped.
  testing::writeFile(dir.file("make.py"), R"(import sys, openpyxl
rows = [l.rstrip('\n').split('\t') for l in open(sys.argv[1], encoding='utf-8') if l.strip()]
book = openpyxl.Workbook()
sheet = book.active
for i, (value, code) in enumerate(rows, 1):
    cell = sheet.cell(row=i, column=1, value=float(value))
    cell.number_format = code
book.save(sys.argv[2])
)");
  std::string make = "/usr/bin/python3 '" + dir.file("make.py") + "' '" + dir.file("cases.tsv") +
                     "' '" + dir.file("book.xlsx") + "'";
  ASSERT_EQ(std::system(make.c_str()), 0);
  // Field separator, text delimiter, UTF-8, first line, default cell format, US English,
  // quoted fields as text, detect special numbers, and cell contents as shown.
  std::string convert = "timeout 300 soffice --headless '-env:UserInstallation=file://" +
                        dir.file("profile") +
                        "' --convert-to 'csv:Text - txt - csv (StarCalc):44,34,76,1,,1033,false,"
                        "true,true' --outdir '" +
                        dir.path() + "' '" + dir.file("book.xlsx") + "' >/dev/null 2>&1";
  // The profile directory in the temp dir gives soffice a fresh user installation, and timeout
  // caps the run at 300 seconds. The CSV takes the workbook's base name, so it lands as book.csv
  // in the same directory.
  ASSERT_EQ(std::system(convert.c_str()), 0);
  std::vector<std::string> shown = readCsvColumn(testing::readFile(dir.file("book.csv")));
  // A different count means rows were lost or split, which would pair every later case with the
  // wrong result, so the test stops here.
  ASSERT_EQ(shown.size(), std::size(kCases));

  for (size_t i = 0; i < shown.size(); ++i) {
    const CrossCase& c = kCases[i];
    SCOPED_TRACE(std::string("value ") + c.value + " code " + c.code);
    std::string ours = formatWithCode(c.value, ValueKind::kNumber, c.code, false);
    // For a recorded difference, LibreOffice must still show the recorded text and ours must
    // differ from it. If either side changes until they agree, the test fails and the entry must
    // become a plain case. For example, -0.4 under "0" must read "0" in LibreOffice and anything
    // else here.
    if (c.libreOffice == nullptr) {
      EXPECT_EQ(ours, shown[i]);
    } else {
      SCOPED_TRACE(c.reason);
      EXPECT_EQ(shown[i], c.libreOffice);
      EXPECT_NE(ours, shown[i]);
    }
  }
}

}  // namespace
}  // namespace tabulon::workbook
