#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/package_builder.h"
#include "support/temp_dir.h"
#include "workbook/compound_file.h"
#include "workbook/workbook.h"
#include "workbook/xml.h"

namespace tabulon::workbook {
namespace {

using testing::PackageBuilder;
using testing::TempDir;
using testing::ZipBuilder;

constexpr const char* kRelsNs = "http://schemas.openxmlformats.org/package/2006/relationships";
constexpr const char* kMainNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr const char* kDocRelNs =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

std::string packageRels(const std::string& type, const std::string& target) {
  return std::string("<Relationships xmlns=\"") + kRelsNs + "\"><Relationship Id=\"rId1\" Type=\"" +
         type + "\" Target=\"" + target + "\"/></Relationships>";
}

std::string transitionalRels(const std::string& target = "xl/workbook.xml") {
  return packageRels(std::string(kDocRelNs) + "/officeDocument", target);
}

// A workbook part with the given <sheets> content and a matching relationships part.
struct Parts {
  std::string workbook;
  std::string rels;
};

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

std::string openError(const std::string& path) {
  Result<Workbook> opened = Workbook::open(path);
  if (opened.ok()) return "(opened)";
  return opened.error().message();
}

TEST(WorkbookOpenTest, ListsEverySheetInTabOrderWhateverItsKind) {
  TempDir dir;
  std::string path = dir.file("kinds.xlsx");
  Parts parts = sheetsParts({{"Data", "worksheets/sheet1.xml"},
                             {"Hidden", "worksheets/sheet2.xml"},
                             {"Chart1", "chartsheets/sheet1.xml"}});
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
  EXPECT_EQ(sheets[0].partName, "xl/worksheets/sheet1.xml");
  EXPECT_EQ(sheets[2].partName, "xl/chartsheets/sheet1.xml");
  EXPECT_EQ(sheets[1].relId, "rId2");
}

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
    std::string folder = std::filesystem::path(c.workbookPart).parent_path().string();
    std::string base = std::filesystem::path(c.workbookPart).filename().string();
    ZipBuilder zip;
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
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  TempDir dir;
  std::string path = dir.file("locked.xlsx");
  PackageBuilder().sheet("Sheet1").writeTo(path);
  std::filesystem::permissions(path, std::filesystem::perms::none);
  EXPECT_EQ(openError(path), "open " + path + ": permission denied");
}

TEST(WorkbookOpenTest, EmptySheetsGiveAnEmptyList) {
  TempDir dir;
  PackageBuilder().writeTo(dir.file("empty.xlsx"));
  Result<std::vector<std::string>> names = listSheets(dir.file("empty.xlsx"));
  ASSERT_TRUE(names.ok()) << names.error().message();
  EXPECT_TRUE(names.value().empty());
}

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

TEST(WorkbookOpenTest, PartDataIsInflatedOnceAndStaysValid) {
  TempDir dir;
  PackageBuilder().sheet("S", "<row r=\"1\"/>").writeTo(dir.file("a.xlsx"));
  Result<Workbook> opened = Workbook::open(dir.file("a.xlsx"));
  ASSERT_TRUE(opened.ok());
  Result<std::string_view> first = opened.value().partData("xl/worksheets/sheet1.xml");
  ASSERT_TRUE(first.ok());
  EXPECT_NE(first.value().find("<row r=\"1\"/>"), std::string_view::npos);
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

void set32(std::string& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
void set16(std::string& out, size_t at, uint32_t v) {
  out[at] = static_cast<char>(v & 0xFF);
  out[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}

// A compound file of 512-byte sectors holding one stream in regular sectors: sector 0 is the
// FAT, sector 1 the directory, the stream follows. `loop` makes the stream's chain circular.
std::string compoundFile(const std::u16string& streamName, std::string stream, bool loop = false) {
  constexpr uint32_t kEnd = 0xFFFFFFFE;
  stream.resize(std::max<size_t>(stream.size(), 4096), ' ');
  const size_t sectors = (stream.size() + 511) / 512;
  std::string file(512 * (3 + sectors), '\0');
  file.replace(0, 8, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1");
  set16(file, 24, 0x3E);
  set16(file, 26, 3);
  set16(file, 28, 0xFFFE);
  set16(file, 30, 9);
  set16(file, 32, 6);
  set32(file, 44, 1);  // FAT sectors
  set32(file, 48, 1);  // first directory sector
  set32(file, 56, 4096);
  set32(file, 60, kEnd);  // no mini FAT
  set32(file, 68, kEnd);  // no DIFAT sectors
  for (size_t i = 0; i < 109; ++i) set32(file, 76 + i * 4, i == 0 ? 0 : 0xFFFFFFFF);
  const size_t fat = 512;
  for (size_t i = 0; i < 128; ++i) set32(file, fat + i * 4, 0xFFFFFFFF);
  set32(file, fat, 0xFFFFFFFD);
  set32(file, fat + 4, kEnd);
  for (size_t i = 0; i < sectors; ++i) {
    uint32_t next = i + 1 < sectors ? static_cast<uint32_t>(3 + i) : (loop ? 2 : kEnd);
    set32(file, fat + (2 + i) * 4, next);
  }
  const size_t dir = 1024;
  auto entry = [&](size_t index, const std::u16string& name, uint8_t type, uint32_t start,
                   uint64_t size) {
    size_t at = dir + index * 128;
    for (size_t i = 0; i < name.size(); ++i) set16(file, at + i * 2, name[i]);
    set16(file, at + 64, static_cast<uint32_t>((name.size() + 1) * 2));
    file[at + 66] = static_cast<char>(type);
    set32(file, at + 68, 0xFFFFFFFF);
    set32(file, at + 72, 0xFFFFFFFF);
    set32(file, at + 76, 0xFFFFFFFF);
    set32(file, at + 116, start);
    set32(file, at + 120, static_cast<uint32_t>(size));
  };
  entry(0, u"Root Entry", 5, kEnd, 0);
  entry(1, streamName, 2, 2, stream.size());
  file.replace(512 * 3, stream.size(), stream);
  return file;
}

std::string versions(uint16_t major, uint16_t minor) {
  std::string out(4, '\0');
  set16(out, 0, major);
  set16(out, 2, minor);
  return out;
}

std::string agileInfo(const std::string& xml) {
  std::string out = versions(4, 4) + std::string(4, '\0');
  set32(out, 4, 0x40);
  return out + xml;
}

std::string standardInfo(uint16_t major, size_t verifierBytes = 40 + 32) {
  std::string out = versions(major, 2) + std::string(8, '\0');
  set32(out, 8, 32);  // header size
  out += std::string(32, 'h');
  std::string verifier(verifierBytes, 'v');
  if (verifier.size() >= 4) set32(verifier, 0, 16);  // salt size
  return out + verifier;
}

TEST(CompoundFileTest, OnlyWellFormedEncryptionReadsAsAnEncryptedPackage) {
  const std::string agileXml =
      "<?xml version=\"1.0\"?><encryption "
      "xmlns=\"http://schemas.microsoft.com/office/2006/encryption\"><keyData saltSize=\"16\"/>"
      "<keyEncryptors><keyEncryptor uri=\"x\"/></keyEncryptors></encryption>";
  const std::string encrypted = "zip: not a valid zip file";
  const std::string unsupported = "unsupported workbook file format";
  const struct {
    const char* label;
    std::string content;
    std::string message;
  } cases[] = {
      {"agile", compoundFile(u"EncryptionInfo", agileInfo(agileXml)), encrypted},
      {"standard 2.2", compoundFile(u"EncryptionInfo", standardInfo(2)), encrypted},
      {"standard 3.2", compoundFile(u"EncryptionInfo", standardInfo(3)), encrypted},
      {"standard 4.2", compoundFile(u"EncryptionInfo", standardInfo(4)), encrypted},
      {"agile, malformed descriptor",
       compoundFile(u"EncryptionInfo", agileInfo("<encryption><keyData/>")), unsupported},
      {"agile without key encryptors",
       compoundFile(u"EncryptionInfo", agileInfo("<encryption><keyData/></encryption>")),
       unsupported},
      {"standard, header size past the end",
       [] {
         std::string info = standardInfo(3);
         set32(info, 8, 100000);
         return compoundFile(u"EncryptionInfo", info);
       }(),
       unsupported},
      {"extensible 3.3", compoundFile(u"EncryptionInfo", versions(3, 3) + "rest"), unsupported},
      {"extensible 4.3", compoundFile(u"EncryptionInfo", versions(4, 3) + "rest"), unsupported},
      {"version 1.1", compoundFile(u"EncryptionInfo", versions(1, 1) + "rest"), unsupported},
      {"no EncryptionInfo stream", compoundFile(u"Workbook", agileInfo(agileXml)), unsupported},
      {"circular sector chain",
       compoundFile(u"EncryptionInfo", agileInfo(agileXml + std::string(6000, ' ')), true),
       unsupported},
      {"signature only", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8), unsupported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(isCompoundFile(c.content));
    EXPECT_EQ(compoundFileError(c.content).message(), c.message);
  }
}

// Cutting a compound file anywhere never reads past it (run under ASan) nor hangs.
TEST(CompoundFileTest, TruncatedFilesAreRefusedSafely) {
  std::string file = compoundFile(u"EncryptionInfo", standardInfo(4));
  for (size_t size = 8; size < file.size(); size += 61) {
    SCOPED_TRACE(size);
    std::string cut = file.substr(0, size);
    EXPECT_EQ(compoundFileError(cut).message(), "unsupported workbook file format");
  }
}

TEST(CompoundFileTest, CorpusEncryptedPackagesAndOldWorkbooks) {
  TABULON_NEED_CORPUS();
  const struct {
    const char* file;
    const char* message;
  } cases[] = {
      {"msoffcrypto__example_password.xlsx", "zip: not a valid zip file"},
      {"edr__agile_AES128_SHA1_CBC_pwd_password.xlsx", "zip: not a valid zip file"},
      {"edr__standard_AES128_SHA1_ECB_pwd_password.xlsx", "zip: not a valid zip file"},
      {"xlrd__namesdemo.xls", "unsupported workbook file format"},
      {"calamine__date_1904.xls", "unsupported workbook file format"},
      {"sheetjs__password_2002_128_enhanced.xls", "unsupported workbook file format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(openError(testing::corpusPath(c.file)), c.message);
  }
}

TEST(XmlTest, SyntaxErrorsNameTheLine) {
  const struct {
    std::string xml;
    std::string message;
  } cases[] = {
      {"<a>\n<b></a>", "XML syntax error on line 2: start-end tags mismatch"},
      {"<?xml version=\"1.0\"?>\r\n<a>\r\n\r\n<</a>",
       "XML syntax error on line 4: could not determine tag type"},
      {"<a><b c=\"1></b></a>", "XML syntax error on line 1: error parsing element attribute"},
      {"", "EOF"},
      {" \n ", "EOF"},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", "EOF"},
      {"<?xml version=\"1.0\" encoding=\"x-no-such-set\"?><a/>",
       "unsupported XML encoding \"x-no-such-set\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xml);
    pugi::xml_document doc;
    Status parsed = parseXml(c.xml, doc);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().message(), c.message);
  }
}

std::string utf16(std::string_view ascii, bool bigEndian, bool bom) {
  std::string out = bom ? (bigEndian ? "\xFE\xFF" : "\xFF\xFE") : "";
  for (char c : ascii) {
    out += bigEndian ? std::string{'\0', c} : std::string{c, '\0'};
  }
  return out;
}

TEST(XmlTest, DeclaredEncodingsAreDecodedToUtf8) {
  const std::string expected = "caf\xC3\xA9";  // "café"
  const struct {
    const char* label;
    std::string xml;
    std::string text;
  } cases[] = {
      {"UTF-8", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>caf\xC3\xA9</a>", expected},
      {"UTF-8 with BOM", "\xEF\xBB\xBF<a>caf\xC3\xA9</a>", expected},
      {"ISO-8859-1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>caf\xE9</a>", expected},
      {"windows-1252", "<?xml version='1.0' encoding='windows-1252'?><a>\x80 caf\xE9</a>",
       "\xE2\x82\xAC " + expected},
      {"UTF-16LE with BOM",
       utf16("<?xml version=\"1.0\" encoding=\"UTF-16\"?><a>caf", false, true) +
           std::string("\xE9\0", 2) + utf16("</a>", false, false),
       expected},
      {"UTF-16BE without BOM",
       utf16("<?xml version=\"1.0\" encoding=\"UTF-16\"?><a>caf", true, false) +
           std::string("\0\xE9", 2) + utf16("</a>", true, false),
       expected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    pugi::xml_document doc;
    Status parsed = parseXml(c.xml, doc);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    EXPECT_EQ(std::string(doc.child("a").text().get()), c.text);
  }
}

TEST(XmlTest, StrictNamespacesReadAsTransitional) {
  const struct {
    const char* strict;
    const char* transitional;
  } cases[] = {
      {"http://purl.oclc.org/ooxml/spreadsheetml/main",
       "http://schemas.openxmlformats.org/spreadsheetml/2006/main"},
      {"http://purl.oclc.org/ooxml/officeDocument/relationships",
       "http://schemas.openxmlformats.org/officeDocument/2006/relationships"},
      {"http://purl.oclc.org/ooxml/officeDocument/relationships/officeDocument",
       "http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument"},
      {"http://purl.oclc.org/ooxml/officeDocument/relationships/extendedProperties",
       "http://schemas.openxmlformats.org/officeDocument/2006/relationships/extended-properties"},
      {"http://purl.oclc.org/ooxml/officeDocument/extendedProperties",
       "http://schemas.openxmlformats.org/officeDocument/2006/extended-properties"},
      {"http://purl.oclc.org/ooxml/drawingml/main",
       "http://schemas.openxmlformats.org/drawingml/2006/main"},
      {"http://schemas.openxmlformats.org/package/2006/relationships",
       "http://schemas.openxmlformats.org/package/2006/relationships"},
      {"urn:other", "urn:other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.strict);
    EXPECT_EQ(transitionalNamespace(c.strict), c.transitional);
  }

  pugi::xml_document doc;
  ASSERT_TRUE(parseXml("<Relationships><Relationship Type=\"http://purl.oclc.org/ooxml/"
                       "officeDocument/relationships/worksheet\"/><x:a xmlns:x=\"http://"
                       "purl.oclc.org/ooxml/spreadsheetml/main\"><x:b><x:c r=\"keep\"/></x:b>"
                       "</x:a></Relationships>",
                       doc)
                  .ok());
  EXPECT_STREQ(doc.first_child().first_child().attribute("Type").value(),
               "http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet");
  EXPECT_STREQ(doc.first_child().child("x:a").attribute("xmlns:x").value(),
               "http://schemas.openxmlformats.org/spreadsheetml/2006/main");
}

TEST(XmlTest, StrictPackagesOpen) {
  TABULON_NEED_CORPUS();
  for (const char* file : {"poi__SimpleStrict.xlsx", "edr__strict__roo_1904_base.xlsx",
                           "closedxml__universal-content-strict.xlsx"}) {
    SCOPED_TRACE(file);
    Result<Workbook> opened = Workbook::open(testing::corpusPath(file));
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_FALSE(opened.value().sheets().empty());
    EXPECT_FALSE(opened.value().sheets()[0].partName.empty());
  }
}

// Entities are never expanded beyond the predefined ones and DOCTYPEs are skipped, so an
// entity bomb stays small and an external entity is never fetched.
TEST(XmlTest, EntitiesAreNotExpanded) {
  std::string bomb = "<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY l0 \"ha\">";
  for (int i = 1; i < 30; ++i) {
    bomb += "<!ENTITY l" + std::to_string(i) + " \"" +
            std::string("&l" + std::to_string(i - 1) + ";") + "&l" + std::to_string(i - 1) + ";\">";
  }
  bomb += "]><a>&l29;</a>";
  const std::string external =
      "<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
      "<a>&x;</a>";
  for (const std::string& xml : {bomb, external}) {
    pugi::xml_document doc;
    ASSERT_TRUE(parseXml(xml, doc).ok());
    EXPECT_LT(std::string_view(doc.child("a").text().get()).size(), 10u);
  }
}

// Parsing, renaming, serializing and destroying a million nested elements uses no recursion.
TEST(XmlTest, DeepNestingDoesNotOverflowTheStack) {
  constexpr size_t kDepth = 1000000;
  std::string xml;
  xml.reserve(kDepth * 16);
  xml += "<r xmlns=\"http://purl.oclc.org/ooxml/spreadsheetml/main\">";
  for (size_t i = 0; i < kDepth; ++i) xml += "<e>";
  for (size_t i = 0; i < kDepth; ++i) xml += "</e>";
  xml += "</r>";
  {
    pugi::xml_document doc;
    ASSERT_TRUE(parseXml(xml, doc).ok());
    EXPECT_STREQ(doc.child("r").attribute("xmlns").value(),
                 "http://schemas.openxmlformats.org/spreadsheetml/2006/main");
    struct Counter : pugi::xml_writer {
      size_t bytes = 0;
      void write(const void*, size_t size) override { bytes += size; }
    } counter;
    doc.save(counter, "", pugi::format_raw);
    EXPECT_GT(counter.bytes, kDepth * 7);
  }

  TempDir dir;
  std::string workbook = std::string("<workbook xmlns=\"") + kMainNs + "\"><sheets/><extLst>" +
                         xml + "</extLst></workbook>";
  testing::writeFile(
      dir.file("deep.xlsx"),
      ZipBuilder().add("_rels/.rels", transitionalRels()).add("xl/workbook.xml", workbook).build());
  Result<std::vector<std::string>> names = listSheets(dir.file("deep.xlsx"));
  ASSERT_TRUE(names.ok()) << names.error().message();
  EXPECT_TRUE(names.value().empty());
}

}  // namespace
}  // namespace tabulon::workbook

namespace tabulon::workbook {
namespace {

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
  EXPECT_TRUE(testing::readFile(path) == buffer.value());

  Result<Workbook> named = Workbook::openBytes("book.txt", testing::readFile(path));
  ASSERT_TRUE(named.ok());
  Result<std::string> refused = named.value().saveToBuffer();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "unsupported workbook file format");
}

}  // namespace
}  // namespace tabulon::workbook
