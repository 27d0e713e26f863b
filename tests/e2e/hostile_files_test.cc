// Hostile workbooks against the built server: external entities are never fetched or opened,
// entity expansion and lying archive sizes stay small, truncated archives fail cleanly, archives
// that share one stream between entries are refused, parts made to be costly give the right
// answers, paths that name no regular file fail at once, and the server answers every call and
// lives on. Memory and time of the costly shapes are measured by bench/hostile.sh.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/error.h"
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
  EXPECT_EQ(leftInTemporaryDirectory(tmp.path()), std::vector<std::string>{});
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
  EXPECT_EQ(leftInTemporaryDirectory(tmp.path()), std::vector<std::string>{});
}

uint32_t getLittle(const std::string& data, size_t at, int bytes) {
  uint32_t value = 0;
  for (int i = bytes - 1; i >= 0; --i)
    value = value << 8 | static_cast<unsigned char>(data[at + i]);
  return value;
}

void putLittle(std::string& data, size_t at, int bytes, uint32_t value) {
  for (int i = 0; i < bytes; ++i) data[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// The archive with one more central record per alias, each a copy of `target`'s under another
// name: the aliases' data is the target's compressed stream.
std::string withAliases(const std::string& zip, const std::string& target,
                        const std::vector<std::string>& aliases) {
  size_t end = zip.rfind("PK\x05\x06");
  uint32_t directorySize = getLittle(zip, end + 12, 4);
  uint32_t directoryOffset = getLittle(zip, end + 16, 4);
  std::string directory = zip.substr(directoryOffset, directorySize);
  std::string record;
  for (size_t at = 0; at < directory.size();) {
    size_t nameSize = getLittle(directory, at + 28, 2);
    size_t size =
        46 + nameSize + getLittle(directory, at + 30, 2) + getLittle(directory, at + 32, 2);
    if (directory.substr(at + 46, nameSize) == target) record = directory.substr(at, size);
    at += size;
  }
  EXPECT_FALSE(record.empty()) << target;
  for (const std::string& alias : aliases) {
    std::string copy = record.substr(0, 46) + alias + record.substr(46 + target.size());
    putLittle(copy, 28, 2, static_cast<uint32_t>(alias.size()));
    directory += copy;
  }
  std::string endRecord = zip.substr(end, 22);
  uint32_t count = getLittle(endRecord, 10, 2) + static_cast<uint32_t>(aliases.size());
  putLittle(endRecord, 8, 2, count);
  putLittle(endRecord, 10, 2, count);
  putLittle(endRecord, 12, 4, static_cast<uint32_t>(directory.size()));
  return zip.substr(0, directoryOffset) + directory + endRecord;
}

std::string repeated(const std::string& text, size_t times) {
  std::string out;
  out.reserve(text.size() * times);
  for (size_t i = 0; i < times; ++i) out += text;
  return out;
}

// Theme, calculation chain and styles entries whose records all name one compressed stream: a
// small file would inflate that stream once per name. The archive is refused before any part
// is inflated; the same parts in entries of their own open.
TEST(HostileFilesTest, EntriesSharingOneStreamAreRefused) {
  std::string theme =
      std::string("<a:theme xmlns:a=\"urn:a\">") + repeated("<a:x/>", 1000) + "</a:theme>";
  std::string plain = packageWith("xl/theme/theme1.xml", theme);
  std::string shared =
      withAliases(plain, "xl/theme/theme1.xml", {"xl/calcChain.xml", "xl/styles.xml"});
  TempDir dir;
  ServerProcess server;
  writeFile(dir.file("plain.xlsx"), plain);
  writeFile(dir.file("shared.xlsx"), shared);
  for (const Call& call : readCalls(dir.file("plain.xlsx"))) {
    SCOPED_TRACE(call.tool);
    std::string text = toolText(server.callTool(call.tool, call.arguments.dump()));
    EXPECT_EQ(text.rfind("failed to open file", 0), std::string::npos) << text;
  }
  for (const Call& call : readCalls(dir.file("shared.xlsx"))) {
    SCOPED_TRACE(call.tool);
    EXPECT_EQ(toolText(server.callTool(call.tool, call.arguments.dump())),
              "failed to open file: zip: not a valid zip file");
  }
}

// The archive with the entry `name` replaced by one whose ZIP64 record declares `declared`
// uncompressed bytes, with `compressed` as its deflate data.
std::string withDeclaredSize(const std::string& zip, const std::string& name, uint64_t declared,
                             const std::string& compressed) {
  size_t end = zip.rfind("PK\x05\x06");
  uint32_t directorySize = getLittle(zip, end + 12, 4);
  uint32_t directoryOffset = getLittle(zip, end + 16, 4);
  std::string local = std::string("PK\x03\x04", 4) + std::string(26, '\0') + name;
  putLittle(local, 4, 2, 45);
  putLittle(local, 8, 2, 8);
  putLittle(local, 26, 2, static_cast<uint32_t>(name.size()));
  std::string extra(12, '\0');
  putLittle(extra, 0, 2, 1);
  putLittle(extra, 2, 2, 8);
  putLittle(extra, 4, 4, static_cast<uint32_t>(declared));
  putLittle(extra, 8, 4, static_cast<uint32_t>(declared >> 32));
  std::string central = std::string("PK\x01\x02", 4) + std::string(42, '\0') + name + extra;
  putLittle(central, 4, 2, 45);
  putLittle(central, 6, 2, 45);
  putLittle(central, 10, 2, 8);
  putLittle(central, 20, 4, static_cast<uint32_t>(compressed.size()));
  putLittle(central, 24, 4, 0xFFFFFFFF);
  putLittle(central, 28, 2, static_cast<uint32_t>(name.size()));
  putLittle(central, 30, 2, static_cast<uint32_t>(extra.size()));
  putLittle(central, 42, 4, directoryOffset);
  // The old record of that name stays; the later one wins, as in any archive naming a part twice.
  std::string directory = zip.substr(directoryOffset, directorySize) + central;
  std::string out = zip.substr(0, directoryOffset) + local + compressed;
  std::string endRecord = zip.substr(end, 22);
  uint32_t count = getLittle(endRecord, 10, 2) + 1;
  putLittle(endRecord, 8, 2, count);
  putLittle(endRecord, 10, 2, count);
  putLittle(endRecord, 12, 4, static_cast<uint32_t>(directory.size()));
  putLittle(endRecord, 16, 4, static_cast<uint32_t>(out.size()));
  return out + directory + endRecord;
}

// A part that declares 5 GiB (its data could hold that much) is refused before it is inflated,
// naming the part; the limit is 4 GiB or half the memory, whichever is smaller.
TEST(HostileFilesTest, APartPastTheInflateLimitIsRefusedByName) {
  std::string compressed((uint64_t{5} << 30) / 1032 + 4096, '\0');
  TempDir dir;
  ServerProcess server;
  const std::pair<std::string, std::string> cases[] = {
      {"xl/theme/theme1.xml", "list_sheets"},
      {"xl/worksheets/sheet1.xml", "read_excel_range"},
  };
  for (const auto& [part, tool] : cases) {
    SCOPED_TRACE(part);
    std::string path = dir.file("large.xlsx");
    writeFile(path, withDeclaredSize(packageWith("xl/theme/theme1.xml", "<a:theme xmlns:a=\"u\"/>"),
                                     part, uint64_t{5} << 30, compressed));
    Call call = tool == "list_sheets" ? readCalls(path)[0] : readCalls(path)[1];
    std::string text = toolText(server.callTool(call.tool, call.arguments.dump()));
    EXPECT_NE(text.find("part \"" + part + "\" inflates past the "), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with(" one call may inflate")) << text;
  }
  EXPECT_LT(peakResidentKiB(server.pid()), 1L << 20);  // KiB: one GiB
}

// Parts shaped to cost memory or time out of proportion (a theme of empty elements, a sheet of
// empty formulas, overlapping merged areas, an element with thousands of prefixed attributes)
// still give the right answers.
struct CostlyCase {
  const char* name;
  std::string path;
  Call call;
  std::string expected;  // the tool's text
};

TEST(HostileFilesTest, CostlyShapesGiveTheRightAnswers) {
  TempDir dir;
  std::vector<CostlyCase> cases;
  {
    // A theme that inflates to 4 MB of empty elements is checked, not built.
    std::string path = dir.file("theme.xlsx");
    writeFile(path,
              packageWith("xl/theme/theme1.xml", std::string("<a:theme xmlns:a=\"urn:a\">") +
                                                     repeated("<a:x/>", 700000) + "</a:theme>"));
    cases.push_back(
        {"theme of empty elements", path, {"list_sheets", {{"path", path}}}, "[\"S\"]"});
    std::string broken = dir.file("broken-theme.xlsx");
    writeFile(broken,
              packageWith("xl/theme/theme1.xml", "<a:theme xmlns:a=\"urn:a\">\n<a:x></a:theme>"));
    cases.push_back({"theme not well-formed",
                     broken,
                     {"list_sheets", {{"path", broken}}},
                     "failed to open file: XML syntax error on line 2: element <a:x> closed by "
                     "</a:theme>"});
  }
  {
    // 200,000 empty formula elements, and formulas that must survive: decoded text, a shared
    // group, an empty `f` that replaces a real one.
    std::string data;
    for (int r = 100; r < 200; ++r) {
      data += "<row r=\"" + std::to_string(r) + "\">" + repeated("<c><f/></c>", 2000) + "</row>";
    }
    data +=
        "<row r=\"1\"><c><f/></c></row><row r=\"2\"><c r=\"A2\"><f t=\"shared\" ref=\"A2:A4\" "
        "si=\"3\">"
        "B2&amp;\"&lt;\"</f></c><c r=\"B2\"><f>1</f><f/></c>"
        "<c r=\"C2\"><f/><f>SUM(A1:A9)</f></c></row>"
        "<row r=\"4\"><c r=\"A4\"><f t=\"shared\" si=\"3\"/></c></row>";
    PackageBuilder builder;
    builder.sheet("S", data);
    std::string path = dir.file("formulas.xlsx");
    builder.writeTo(path);
    auto formula = [&](const char* cell) {
      return Call{"get_cell_formula", {{"path", path}, {"sheetName", "S"}, {"cell", cell}}};
    };
    cases.push_back(
        {"empty formula", path, formula("A1"), "cell \"A1\" does not contain a formula"});
    cases.push_back({"empty formula among many", path, formula("C150"),
                     "cell \"C150\" does not contain a formula"});
    cases.push_back(
        {"decoded master", path, formula("A2"), R"({"cell":"A2","formula":"B2&\"<\""})"});
    cases.push_back(
        {"shared member", path, formula("A4"), R"({"cell":"A4","formula":"B4&\"<\""})"});
    cases.push_back(
        {"replaced by empty", path, formula("B2"), "cell \"B2\" does not contain a formula"});
    cases.push_back(
        {"empty replaced", path, formula("C2"), R"j({"cell":"C2","formula":"SUM(A1:A9)"})j"});
  }
  {
    // Thousands of merged areas over the same cells: on each cell the earliest-written area
    // covering it wins. The expectation is worked out the plain way, area by area.
    const int rows = 60;
    const int columns = 4;
    std::string data;
    std::vector<std::string> values;
    for (int r = 1; r <= rows; ++r) {
      data += "<row r=\"" + std::to_string(r) + "\">";
      for (int c = 0; c < columns; ++c) {
        std::string ref = std::string(1, static_cast<char>('A' + c)) + std::to_string(r);
        data += "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t>" + ref + "</t></is></c>";
      }
      data += "</row>";
    }
    struct Area {
      int c0, r0, c1, r1;
    };
    std::vector<Area> areas;
    uint32_t seed = 12345;
    auto next = [&](int bound) {
      seed = seed * 1103515245 + 12345;
      return static_cast<int>((seed >> 16) % static_cast<uint32_t>(bound));
    };
    std::string merges = "<mergeCells>";
    for (int i = 0; i < 3000; ++i) {
      Area a{next(columns), 1 + next(rows), 0, 0};
      a.c1 = a.c0 + next(columns - a.c0);
      a.r1 = a.r0 + next(rows - a.r0 + 1 > 12 ? 12 : rows - a.r0 + 1);
      areas.push_back(a);
      merges += "<mergeCell ref=\"" + std::string(1, static_cast<char>('A' + a.c0)) +
                std::to_string(a.r0) + ":" + std::string(1, static_cast<char>('A' + a.c1)) +
                std::to_string(a.r1) + "\"/>";
    }
    merges += "</mergeCells>";
    PackageBuilder builder;
    builder.sheet("S", data, merges);
    std::string path = dir.file("merges.xlsx");
    builder.writeTo(path);
    nlohmann::json expected = nlohmann::json::array();
    for (int r = 1; r <= rows; ++r) {
      for (int c = 0; c < columns; ++c) {
        int cornerColumn = c;
        int cornerRow = r;
        for (const Area& a : areas) {
          if (c >= a.c0 && c <= a.c1 && r >= a.r0 && r <= a.r1) {
            cornerColumn = a.c0;
            cornerRow = a.r0;
            break;
          }
        }
        std::string name = std::string(1, static_cast<char>('A' + c)) + std::to_string(r);
        std::string corner =
            std::string(1, static_cast<char>('A' + cornerColumn)) + std::to_string(cornerRow);
        expected.push_back({{"cell", name}, {"value", corner}});
      }
    }
    std::string range = "A1:D" + std::to_string(rows);
    cases.push_back({"overlapping merged areas",
                     path,
                     {"read_excel_range", {{"path", path}, {"sheetName", "S"}, {"range", range}}},
                     expected.dump()});
  }
  {
    // A sheet element with thousands of prefixed attributes before its r:id, each prefix bound
    // on the element itself or on the workbook element.
    std::string attributes;
    std::string declarations;
    for (int i = 0; i < 4000; ++i) {
      std::string prefix = "p" + std::to_string(i);
      declarations += " xmlns:" + prefix + "=\"urn:" + prefix + "\"";
      attributes += " " + prefix + ":id=\"x\" r:" + "x" + std::to_string(i) + "=\"y\"";
    }
    std::string workbook = std::string("<workbook xmlns=\"") + kNsMain + "\" xmlns:r=\"" + kNsRel +
                           "\"" + declarations + "><sheets><sheet name=\"S\" sheetId=\"1\"" +
                           attributes + " xmlns:q=\"" + kNsRel +
                           "\" q:id=\"rId1\"/></sheets></workbook>";
    std::string path = dir.file("attributes.xlsx");
    writeFile(path, packageWith("xl/workbook.xml", workbook));
    cases.push_back(
        {"repeated prefixed attributes", path, {"list_sheets", {{"path", path}}}, "[\"S\"]"});
    cases.push_back({"sheet found through its r:id",
                     path,
                     {"read_excel_range", {{"path", path}, {"sheetName", "S"}, {"range", "B1"}}},
                     "[{\"cell\":\"B1\"}]"});
  }
  ServerProcess server;
  for (const CostlyCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = toolText(server.callTool(c.call.tool, c.call.arguments.dump()));
    // Results are compared as JSON, messages as text.
    nlohmann::json got = nlohmann::json::parse(text, nullptr, false);
    nlohmann::json want = nlohmann::json::parse(c.expected, nullptr, false);
    if (got.is_discarded() || want.is_discarded()) {
      EXPECT_EQ(text, c.expected);
    } else {
      EXPECT_EQ(got, want) << text.substr(0, 400);
    }
  }
}

// A path with an embedded NUL, or naming a FIFO, a device or a directory: every read tool fails
// at once with the open message, without reading what the name would have led to.
TEST(HostileFilesTest, PathsNamingNoRegularFileFailAtOnce) {
  TempDir dir;
  std::string other = dir.file("other.xlsx");
  writeFile(other, packageWith("xl/theme/theme1.xml", "<a:theme xmlns:a=\"urn:a\"/>"));
  std::string fifo = dir.file("pipe.xlsx");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string withNul = other + std::string(1, '\0') + "-x.xlsx";
  struct PathCase {
    std::string path;
    std::string message;
  };
  const PathCase cases[] = {
      {withNul, "failed to open file: open " + serverPath(withNul) + ": invalid argument"},
      {fifo, "failed to open file: open " + serverPath(fifo) + ": not a regular file"},
      {"/dev/zero",
       "failed to open file: open " + serverPath("/dev/zero") + ": not a regular file"},
      {"/dev/null",
       "failed to open file: open " + serverPath("/dev/null") + ": not a regular file"},
      {dir.path(), "failed to open file: read " + serverPath(dir.path()) + ": is a directory"},
  };
  ServerProcess server;
  for (const PathCase& c : cases) {
    for (const Call& call : readCalls(c.path)) {
      SCOPED_TRACE(call.tool + " " + c.message);
      std::string response = server.callTool(call.tool, call.arguments.dump());
      EXPECT_TRUE(toolIsError(response));
      EXPECT_EQ(toolText(response), c.message);
    }
  }
  // The FIFO never had a reader (see ExternalEntitiesAreNeverFetchedOrOpened).
  int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  int openError = errno;
  if (fd >= 0) ::close(fd);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(openError, ENXIO);
}

// A path that held a byte that is not UTF-8, or an unpaired surrogate escape (what clients in
// Python send for such names), would read as U+FFFD and so name another file: every tool refuses
// it, under the call's id, and neither reads nor writes the file whose name has U+FFFD there. A
// surrogate pair, an escaped backslash before "u", and a U+FFFD the client sent itself (even in a
// line repaired elsewhere) are paths like any other.
TEST(HostileFilesTest, PathsThatAreNotUnicodeNeverNameAnotherFile) {
  TempDir dir;
  const std::string replacement = "\xEF\xBF\xBD";
  // The file a repaired path would reach: "caf<U+FFFD>.xlsx".
  const std::string other = dir.file("caf" + replacement + ".xlsx");
  writeFile(other, packageWith("xl/theme/theme1.xml", "<a:theme xmlns:a=\"urn:a\"/>"));
  const std::string otherBytes = readFile(other);
  const std::string stem = dir.path() + "/caf";
  auto refusal = [&](const std::string& shown) {
    return "failed to open file: the path " + quote(serverPath(shown)) +
           " held a byte that is not UTF-8 or an unpaired UTF-16 surrogate (shown here as "
           "U+FFFD), so it names no file exactly; send the path as valid UTF-8";
  };
  struct PathCase {
    std::string written;  // the path as it stands in the request's JSON text
    std::string message;  // the answer's text; empty for the sheets of `other`
  };
  const PathCase cases[] = {
      {stem + "\xE9.xlsx", refusal(stem + replacement + ".xlsx")},
      {stem + "\xC3.xlsx", refusal(stem + replacement + ".xlsx")},
      {stem + "\xED\xA0\x80.xlsx",
       refusal(stem + replacement + replacement + replacement + ".xlsx")},
      {stem + R"(\udce9.xlsx)", refusal(stem + replacement + ".xlsx")},
      {stem + R"(\ud800.xlsx)", refusal(stem + replacement + ".xlsx")},
      {stem + R"(\uDBFFx.xlsx)", refusal(stem + replacement + "x.xlsx")},
      {stem + R"(\udc00\ud800.xlsx)", refusal(stem + replacement + replacement + ".xlsx")},
      {stem + replacement + "\xE9.xlsx", refusal(stem + replacement + replacement + ".xlsx")},
      {stem + R"(\ud83d\ude00.xlsx)", missingFileError(stem + "\xF0\x9F\x98\x80.xlsx")},
      // On Windows the backslash separates: the folder "caf" is not there.
      {stem + R"(\\ud800.xlsx)",
       windowsServer()
           ? "failed to open file: open " + serverPath(stem + R"(\ud800.xlsx)") + ": path not found"
           : missingFileError(stem + R"(\ud800.xlsx)")},
      {stem + R"(\ufffd.xlsx)", ""},
      {stem + replacement + ".xlsx", ""},
  };
  // The same path in every tool; an unrelated argument holding an invalid byte repairs the line
  // without touching the path.
  const std::vector<std::pair<std::string, std::string>> tools = {
      {"list_sheets", "\"x\":\"\xE9\""},
      {"read_excel_range", R"("sheetName":"S","range":"A1")"},
      {"get_cell_formula", R"("sheetName":"S","cell":"A1")"},
      {"list_named_ranges", R"("x":"\ud800")"},
      {"list_data_validations", R"("sheetName":"S")"},
      {"add_named_range", R"("name":"N","ref":"S!$A$1")"},
      {"edit_named_range", R"("name":"N","newRef":"S!$A$2")"},
      {"remove_named_range", R"("name":"N")"},
  };
  ServerProcess server;
  int id = 1;
  for (const PathCase& c : cases) {
    for (const auto& [tool, rest] : tools) {
      SCOPED_TRACE(tool + " " + c.written);
      std::string request = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                            R"(,"method":"tools/call","params":{"name":")" + tool +
                            R"(","arguments":{"path":")" + c.written + "\"," + rest + "}}}";
      std::string response = server.request(request, std::to_string(id));
      EXPECT_EQ(responseId(response), std::to_string(id));
      if (!c.message.empty()) {
        EXPECT_TRUE(toolIsError(response));
        EXPECT_EQ(toolText(response), c.message);
      } else if (tool == "list_sheets") {
        EXPECT_FALSE(toolIsError(response)) << toolText(response);
      }
      ++id;
    }
    if (!c.message.empty()) {
      EXPECT_EQ(readFile(other), otherBytes) << "the other file changed";
    }
  }
}

// A stop signal while a tool call runs ends the process as a stop while waiting does.
TEST(HostileFilesTest, StopSignalDuringACallEndsWithContextCanceled) {
  TempDir dir;
  std::string path = dir.file("busy.xlsx");
  PackageBuilder builder;
  std::string data;
  for (int r = 1; r <= 1000; ++r) {
    data += "<row r=\"" + std::to_string(r) + "\">" + repeated("<c><f>1</f></c>", 2000) + "</row>";
  }
  builder.sheet("S", data);
  builder.writeTo(path);
  for (int sig : stopSignals()) {
    SCOPED_TRACE(sig);
    ServerProcess server;
    EXPECT_EQ(server.request(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "1"),
              R"({"jsonrpc":"2.0","id":1,"result":{}})");
    for (int i = 0; i < 4; ++i) {
      server.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(10 + i) +
                  R"(,"method":"tools/call","params":{"name":"get_cell_formula","arguments":)" +
                  nlohmann::json{{"path", path}, {"sheetName", "S"}, {"cell", "A1"}}.dump() + "}}");
    }
    server.signal(sig);
    EXPECT_EQ(server.wait(std::chrono::seconds(10)), 1);
    EXPECT_EQ(server.stderrText(),
              "Tabulon Server running on stdio\nServer error: context canceled\n");
  }
}

}  // namespace
}  // namespace tabulon::testing

