// Hostile workbooks against the built server: external entities are never fetched or opened,
// entity expansion and lying archive sizes stay small, truncated archives fail cleanly, and the
// server answers every call and lives on.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/package_builder.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace tabulon::testing {
namespace {

constexpr const char* kNsMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr const char* kNsRel =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr const char* kSecret = "LEAKED-SECRET-TEXT";

struct Call {
  std::string tool;
  nlohmann::json arguments;
};

// The read tools, each on the one sheet "S" of `path`.
std::vector<Call> readCalls(const std::string& path) {
  return {
      {"list_sheets", {{"path", path}}},
      {"read_excel_range", {{"path", path}, {"sheetName", "S"}, {"range", "A1:C3"}}},
      {"get_cell_formula", {{"path", path}, {"sheetName", "S"}, {"cell", "A1"}}},
      {"list_named_ranges", {{"path", path}}},
      {"list_data_validations", {{"path", path}, {"sheetName", "S"}}},
  };
}

// The peak resident memory of a process, in KiB, from /proc.
long peakResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A package whose one part `part` is replaced by `xml`; every other part is plain. The workbook
// has the sheet "S" and a defined name, the sheet a string cell, a formula and a validation.
std::string packageWith(const std::string& part, const std::string& xml) {
  PackageBuilder builder;
  builder.sheet("S", R"(<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1"><f>A1</f></c></row>)",
                R"(<dataValidations count="1"><dataValidation type="list" sqref="C1">)"
                R"(<formula1>"a,b"</formula1></dataValidation></dataValidations>)");
  builder.sharedStrings({"plain"});
  builder.workbookExtra(
      R"(<definedNames><definedName name="N">S!$A$1</definedName></definedNames>)");
  builder.part(part, xml);
  return builder.build();
}

// Each part that the read tools parse, with the text &x; (or a parameter entity) at a place
// whose value reaches a result.
struct EntityPlace {
  const char* part;
  std::string xml;  // "DOCTYPE" stands for the document type declaration, "&x;" for the use
};

