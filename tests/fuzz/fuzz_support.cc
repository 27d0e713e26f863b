/*
 * Supports the fuzzers with three pieces. checkFailed reports a failed condition with its location
 * on stderr and aborts the process. workbookPackage assembles a complete xlsx archive in memory,
 * taking the first sheet and the workbook part from the caller and fixing content types,
 * relationships, a second sheet, styles and shared strings. MemoryFile keeps bytes in an anonymous
 * in-memory file named by a /proc/self/fd path, so code that opens by path can read them; assign
 * replaces the contents while the path stays the same for the object's lifetime.
 */
#include "fuzz/fuzz_support.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "support/zip_builder.h"

namespace tabulon::fuzz {

namespace {

constexpr std::string_view kNsMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view kNsRel =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
// Two sheets whose r:id values match rId1 and rId2 in the workbook relationships, plus one global
// name and one name scoped to sheet index 1 that carries a comment.
constexpr std::string_view kDefaultWorkbook =
    R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
    R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)"
    R"(<sheets><sheet name="Sheet1" sheetId="1" r:id="rId1"/>)"
    R"(<sheet name="Data" sheetId="2" r:id="rId2"/></sheets>)"
    R"(<definedNames><definedName name="Total">Sheet1!$A$1:$B$2</definedName>)"
    R"(<definedName name="Local" localSheetId="1" comment="c">Data!$C$3</definedName>)"
    R"(</definedNames></workbook>)";

}  // namespace

// Aborting rather than returning makes the fuzzing engine record the current input as a crash.
void checkFailed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
  std::abort();
}

// An empty workbookXml selects kDefaultWorkbook; sheetXml is stored unchanged as sheet1.
std::string workbookPackage(std::string_view sheetXml, std::string_view workbookXml) {
  std::string main(kNsMain);
  std::string rel(kNsRel);
  std::string types =
      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" "
      "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
      "<Override PartName=\"/xl/workbook.xml\" ContentType=\"application/"
      "vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/></Types>";
  std::string packageRels =
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
      "<Relationship Id=\"rId1\" Type=\"" +
      rel +
      "/officeDocument\" Target=\"xl/workbook.xml\"/>"
      "</Relationships>";
  // A workbook part supplied by the caller reaches the two sheets only through rId1 and rId2; rId3
  // and rId4 attach styles and shared strings.
  std::string workbookRels =
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
      "<Relationship Id=\"rId1\" Type=\"" +
      rel +
      "/worksheet\" Target=\"worksheets/sheet1.xml\"/>"
      "<Relationship Id=\"rId2\" Type=\"" +
      rel +
      "/worksheet\" Target=\"worksheets/sheet2.xml\"/>"
      "<Relationship Id=\"rId3\" Type=\"" +
      rel +
      "/styles\" Target=\"styles.xml\"/>"
      "<Relationship Id=\"rId4\" Type=\"" +
      rel + "/sharedStrings\" Target=\"sharedStrings.xml\"/></Relationships>";
  // The five cellXfs entries are style indexes 0–4. Formats 164–166 are defined here, while 0 and
  // 14 are not defined in this part.
  std::string styles =
      "<styleSheet xmlns=\"" + main +
      "\"><numFmts count=\"3\">"
      "<numFmt numFmtId=\"164\" formatCode=\"0.00%\"/>"
      "<numFmt numFmtId=\"165\" formatCode=\"yyyy-mm-dd hh:mm\"/>"
      "<numFmt numFmtId=\"166\" formatCode=\"#,##0.00;[Red]-#,##0.00;&quot;zero&quot;;@\"/>"
      "</numFmts><cellXfs count=\"5\"><xf numFmtId=\"0\"/><xf numFmtId=\"164\"/>"
      "<xf numFmtId=\"165\"/><xf numFmtId=\"166\"/><xf numFmtId=\"14\"/></cellXfs></styleSheet>";
  // Three shared strings: a plain one, one split across two runs, and one whose leading space is
  // kept by xml:space.
  std::string strings = "<sst xmlns=\"" + main +
                        "\" count=\"3\" uniqueCount=\"3\"><si><t>alpha</t></si>"
                        "<si><r><t>be</t></r><r><t>ta</t></r></si><si><t xml:space=\"preserve\"> "
                        "g_x0041_</t></si></sst>";
  std::string data = "<worksheet xmlns=\"" + main +
                     "\"><sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c></row></sheetData>"
                     "</worksheet>";
  constexpr bool kStored = false;
  return testing::ZipBuilder()
      .add("[Content_Types].xml", types, kStored)
      .add("_rels/.rels", packageRels, kStored)
      .add("xl/workbook.xml",
           workbookXml.empty() ? std::string(kDefaultWorkbook) : std::string(workbookXml), kStored)
      .add("xl/_rels/workbook.xml.rels", workbookRels, kStored)
      .add("xl/worksheets/sheet1.xml", std::string(sheetXml), kStored)
      .add("xl/worksheets/sheet2.xml", data, kStored)
      .add("xl/styles.xml", styles, kStored)
      .add("xl/sharedStrings.xml", strings, kStored)
      .build();
}

// MFD_CLOEXEC keeps the descriptor out of any exec'd program. The /proc/self/fd path resolves only
// inside this process.
MemoryFile::MemoryFile() {
  fd_ = memfd_create("tabulon-fuzz", MFD_CLOEXEC);
  if (fd_ < 0) checkFailed("memfd_create", __FILE__, __LINE__);
  path_ = "/proc/self/fd/" + std::to_string(fd_);
}

// Closing releases the memory, after which path_ no longer names the file.
MemoryFile::~MemoryFile() { ::close(fd_); }

void MemoryFile::assign(std::string_view bytes) {
  // Truncating first ensures that shorter new content leaves no tail of the old. Empty bytes
  // simply leave a zero-length file.
  if (::ftruncate(fd_, 0) != 0) checkFailed("ftruncate", __FILE__, __LINE__);
  size_t done = 0;
  while (done < bytes.size()) {
    // Writes at explicit offsets and loops over partial writes. A return of zero aborts as well,
    // since it would otherwise repeat forever.
    ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n <= 0) checkFailed("pwrite", __FILE__, __LINE__);
    done += static_cast<size_t>(n);
  }
}

}  // namespace tabulon::fuzz
