/*
 * Exercises opening spreadsheet packages with Workbook::open, Workbook::openBytes and listSheets.
 * It covers sheet listing and lookup, part access, the 1904 date flag and saving. Each test builds
 * a zip package in a temporary directory with ZipBuilder or PackageBuilder, writes it to disk and
 * opens it again. It then compares the sheets, parts or error messages it gets back. Failure cases
 * check exact message text, including which layer (file system, zip or XML) reported the failure.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/package_builder.h"
#include "support/temp_dir.h"
#include "workbook/workbook.h"

namespace tabulon::workbook {
namespace {

using testing::PackageBuilder;
using testing::TempDir;
using testing::ZipBuilder;

// Namespaces for package relationships, the SpreadsheetML main part and office-document
// relationships. The last one both prefixes relationship types and is bound to the r: prefix in
// workbook parts.
constexpr const char* kRelsNs = "http://schemas.openxmlformats.org/package/2006/relationships";
constexpr const char* kMainNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr const char* kDocRelNs =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// Builds a relationships part with a single rId1 entry. Type and target are pasted in without
// escaping, so callers pass values free of XML special characters.
std::string packageRels(const std::string& type, const std::string& target) {
  return std::string("<Relationships xmlns=\"") + kRelsNs + "\"><Relationship Id=\"rId1\" Type=\"" +
         type + "\" Target=\"" + target + "\"/></Relationships>";
}

// The root relationship of type officeDocument, which points the package at its workbook part.
std::string transitionalRels(const std::string& target = "xl/workbook.xml") {
  return packageRels(std::string(kDocRelNs) + "/officeDocument", target);
}

// A workbook part with the given <sheets> content and a matching relationships part.
struct Parts {
  // Body of the workbook part; rels is the matching part that maps each sheet's r:id to its
  // target.
  std::string workbook;
  std::string rels;
};

// Sheets are numbered in list order: the first pair gets sheetId 1 and rId1, the second gets 2 and
// rId2, so list order becomes tab order. Names are XML-escaped, but targets are not.
Parts sheetsParts(const std::vector<std::pair<std::string, std::string>>& sheets) {
  Parts parts;
  parts.workbook =
      std::string("<workbook xmlns=\"") + kMainNs + "\" xmlns:r=\"" + kDocRelNs + "\"><sheets>";
  parts.rels = std::string("<Relationships xmlns=\"") + kRelsNs + "\">";
  int n = 0;
  for (const auto& [name, target] : sheets) {
    std::string id = "rId" + std::to_string(++n);
    parts.workbook += "<sheet name=\"" + testing::xmlEscape(name) + "\" sheetId=\"" +
                      std::to_string(n) + "\" r:id=\"" + id + "\"/>";
    parts.rels += "<Relationship Id=\"" + id + "\" Type=\"" + kDocRelNs + "/worksheet\" Target=\"" +
                  target + "\"/>";
  }
  parts.workbook += "</sheets></workbook>";
  parts.rels += "</Relationships>";
  return parts;
}

// Collapses a result into one string. A case that opens unexpectedly yields "(opened)", which
// fails the comparison with a readable value.
std::string openError(const std::string& path) {
  Result<Workbook> opened = Workbook::open(path);
  if (opened.ok()) return "(opened)";
  return opened.error().message();
}

// A visible worksheet, a hidden worksheet and a chartsheet must all appear, in the order of the
// sheets element.
TEST(WorkbookOpenTest, ListsEverySheetInTabOrderWhateverItsKind) {
  TempDir dir;
  std::string path = dir.file("kinds.xlsx");
  Parts parts = sheetsParts({{"Data", "worksheets/sheet1.xml"},
                             {"Hidden", "worksheets/sheet2.xml"},
                             {"Chart1", "chartsheets/sheet1.xml"}});
  // Inserts state="hidden" just before sheetId="2", which puts it in the second sheet element
  // without removing anything.
  parts.workbook.replace(parts.workbook.find("sheetId=\"2\""), 0, "state=\"hidden\" ");
  ZipBuilder zip;
  zip.add("_rels/.rels", transitionalRels())
      .add("xl/workbook.xml", parts.workbook)
      .add("xl/_rels/workbook.xml.rels", parts.rels)
      .add("xl/worksheets/sheet1.xml", "<worksheet/>")
      .add("xl/worksheets/sheet2.xml", "<worksheet/>")
      .add("xl/chartsheets/sheet1.xml", "<chartsheet/>");
  testing::writeFile(path, zip.build());

  Result<std::vector<std::string>> names = listSheets(path);
  ASSERT_TRUE(names.ok()) << names.error().message();
  EXPECT_EQ(names.value(), (std::vector<std::string>{"Data", "Hidden", "Chart1"}));

  Result<Workbook> opened = Workbook::open(path);
  ASSERT_TRUE(opened.ok());
  const std::vector<Sheet>& sheets = opened.value().sheets();
  ASSERT_EQ(sheets.size(), 3u);
  // Part names are the targets resolved against the workbook folder xl/, and relId keeps the r:id
  // from the workbook part.
  EXPECT_EQ(sheets[0].partName, "xl/worksheets/sheet1.xml");
  EXPECT_EQ(sheets[2].partName, "xl/chartsheets/sheet1.xml");
  EXPECT_EQ(sheets[1].relId, "rId2");
}

// A leading slash makes a target package-absolute, "./" and "//" collapse, and ".." climbs out of
// the workbook folder. A target with no matching entry leaves partName empty while open still
// succeeds.
TEST(WorkbookOpenTest, SheetTargetsResolveAgainstTheWorkbookFolder) {
  const struct {
    const char* workbookPart;
    const char* target;
    const char* part;  // expected part name; empty: no part
  } cases[] = {
      {"xl/workbook.xml", "worksheets/sheet1.xml", "xl/worksheets/sheet1.xml"},
      {"xl/workbook.xml", "/xl/worksheets/sheet1.xml", "xl/worksheets/sheet1.xml"},
      {"xl/workbook.xml", "./worksheets//sheet1.xml", "xl/worksheets/sheet1.xml"},
      {"xl/workbook.xml", "../xl/worksheets/sheet1.xml", "xl/worksheets/sheet1.xml"},
      {"xl/workbook.xml", "worksheets/missing.xml", ""},
      {"book/main.xml", "../xl/worksheets/sheet1.xml", "xl/worksheets/sheet1.xml"},
      {"book/main.xml", "sheet.xml", "book/sheet.xml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.workbookPart) + " -> " + c.target);
    TempDir dir;
    Parts parts = sheetsParts({{"S", c.target}});
    // For "book/main.xml" the folder is "book" and the base is "main.xml", so the relationships
    // part goes to "book/_rels/main.xml.rels".
    std::string folder = std::filesystem::path(c.workbookPart).parent_path().string();
    std::string base = std::filesystem::path(c.workbookPart).filename().string();
    ZipBuilder zip;
    // The root relationship names the workbook part with a leading slash, so it is found from the
    // package root whatever folder it sits in.
    zip.add("_rels/.rels", transitionalRels(std::string("/") + c.workbookPart))
        .add(c.workbookPart, parts.workbook)
        .add(folder + "/_rels/" + base + ".rels", parts.rels)
        .add("xl/worksheets/sheet1.xml", "<worksheet/>")
        .add("book/sheet.xml", "<worksheet/>");
    testing::writeFile(dir.file("a.xlsx"), zip.build());
    Result<Workbook> opened = Workbook::open(dir.file("a.xlsx"));
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    ASSERT_EQ(opened.value().sheets().size(), 1u);
    EXPECT_EQ(opened.value().sheets()[0].partName, c.part);
  }
}

// Empty and CSV input fail at the zip layer. Packages missing a usable relationship or workbook
// part are expected to report "EOF". Malformed XML in styles.xml or calcChain.xml fails the whole
// open with that parser's line-numbered message.
TEST(WorkbookOpenTest, OpenFailuresCarryTheirOwnMessages) {
  TempDir dir;
  const std::string workbook =
      std::string("<workbook xmlns=\"") + kMainNs + "\"><sheets/></workbook>";
  const struct {
    const char* label;
    std::string content;
    std::string message;
  } cases[] = {
      {"empty file", "", "zip: not a valid zip file"},
      {"csv", "a,b,c\n1,2,3\n", "zip: not a valid zip file"},
      {"zip without workbook", ZipBuilder().add("readme.txt", "hello").build(), "EOF"},
      {"rels without office document",
       ZipBuilder()
           .add("_rels/.rels", packageRels("urn:other", "xl/workbook.xml"))
           .add("xl/workbook.xml", workbook)
           .build(),
       "EOF"},
      {"malformed package rels", ZipBuilder().add("_rels/.rels", "<Relationships").build(), "EOF"},
      {"workbook part missing", ZipBuilder().add("_rels/.rels", transitionalRels()).build(), "EOF"},
      {"workbook part empty",
       ZipBuilder().add("_rels/.rels", transitionalRels()).add("xl/workbook.xml", "").build(),
       "EOF"},
      {"workbook part malformed",
       ZipBuilder()
           .add("_rels/.rels", transitionalRels())
           .add("xl/workbook.xml", "<?xml version=\"1.0\"?>\n<workbook>\n<sheets></workbook>")
           .build(),
       "XML syntax error on line 3: start-end tags mismatch"},
      {"styles malformed",
       ZipBuilder()
           .add("_rels/.rels", transitionalRels())
           .add("xl/workbook.xml", workbook)
           .add("xl/styles.xml", "<styleSheet><numFmts></styleSheet>")
           .build(),
       "XML syntax error on line 1: start-end tags mismatch"},
      {"calcChain malformed",
       ZipBuilder()
           .add("_rels/.rels", transitionalRels())
           .add("xl/workbook.xml", workbook)
           .add("xl/calcChain.xml", "<calcChain><c r=\"A1\"</calcChain>")
           .build(),
       "XML syntax error on line 1: expected attribute name in element"},
      {"unsupported method",
       [] {
         std::string zip = ZipBuilder().add("_rels/.rels", transitionalRels(), false).build();
         zip[8] = 12;  // local header method: bzip2
         // The central directory record also stores the method, at offset 10 after its signature;
         // it is patched too so both headers name the same method.
         zip[zip.find("PK\x01\x02") + 10] = 12;
         return zip;
       }(),
       "zip: unsupported compression algorithm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string path = dir.file("case.xlsx");
    testing::writeFile(path, c.content);
    EXPECT_EQ(openError(path), c.message);
  }
}

// Messages name the path after normalisation: "//" and "/./" are removed and a trailing slash is
// dropped. An empty path reads as ".". A missing file fails at the open step and a directory fails
// at the read step. listSheets wraps the same message in a "failed to open file: " prefix.
TEST(WorkbookOpenTest, FileSystemFailuresNameTheNormalisedPath) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("sub"));
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {dir.path() + "//sub/./missing.xlsx",
       "open " + dir.path() + "/sub/missing.xlsx: no such file or directory"},
      {dir.path() + "/sub/", "read " + dir.path() + "/sub: is a directory"},
      {"", "read .: is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(openError(c.path), c.message);
  }
  Result<std::vector<std::string>> listed = listSheets(dir.path() + "/nothing.xlsx");
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().message(),
            "failed to open file: open " + dir.path() + "/nothing.xlsx: no such file or directory");
}

TEST(WorkbookOpenTest, UnreadableFileFailsWithPermissionDenied) {
  // Permission bits do not stop a process running with effective uid 0, so the expected failure
  // cannot happen there.
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  TempDir dir;
  std::string path = dir.file("locked.xlsx");
  PackageBuilder().sheet("Sheet1").writeTo(path);
  // perms::none clears every permission bit, so opening the file for reading is refused.
  std::filesystem::permissions(path, std::filesystem::perms::none);
  EXPECT_EQ(openError(path), "open " + path + ": permission denied");
}

// A package with no sheets gives an empty list, not an error.
TEST(WorkbookOpenTest, EmptySheetsGiveAnEmptyList) {
  TempDir dir;
  PackageBuilder().writeTo(dir.file("empty.xlsx"));
  Result<std::vector<std::string>> names = listSheets(dir.file("empty.xlsx"));
  ASSERT_TRUE(names.ok()) << names.error().message();
  EXPECT_TRUE(names.value().empty());
}

// date1904 is read as an XML boolean: "1" and "true" are true, while "0", "false" and an absent
// workbookPr are false.
TEST(WorkbookOpenTest, ReadsDate1904) {
  const struct {
    const char* workbookPr;
    bool date1904;
  } cases[] = {
      {"", false},
      {"<workbookPr date1904=\"1\"/>", true},
      {"<workbookPr date1904=\"true\"/>", true},
      {"<workbookPr date1904=\"0\"/>", false},
      {"<workbookPr date1904=\"false\"/>", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.workbookPr);
    TempDir dir;
    PackageBuilder().sheet("S").workbookPr(c.workbookPr).writeTo(dir.file("a.xlsx"));
    Result<Workbook> opened = Workbook::open(dir.file("a.xlsx"));
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_EQ(opened.value().date1904(), c.date1904);
  }
}

// Backslash separators are read as "/", and entries stored in another letter case are found under
// the spelling queried here. For example, "XL/SHAREDSTRINGS.XML" answers to "xl/sharedStrings.xml"
// but no longer to its stored name.
TEST(WorkbookOpenTest, EntryNamesAreNormalised) {
  TempDir dir;
  Parts parts = sheetsParts({{"S", "worksheets/sheet1.xml"}});
  ZipBuilder zip;
  zip.add("[content_types].XML", "<Types/>")
      .add("_rels\\.rels", transitionalRels())
      .add("xl\\workbook.xml", parts.workbook)
      .add("xl/_rels/workbook.xml.rels", parts.rels)
      .add("xl\\worksheets\\sheet1.xml", "<worksheet/>")
      .add("XL/SHAREDSTRINGS.XML", "<sst/>");
  testing::writeFile(dir.file("a.xlsx"), zip.build());
  Result<Workbook> opened = Workbook::open(dir.file("a.xlsx"));
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  Workbook& workbook = opened.value();
  EXPECT_TRUE(workbook.hasPart("[Content_Types].xml"));
  EXPECT_TRUE(workbook.hasPart("xl/sharedStrings.xml"));
  EXPECT_FALSE(workbook.hasPart("XL/SHAREDSTRINGS.XML"));
  EXPECT_EQ(workbook.sheets()[0].partName, "xl/worksheets/sheet1.xml");
  Result<std::string_view> data = workbook.partData("xl/sharedStrings.xml");
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(data.value(), "<sst/>");
}

// A part is inflated on its first request. A later request for the same part returns a view over
// the same buffer, so earlier views stay valid.
TEST(WorkbookOpenTest, PartDataIsInflatedOnceAndStaysValid) {
  TempDir dir;
  PackageBuilder().sheet("S", "<row r=\"1\"/>").writeTo(dir.file("a.xlsx"));
  Result<Workbook> opened = Workbook::open(dir.file("a.xlsx"));
  ASSERT_TRUE(opened.ok());
  Result<std::string_view> first = opened.value().partData("xl/worksheets/sheet1.xml");
  ASSERT_TRUE(first.ok());
  EXPECT_NE(first.value().find("<row r=\"1\"/>"), std::string_view::npos);
  // Reading a different part between the two requests checks that inflating another part does not
  // move or free the first buffer.
  ASSERT_TRUE(opened.value().partData("xl/_rels/workbook.xml.rels").ok());
  Result<std::string_view> again = opened.value().partData("xl/worksheets/sheet1.xml");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value().data(), first.value().data());

  Result<std::string_view> missing = opened.value().partData("xl/nothing.xml");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "part \"xl/nothing.xml\" does not exist");
}

TEST(WorkbookOpenTest, FindWorksheetAppliesNameRulesThenLookup) {
  TempDir dir;
  Parts parts = sheetsParts({{"Data", "worksheets/sheet1.xml"},
                             {"Chart1", "chartsheets/sheet1.xml"},
                             {"Dialog", "dialogsheets/sheet1.xml"},
                             {"Macro", "macrosheets/sheet1.xml"},
                             {"NoPart", "worksheets/missing.xml"},
                             {"Ünïcode", "worksheets/sheet2.xml"}});
  ZipBuilder zip;
  zip.add("_rels/.rels", transitionalRels())
      .add("xl/workbook.xml", parts.workbook)
      .add("xl/_rels/workbook.xml.rels", parts.rels)
      .add("xl/worksheets/sheet1.xml", "<worksheet/>")
      .add("xl/worksheets/sheet2.xml", "<worksheet/>")
      .add("xl/chartsheets/sheet1.xml", "<chartsheet/>")
      .add("xl/dialogsheets/sheet1.xml", "<dialogsheet/>")
      .add("xl/macrosheets/sheet1.xml", "<worksheet/>");
  testing::writeFile(dir.file("a.xlsx"), zip.build());
  Result<Workbook> opened = Workbook::open(dir.file("a.xlsx"));
  ASSERT_TRUE(opened.ok()) << opened.error().message();

  const struct {
    std::string name;
    std::string message;  // empty: found
    // Every relationship here has the worksheet type, and the Macro part's root is <worksheet/>,
    // yet Chart1, Dialog and Macro are refused as non-worksheets. NoPart is listed, but because it
    // has no part it reads as not existing.
    std::string found;
  } cases[] = {
      {"Data", "", "Data"},
      {"dATA", "", "Data"},
      {"üNÏCODE", "", "Ünïcode"},
      {"", "the sheet name can not be blank", ""},
      {std::string(32, 'x'), "the sheet name length exceeds the 31 characters limit", ""},
      {std::string(31, 'x'), "sheet " + std::string(31, 'x') + " does not exist", ""},
      {"'Data", "the first or last character of the sheet name can not be a single quote", ""},
      {"Data'", "the first or last character of the sheet name can not be a single quote", ""},
      {"Da:ta", "the sheet can not contain any of the characters :\\/?*[or]", ""},
      {"Da[ta", "the sheet can not contain any of the characters :\\/?*[or]", ""},
      {"Missing", "sheet Missing does not exist", ""},
      {"NoPart", "sheet NoPart does not exist", ""},
      {"chart1", "sheet chart1 is not a worksheet", ""},
      {"Dialog", "sheet Dialog is not a worksheet", ""},
      {"Macro", "sheet Macro is not a worksheet", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<const Sheet*> found = opened.value().findWorksheet(c.name);
    if (c.message.empty()) {
      ASSERT_TRUE(found.ok()) << found.error().message();
      EXPECT_EQ(found.value()->name, c.found);
    } else {
      ASSERT_FALSE(found.ok());
      EXPECT_EQ(found.error().message(), c.message);
    }
  }
}

// Every corpus file must either list its sheets or fail with a message that starts with the open
// prefix. rfind with position 0 is a prefix test.
TEST(WorkbookOpenTest, CorpusFilesOpenOrFailCleanly) {
  TABULON_NEED_CORPUS();
  for (const auto& file : std::filesystem::directory_iterator(testing::corpusDir())) {
    std::string name = file.path().filename().string();
    if (name == "MANIFEST.tsv" || name == "README.md") continue;
    SCOPED_TRACE(name);
    Result<std::vector<std::string>> names = listSheets(file.path().string());
    if (!names.ok()) {
      EXPECT_EQ(names.error().message().rfind("failed to open file: ", 0), 0u);
    }
  }
}

// Opening the same bytes from memory must match opening the file: the same success or failure, the
// same sheet names or the same error text. The given path is kept as the workbook's path. The
// compound-file case is a non-zip header padded with zeros.
TEST(WorkbookBytesTest, BytesInMemoryOpenAsTheFileDoes) {
  TempDir dir;
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"two sheets", PackageBuilder().sheet("First").sheet("Second").build()},
      {"no archive", "not a zip file"},
      {"empty", ""},
      {"compound file",
       std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(600, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file("book.xlsx");
    testing::writeFile(path, c.content);
    Result<Workbook> fromFile = Workbook::open(path);
    // The path only names the workbook here; the bytes come from content.
    Result<Workbook> fromBytes = Workbook::openBytes(path, c.content);
    ASSERT_EQ(fromFile.ok(), fromBytes.ok());
    if (fromFile.ok()) {
      EXPECT_EQ(fromBytes.value().sheetNames(), fromFile.value().sheetNames());
      EXPECT_EQ(fromBytes.value().path(), path);
    } else {
      EXPECT_EQ(fromBytes.error().message(), fromFile.error().message());
    }
  }
}

// saveToBuffer must produce exactly the bytes that save writes to the workbook's own path.
TEST(WorkbookBytesTest, SaveToBufferGivesWhatSaveWrites) {
  TempDir dir;
  std::string path = dir.file("book.xlsx");
  PackageBuilder().sheet("Data", "<row r=\"1\"><c r=\"A1\"><v>5</v></c></row>").writeTo(path);
  Result<Workbook> opened = Workbook::open(path);
  ASSERT_TRUE(opened.ok());
  // Without a timestamping writer every entry is written without times: the same bytes twice.
  Result<std::string> buffer = opened.value().saveToBuffer();
  ASSERT_TRUE(buffer.ok()) << buffer.error().message();
  ASSERT_TRUE(opened.value().save().ok());
  // The comparison uses == inside EXPECT_TRUE, so a mismatch does not print the binary archives.
  EXPECT_TRUE(testing::readFile(path) == buffer.value());

  // The same bytes opened under a ".txt" name open fine but cannot be saved to a buffer, so the
  // output format follows the name given, not the content.
  Result<Workbook> named = Workbook::openBytes("book.txt", testing::readFile(path));
  ASSERT_TRUE(named.ok());
  Result<std::string> refused = named.value().saveToBuffer();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "unsupported workbook file format");
}

}  // namespace
}  // namespace tabulon::workbook