std::vector<EntityPlace> entityPlaces() {
  const std::string ns = std::string(" xmlns=\"") + kNsMain + "\" xmlns:r=\"" + kNsRel + "\"";
  return {
      {"xl/workbook.xml", "<?xml version=\"1.0\"?>DOCTYPE<workbook" + ns +
                              "><sheets><sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/></sheets>"
                              "<definedNames><definedName name=\"N\">&x;</definedName>"
                              "</definedNames></workbook>"},
      {"xl/sharedStrings.xml",
       "<?xml version=\"1.0\"?>DOCTYPE<sst" + ns + "><si><t>&x;</t></si></sst>"},
      {"xl/worksheets/sheet1.xml",
       "<?xml version=\"1.0\"?>DOCTYPE<worksheet" + ns +
           "><sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>&x;</t></is></c>"
           "<c r=\"B1\"><f>&x;</f></c></row></sheetData><dataValidations count=\"1\">"
           "<dataValidation type=\"list\" sqref=\"C1\"><formula1>&x;</formula1>"
           "</dataValidation></dataValidations></worksheet>"},
      {"xl/styles.xml", "<?xml version=\"1.0\"?>DOCTYPE<styleSheet" + ns +
                            "><numFmts count=\"1\"><numFmt numFmtId=\"164\" formatCode=\"&x;\"/>"
                            "</numFmts><cellXfs count=\"1\"><xf numFmtId=\"164\"/></cellXfs>"
                            "</styleSheet>"},
      {"xl/_rels/workbook.xml.rels",
       "<?xml version=\"1.0\"?>DOCTYPE<Relationships "
       "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
       "<Relationship Id=\"rId1\" Type=\"" +
           std::string(kNsRel) + "/worksheet\" Target=\"&x;\"/></Relationships>"},
  };
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// An external entity naming a file whose text would show in a result, or a FIFO that would block
// whoever opens it, is never opened: every call answers without the file's text, and the FIFO
// never had a reader.
TEST(HostileFilesTest, ExternalEntitiesAreNeverFetchedOrOpened) {
  TempDir dir;
  writeFile(dir.file("secret.txt"), kSecret);
  std::string fifo = dir.file("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string targets[] = {"file://" + dir.file("secret.txt"), dir.file("secret.txt"),
                                 "file://" + fifo, fifo};
  ServerProcess server;
  for (const std::string& target : targets) {
    const std::string declarations[] = {
        "<!DOCTYPE r [<!ENTITY x SYSTEM \"" + target + "\">]>",
        "<!DOCTYPE r [<!ENTITY % p SYSTEM \"" + target + "\"> %p;<!ENTITY x \"inner\">]>",
        "<!DOCTYPE r SYSTEM \"" + target + "\">",
    };
    for (const EntityPlace& place : entityPlaces()) {
      for (const std::string& declaration : declarations) {
        SCOPED_TRACE(std::string(place.part) + " " + declaration);
        std::string path = dir.file("external.xlsx");
        writeFile(path, packageWith(place.part, replaced(place.xml, "DOCTYPE", declaration)));
        for (const Call& call : readCalls(path)) {
          SCOPED_TRACE(call.tool);
          std::string response = server.callTool(call.tool, call.arguments.dump());
          EXPECT_EQ(toolText(response).find(kSecret), std::string::npos) << toolText(response);
        }
      }
    }
  }
  // Opening the FIFO for writing without blocking fails with ENXIO exactly when no process has
  // it open for reading.
  int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  int openError = errno;
  if (fd >= 0) ::close(fd);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(openError, ENXIO);
  EXPECT_EQ(server.request(R"({"jsonrpc":"2.0","id":"alive","method":"ping"})", "\"alive\""),
            R"({"jsonrpc":"2.0","id":"alive","result":{}})");
}

// Nested entities that would expand to about 3^20 copies of their text in every parsed part: the
// calls answer and the server's memory stays far below the expansion.
TEST(HostileFilesTest, EntityExpansionStaysSmall) {
  std::string doctype = "<!DOCTYPE r [<!ENTITY e0 \"expanded text \">";
  for (int i = 1; i <= 20; ++i) {
    std::string previous = "&e" + std::to_string(i - 1) + ";";
    doctype += "<!ENTITY e" + std::to_string(i) + " \"" + previous + previous + previous + "\">";
  }
  doctype += "]>";
  TempDir dir;
  ServerProcess server;
  for (EntityPlace place : entityPlaces()) {
    SCOPED_TRACE(place.part);
    std::string path = dir.file("bomb.xlsx");
    writeFile(path, packageWith(place.part,
                                replaced(replaced(place.xml, "DOCTYPE", doctype), "&x;", "&e20;")));
    for (const Call& call : readCalls(path)) {
      SCOPED_TRACE(call.tool);
      std::string response = server.callTool(call.tool, call.arguments.dump());
      EXPECT_LT(toolText(response).size(), 100000u);
    }
  }
  EXPECT_LT(peakResidentKiB(server.pid()), 1L << 20);  // KiB: one GiB
}

// Sets the uncompressed size of entry `name` in its local header and central record.
std::string withUncompressedSize(std::string zip, const std::string& name, uint32_t size) {
  for (const char* signature : {"PK\x03\x04", "PK\x01\x02"}) {
    bool central = signature[2] == '\x01';
    size_t nameAt = central ? 46 : 30;
    size_t sizeAt = central ? 24 : 22;
    for (size_t at = zip.find(signature); at != std::string::npos;
         at = zip.find(signature, at + 4)) {
      if (zip.compare(at + nameAt, name.size(), name) != 0) continue;
      for (int i = 0; i < 4; ++i) {
        zip[at + sizeAt + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
      }
    }
  }
  return zip;
}

// A worksheet part whose deflate stream holds 64 MiB of blanks while its headers declare 300
// bytes: the part is cut or refused, never inflated past its declared size.
TEST(HostileFilesTest, DeflateStreamLongerThanItsDeclaredSizeIsNotFollowed) {
  std::string sheet = std::string("<?xml version=\"1.0\"?><worksheet xmlns=\"") + kNsMain +
                      "\"><sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c></row></sheetData>" +
                      std::string(64 << 20, ' ') + "</worksheet>";
  std::string zip = withUncompressedSize(packageWith("xl/worksheets/sheet1.xml", sheet),
                                         "xl/worksheets/sheet1.xml", 300);
  sheet.clear();
  sheet.shrink_to_fit();
  TempDir dir;
  std::string path = dir.file("lying.xlsx");
  writeFile(path, zip);
  std::string plain = dir.file("plain.xlsx");
  writeFile(plain, packageWith("xl/worksheets/sheet1.xml",
                               std::string("<worksheet xmlns=\"") + kNsMain + "\"/>"));
  TempDir tmp;
  ServerProcess server({"TMPDIR=" + tmp.path()});
  // The peak after the same calls on a plain workbook, so that a sanitizer's own memory counts
  // on both sides.
  for (const Call& call : readCalls(plain)) server.callTool(call.tool, call.arguments.dump());
  long base = peakResidentKiB(server.pid());
  for (const Call& call : readCalls(path)) {
    SCOPED_TRACE(call.tool);
    std::string response = server.callTool(call.tool, call.arguments.dump());
    EXPECT_LT(toolText(response).size(), 10000u) << toolText(response).substr(0, 200);
  }
  EXPECT_LT(peakResidentKiB(server.pid()) - base, 32L << 10);
  server.closeInput();
  EXPECT_EQ(server.wait(), 0);
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

// A real workbook cut at many lengths: every read tool answers with a clean error or a result.
TEST(HostileFilesTest, TruncatedArchivesFailCleanly) {
  TABULON_NEED_CORPUS();
  TempDir dir;
  std::string whole = readFile(corpusPath("calamine__merged_range.xlsx"));
  const size_t cuts[] = {0,
                         1,
                         4,
                         22,
                         30,
                         100,
                         whole.size() / 4,
                         whole.size() / 2,
                         whole.size() - 200,
                         whole.size() - 23,
                         whole.size() - 22,
                         whole.size() - 1};
  TempDir tmp;
  ServerProcess server({"TMPDIR=" + tmp.path()});
  for (size_t cut : cuts) {
    SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(whole.size()));
    std::string path = dir.file("cut.xlsx");
    writeFile(path, whole.substr(0, cut));
    for (Call call : readCalls(path)) {
      SCOPED_TRACE(call.tool);
      if (call.arguments.contains("sheetName")) call.arguments["sheetName"] = "Sheet1";
      std::string response = server.callTool(call.tool, call.arguments.dump());
      if (toolIsError(response)) {
        EXPECT_EQ(toolText(response).rfind("failed to open file: ", 0), 0u) << toolText(response);
      }
    }
  }
  server.closeInput();
  EXPECT_EQ(server.wait(), 0);
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

}  // namespace
}  // namespace tabulon::testing
