/*
 * Drives the list_sheets tool end to end through a running server process. Each test writes a
 * workbook to disk, built from hand-written parts with ZipBuilder or as an ordinary package with
 * PackageBuilder, then checks the exact answer text. A success is a two-space-indented JSON array
 * of sheet names, or the text null when there are none. A failure is a tool error result whose
 * text starts with "failed to open file: ". Several tests send many calls to one server, so an
 * error on one file must leave it ready for the next.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/package_builder.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace tabulon::testing {
namespace {

// Sends one list_sheets tools/call with only the path argument and returns the tool answer, whose
// isError flag and text the tests check.
ToolAnswer listSheets(ServerProcess& server, const std::string& path) {
  return callToolAnswer(server, "list_sheets", {{"path", path}});
}

// Patches every central-directory record's uncompressed size, leaving the data alone.
std::string withDeclaredSize(std::string zip, uint32_t size) {
  // Each match of the central-directory signature starts one record, and searching again from four
  // bytes on moves past the signature just found. Local file headers keep the sizes they were
  // built with.
  for (size_t at = zip.find("PK\x01\x02"); at != std::string::npos;
       at = zip.find("PK\x01\x02", at + 4)) {
    // Offset 24 of a central-directory record holds the four-byte uncompressed size,
    // little-endian, so byte i takes bits 8i to 8i+7. For example, 4000000000 (0xEE6B2800) is
    // written as 00 28 6B EE.
    for (int i = 0; i < 4; ++i) zip[at + 24 + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
  }
  return zip;
}

// The hidden worksheet and the chart sheet are listed too, in the order of the sheets element, and
// the text must match the indented form byte for byte.
TEST(ListSheetsTest, ListsEverySheetInTabOrderAsIndentedJson) {
  TempDir dir;
  std::string path = dir.file("book.xlsx");
  const std::string ns = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  // A worksheet, a hidden worksheet and a chart sheet.
  std::string zip =
      ZipBuilder()
          .add("_rels/.rels",
               "<Relationships "
               "xmlns=\"http://schemas.openxmlformats.org/package/2006/"
               "relationships\"><Relationship Id=\"rId1\" Type=\"" +
                   ns + "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>")
          .add("xl/workbook.xml",
               "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/"
               "main\" xmlns:r=\"" +
                   ns +
                   "\"><sheets><sheet name=\"Data\" sheetId=\"1\" r:id=\"rId1\"/>"
                   "<sheet name=\"Hidden\" sheetId=\"2\" state=\"hidden\" "
                   "r:id=\"rId2\"/><sheet name=\"Chart1\" sheetId=\"3\" "
                   "r:id=\"rId3\"/></sheets></workbook>")
          .add("xl/_rels/workbook.xml.rels",
               "<Relationships "
               "xmlns=\"http://schemas.openxmlformats.org/package/2006/"
               "relationships\"><Relationship Id=\"rId1\" Type=\"" +
                   ns +
                   "/worksheet\" Target=\"worksheets/sheet1.xml\"/><Relationship Id=\"rId2\" "
                   "Type=\"" +
                   ns +
                   "/worksheet\" Target=\"worksheets/sheet2.xml\"/><Relationship Id=\"rId3\" "
                   "Type=\"" +
                   ns + "/chartsheet\" Target=\"chartsheets/sheet1.xml\"/></Relationships>")
          .add("xl/worksheets/sheet1.xml", "<worksheet/>")
          .add("xl/worksheets/sheet2.xml", "<worksheet/>")
          .add("xl/chartsheets/sheet1.xml", "<chartsheet/>")
          .build();
  writeFile(path, zip);
  ServerProcess server;
  ToolAnswer answer = listSheets(server, path);
  EXPECT_FALSE(answer.isError);
  EXPECT_EQ(answer.text, "[\n  \"Data\",\n  \"Hidden\",\n  \"Chart1\"\n]");
}

// The answer is parsed before comparing, so the way the server escapes quotes, ampersands or
// non-ASCII letters does not matter. Each name, edge spaces included, must come back unchanged and
// in order.
TEST(ListSheetsTest, NamesKeepTheirCharactersAndAnEmptyListIsNull) {
  TempDir dir;
  const std::vector<std::string> names = {"Données 2024", " padded ", "日本語", "Ωmega\"quote",
                                          "Sheet & <more>"};
  PackageBuilder named;
  for (const std::string& name : names) named.sheet(name);
  named.writeTo(dir.file("named.xlsx"));
  // A package with no sheet calls must answer with the literal null, not an empty array.
  PackageBuilder().writeTo(dir.file("empty.xlsx"));

  ServerProcess server;
  ToolAnswer listed = listSheets(server, dir.file("named.xlsx"));
  ASSERT_FALSE(listed.isError) << listed.text;
  EXPECT_EQ(nlohmann::json::parse(listed.text).get<std::vector<std::string>>(), names);

  ToolAnswer empty = listSheets(server, dir.file("empty.xlsx"));
  EXPECT_FALSE(empty.isError);
  EXPECT_EQ(empty.text, "null");
}

TEST(ListSheetsTest, UnnormalisedPathsOpenTheSameFile) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("sub"));
  PackageBuilder().sheet("Only").writeTo(dir.file("sub/book.xlsx"));
  ServerProcess server;
  // Doubled slashes, a dot segment and a dot-dot segment all name sub/book.xlsx, and one server
  // must give the same list for each.
  for (const std::string& path : {dir.path() + "/sub/book.xlsx", dir.path() + "//sub/./book.xlsx",
                                  dir.path() + "/sub/../sub/book.xlsx"}) {
    SCOPED_TRACE(path);
    ToolAnswer answer = listSheets(server, path);
    EXPECT_FALSE(answer.isError);
    EXPECT_EQ(answer.text, "[\n  \"Only\"\n]");
  }
}

TEST(ListSheetsTest, OpenFailuresAreErrorResults) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("folder.xlsx"));
  writeFile(dir.file("data.xlsx"), "name,value\nA,1\n");
  writeFile(dir.file("empty.xlsx"), "");
  writeFile(dir.file("text-only.xlsx"), ZipBuilder().add("notes.txt", "hello").build());
  writeFile(dir.file("bad-xml.xlsx"),
            PackageBuilder()
                .sheet("S")
                .part("xl/workbook.xml", "<workbook>\n<sheets>\n</workbook>")
                .build());
  // Every record claims 4000000000 bytes, which is below the 16777216000-byte limit in the
  // expected message. The test therefore relies on several records' claimed sizes together passing
  // it.
  writeFile(dir.file("too-big.xlsx"),
            withDeclaredSize(PackageBuilder().sheet("S").sheet("T").build(), 4000000000u));
  // Pairs each path with its exact error text. The doubled-slash missing path expects the same
  // message as the plain one, and the empty path is reported as the directory ".".
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {dir.file("missing.xlsx"), missingFileError(dir.file("missing.xlsx"))},
      {dir.path() + "//missing.xlsx", missingFileError(dir.file("missing.xlsx"))},
      {dir.file("folder.xlsx"),
       "failed to open file: read " + serverPath(dir.file("folder.xlsx")) + ": is a directory"},
      {"", "failed to open file: read .: is a directory"},
      {dir.file("data.xlsx"), "failed to open file: zip: not a valid zip file"},
      {dir.file("empty.xlsx"), "failed to open file: zip: not a valid zip file"},
      {dir.file("text-only.xlsx"), "failed to open file: EOF"},
      {dir.file("bad-xml.xlsx"),
       "failed to open file: XML syntax error on line 3: start-end tags mismatch"},
      {dir.file("too-big.xlsx"),
       "failed to open file: unzip size exceeds the 16777216000 bytes limit"},
  };
  // One server takes every case in turn, so each failure must leave it able to answer the next
  // call.
  ServerProcess server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ToolAnswer answer = listSheets(server, c.path);
    EXPECT_TRUE(answer.isError);
    EXPECT_EQ(answer.text, c.message);
  }
}

// Encrypted packages and the older binary format, as real programs write them.
TEST(ListSheetsTest, CorpusFilesThatAreNotPackagesAreErrorResults) {
  TABULON_NEED_CORPUS();
  // The two encrypted .xlsx files fail like a CSV file, as non-zip data, while the .xls files are
  // refused by format.
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {corpusPath("msoffcrypto__example_password.xlsx"),
       "failed to open file: zip: not a valid zip file"},
      {corpusPath("edr__standard_AES128_SHA1_ECB_pwd_password.xlsx"),
       "failed to open file: zip: not a valid zip file"},
      {corpusPath("xlrd__namesdemo.xls"), "failed to open file: unsupported workbook file format"},
      {corpusPath("sheetjs__password_2002_128_enhanced.xls"),
       "failed to open file: unsupported workbook file format"},
  };
  ServerProcess server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ToolAnswer answer = listSheets(server, c.path);
    EXPECT_TRUE(answer.isError);
    EXPECT_EQ(answer.text, c.message);
  }
}

TEST(ListSheetsTest, UnreadableFileIsPermissionDenied) {
  // The effective user id is checked because file access is decided by it, not by the real user
  // id.
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  TempDir dir;
  std::string path = dir.file("locked.xlsx");
  PackageBuilder().sheet("S").writeTo(path);
  // Clearing every permission bit makes the open fail. The expected text names the path exactly as
  // it was sent.
  std::filesystem::permissions(path, std::filesystem::perms::none);
  ServerProcess server;
  ToolAnswer answer = listSheets(server, path);
  EXPECT_TRUE(answer.isError);
  EXPECT_EQ(answer.text, "failed to open file: open " + path + ": permission denied");
}

TEST(ListSheetsTest, HostileXmlNeitherHangsNorFetches) {
  TABULON_NEED_CORPUS();
  ServerProcess server;
  for (const char* name : {"poi__poc-xmlbomb.xlsx", "poi__xxe_in_schema.xlsx"}) {
    SCOPED_TRACE(name);
    ToolAnswer answer = listSheets(server, corpusPath(name));
    // Both files must give success answers from the same server.
    EXPECT_FALSE(answer.isError) << answer.text;
  }
}

TEST(ListSheetsTest, LeavesTheTemporaryDirectoryClean) {
  // tmp becomes the server's TMPDIR and must end up empty, while dir holds the workbooks so they
  // are not counted as leftovers.
  TempDir tmp;
  TempDir dir;
  PackageBuilder().sheet("S", std::string(100, ' ')).writeTo(dir.file("ok.xlsx"));
  writeFile(dir.file("bad.xlsx"), "not a zip");
  {
    // The inner scope lets the server close its input, exit with status 0 and be destroyed before
    // tmp is listed, after one successful call and one failed call.
    ServerProcess server({"TMPDIR=" + tmp.path()});
    EXPECT_FALSE(listSheets(server, dir.file("ok.xlsx")).isError);
    EXPECT_TRUE(listSheets(server, dir.file("bad.xlsx")).isError);
    server.closeInput();
    EXPECT_EQ(server.wait(), 0);
  }
  EXPECT_EQ(leftInTemporaryDirectory(tmp.path()), std::vector<std::string>{});
}

// Every file of the corpus gets a sheet list or a clean error result, and the server lives on.
TEST(ListSheetsTest, CorpusSweep) {
  TABULON_NEED_CORPUS();
  ServerProcess server;
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(corpusDir())) {
    std::string name = entry.path().filename().string();
    // Only the two documentation files are skipped; every other entry is sent as a path.
    if (name == "MANIFEST.tsv" || name == "README.md") continue;
    SCOPED_TRACE(name);
    ++files;
    ToolAnswer answer = listSheets(server, entry.path().string());
    if (answer.isError) {
      // rfind with start position 0 matches only at the very beginning, so this is a prefix check.
      EXPECT_EQ(answer.text.rfind("failed to open file: ", 0), 0u) << answer.text;
    } else {
      nlohmann::json list = nlohmann::json::parse(answer.text);
      EXPECT_TRUE(list.is_null() || list.is_array()) << answer.text;
    }
  }
  // Guards against an empty corpus letting the sweep pass without a single call.
  EXPECT_GT(files, 0u);
  // A known workbook read after the sweep shows the server still answers once every file has been
  // tried.
  ToolAnswer after = listSheets(server, corpusPath("calamine__date.xlsx"));
  EXPECT_FALSE(after.isError) << after.text;
}

}  // namespace
}  // namespace tabulon::testing