namespace tabulon::testing {
namespace {

// A small file whose workbook part, relationships or styles hold tens of megabytes of empty
// elements: the tools that read sheets and cells build no tree of them, so their memory stays in
// proportion to the part's text, and the answers are those of the plain file.
TEST(HostileFilesTest, PartsOfEmptyElementsAreReadWithoutTheirTrees) {
  const std::string junk = repeated("<x/>", 15000000);  // 60 MB; a tree of it takes over 1 GB
  const std::string officeDocument =
      "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
      "relationships/officeDocument\" Target=\"xl/workbook.xml\"/>";
  const struct {
    const char* part;
    std::string extra;
  } cases[] = {
      {"xl/workbook.xml", ""},
      {"xl/styles.xml", std::string("<styleSheet xmlns=\"") + kNsMain + "\">" + junk +
                            "<numFmts><numFmt numFmtId=\"164\" formatCode=\"0.0\"/></numFmts>"
                            "<cellXfs><xf/><xf numFmtId=\"164\"/></cellXfs></styleSheet>"},
      {"_rels/.rels",
       "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" +
           junk + officeDocument + "</Relationships>"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.part);
    PackageBuilder builder;
    builder.sheet("S", R"(<row r="1"><c r="A1" s="1"><v>2</v></c><c r="B1"><f>A1</f></c></row>)",
                  R"(<dataValidations count="1"><dataValidation type="list" sqref="C1">)"
                  R"(<formula1>"a,b"</formula1></dataValidation></dataValidations>)");
    if (c.extra.empty()) {
      builder.workbookExtra(junk);
    } else {
      builder.part(c.part, c.extra);
    }
    std::string path = dir.file("junk.xlsx");
    builder.writeTo(path);
    ServerProcess server;
    const std::pair<Call, std::string> calls[] = {
        {{"list_sheets", {{"path", path}}}, "[\"S\"]"},
        {{"read_excel_range", {{"path", path}, {"sheetName", "S"}, {"range", "A1"}}},
         std::string(c.part) == "xl/styles.xml" ? R"([{"cell":"A1","value":"2.0"}])"
                                                : R"([{"cell":"A1","value":"2"}])"},
        {{"get_cell_formula", {{"path", path}, {"sheetName", "S"}, {"cell", "B1"}}},
         R"({"cell":"B1","formula":"A1"})"},
        {{"list_data_validations", {{"path", path}, {"sheetName", "S"}}},
         R"([{"formula1":"\"a,b\"","sqref":"C1","type":"list"}])"},
    };
    for (const auto& [call, expected] : calls) {
      SCOPED_TRACE(call.tool);
      std::string text = toolText(server.callTool(call.tool, call.arguments.dump()));
      EXPECT_EQ(nlohmann::json::parse(text, nullptr, false).dump(), expected) << text;
    }
    EXPECT_LT(peakResidentKiB(server.pid()), 400L << 10);  // KiB: the part's text and a little
  }
}

}  // namespace
}  // namespace tabulon::testing
