#include "fuzz/fuzz_support.h"

#include <libdeflate.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace tabulon::fuzz {

namespace {

constexpr std::string_view kNsMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view kNsRel =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr std::string_view kDefaultWorkbook =
    R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
    R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)"
    R"(<sheets><sheet name="Sheet1" sheetId="1" r:id="rId1"/>)"
    R"(<sheet name="Data" sheetId="2" r:id="rId2"/></sheets>)"
    R"(<definedNames><definedName name="Total">Sheet1!$A$1:$B$2</definedName>)"
    R"(<definedName name="Local" localSheetId="1" comment="c">Data!$C$3</definedName>)"
    R"(</definedNames></workbook>)";

void put16(std::string& out, uint32_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>((value >> 8) & 0xFF));
}

void put32(std::string& out, uint32_t value) {
  put16(out, value & 0xFFFF);
  put16(out, value >> 16);
}

}  // namespace

void checkFailed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
  std::abort();
}

std::string storedZip(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out;
  std::string directory;
  for (const auto& entry : entries) {
    const std::string& name = entry.first;
    const std::string& data = entry.second;
    uint32_t crc = static_cast<uint32_t>(libdeflate_crc32(0, data.data(), data.size()));
    uint32_t offset = static_cast<uint32_t>(out.size());
    auto header = [&](std::string& to, bool central) {
      put32(to, central ? 0x02014b50 : 0x04034b50);
      if (central) put16(to, 20);
      put16(to, 20);    // version needed
      put16(to, 0);     // flags
      put16(to, 0);     // stored
      put16(to, 0);     // time
      put16(to, 0x21);  // date 1980-01-01
      put32(to, crc);
      put32(to, static_cast<uint32_t>(data.size()));
      put32(to, static_cast<uint32_t>(data.size()));
      put16(to, static_cast<uint32_t>(name.size()));
      put16(to, 0);  // extra
      if (central) {
        put16(to, 0);  // comment
        put16(to, 0);  // disk
        put16(to, 0);  // internal attributes
        put32(to, 0);  // external attributes
        put32(to, offset);
      }
      to += name;
    };
    header(out, false);
    out += data;
    header(directory, true);
  }
  uint32_t directoryOffset = static_cast<uint32_t>(out.size());
  out += directory;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<uint32_t>(entries.size()));
  put16(out, static_cast<uint32_t>(entries.size()));
  put32(out, static_cast<uint32_t>(directory.size()));
  put32(out, directoryOffset);
  put16(out, 0);
  return out;
}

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
  std::string styles =
      "<styleSheet xmlns=\"" + main +
      "\"><numFmts count=\"3\">"
      "<numFmt numFmtId=\"164\" formatCode=\"0.00%\"/>"
      "<numFmt numFmtId=\"165\" formatCode=\"yyyy-mm-dd hh:mm\"/>"
      "<numFmt numFmtId=\"166\" formatCode=\"#,##0.00;[Red]-#,##0.00;&quot;zero&quot;;@\"/>"
      "</numFmts><cellXfs count=\"5\"><xf numFmtId=\"0\"/><xf numFmtId=\"164\"/>"
      "<xf numFmtId=\"165\"/><xf numFmtId=\"166\"/><xf numFmtId=\"14\"/></cellXfs></styleSheet>";
  std::string strings = "<sst xmlns=\"" + main +
                        "\" count=\"3\" uniqueCount=\"3\"><si><t>alpha</t></si>"
                        "<si><r><t>be</t></r><r><t>ta</t></r></si><si><t xml:space=\"preserve\"> "
                        "g_x0041_</t></si></sst>";
  std::string data = "<worksheet xmlns=\"" + main +
                     "\"><sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c></row></sheetData>"
                     "</worksheet>";
  return storedZip({
      {"[Content_Types].xml", types},
      {"_rels/.rels", packageRels},
      {"xl/workbook.xml",
       workbookXml.empty() ? std::string(kDefaultWorkbook) : std::string(workbookXml)},
      {"xl/_rels/workbook.xml.rels", workbookRels},
      {"xl/worksheets/sheet1.xml", std::string(sheetXml)},
      {"xl/worksheets/sheet2.xml", data},
      {"xl/styles.xml", styles},
      {"xl/sharedStrings.xml", strings},
  });
}

MemoryFile::MemoryFile() {
  fd_ = memfd_create("tabulon-fuzz", MFD_CLOEXEC);
  if (fd_ < 0) checkFailed("memfd_create", __FILE__, __LINE__);
  path_ = "/proc/self/fd/" + std::to_string(fd_);
}

MemoryFile::~MemoryFile() { ::close(fd_); }

void MemoryFile::assign(std::string_view bytes) {
  if (::ftruncate(fd_, 0) != 0) checkFailed("ftruncate", __FILE__, __LINE__);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n <= 0) checkFailed("pwrite", __FILE__, __LINE__);
    done += static_cast<size_t>(n);
  }
}

}  // namespace tabulon::fuzz
