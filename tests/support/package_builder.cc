/*
 * Assembles an in-memory spreadsheet package for tests. The setters only record XML, and build()
 * turns the recorded state into a ZIP archive through ZipBuilder. build() generates the content
 * types, the package and workbook relationships, and the workbook part from the list of sheets. It
 * then copies the caller's extra parts over those, so a caller's part wins over a generated one of
 * the same name. Every setter returns the builder so calls can be chained.
 */
#include "support/package_builder.h"

#include "support/temp_dir.h"

namespace tabulon::testing {

namespace {

constexpr const char* kNsMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr const char* kNsRel =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

}  // namespace

PackageBuilder::PackageBuilder() = default;

// Wraps the caller's fragments in a worksheet root that declares the main and relationships
// namespaces; `after` goes after </sheetData> inside the worksheet. Sheets keep the order of
// calls, and that order decides their part numbers in build().
PackageBuilder& PackageBuilder::sheet(std::string name, std::string sheetData, std::string after) {
  std::string xml = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n") +
                    "<worksheet xmlns=\"" + kNsMain + "\" xmlns:r=\"" + kNsRel + "\"><sheetData>" +
                    sheetData + "</sheetData>" + after + "</worksheet>";
  sheets_.emplace_back(std::move(name), std::move(xml));
  return *this;
}

// Keyed by part name, so a second call with the same name replaces the first content instead of
// adding a duplicate entry.
PackageBuilder& PackageBuilder::part(std::string name, std::string content) {
  extraParts_[std::move(name)] = std::move(content);
  return *this;
}

PackageBuilder& PackageBuilder::workbookExtra(std::string xml) {
  workbookExtra_ = std::move(xml);
  return *this;
}

PackageBuilder& PackageBuilder::workbookPr(std::string xml) {
  workbookPr_ = std::move(xml);
  return *this;
}

PackageBuilder& PackageBuilder::styles(std::string stylesXml) {
  return part("xl/styles.xml", std::move(stylesXml));
}

// count and uniqueCount are both the vector size because each string gets its own <si>, with no
// merging of duplicates. Texts are escaped and marked xml:space="preserve" so that leading and
// trailing spaces survive.
PackageBuilder& PackageBuilder::sharedStrings(std::vector<std::string> strings) {
  std::string xml = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n") +
                    "<sst xmlns=\"" + kNsMain + "\" count=\"" + std::to_string(strings.size()) +
                    "\" uniqueCount=\"" + std::to_string(strings.size()) + "\">";
  for (const std::string& s : strings)
    xml += "<si><t xml:space=\"preserve\">" + xmlEscape(s) + "</t></si>";
  xml += "</sst>";
  return part("xl/sharedStrings.xml", std::move(xml));
}

std::string PackageBuilder::build() const {
  std::map<std::string, std::string> parts;
  std::string types =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" "
      "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
      "<Override PartName=\"/xl/workbook.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/"
      ">";
  std::string rels =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  std::string sheetsXml;
  // Sheet i is numbered i + 1 in its part name, its sheetId and its relationship id: the second
  // sheet becomes xl/worksheets/sheet2.xml, sheetId 2 and rId2.
  for (size_t i = 0; i < sheets_.size(); ++i) {
    std::string n = std::to_string(i + 1);
    std::string partName = "xl/worksheets/sheet" + n + ".xml";
    parts[partName] = sheets_[i].second;
    types += "<Override PartName=\"/" + partName +
             "\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml."
             "worksheet+xml\"/>";
    rels += "<Relationship Id=\"rId" + n +
            "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
            "worksheet\" Target=\"worksheets/sheet" +
            n + ".xml\"/>";
    sheetsXml += "<sheet name=\"" + xmlEscape(sheets_[i].first) + "\" sheetId=\"" + n +
                 "\" r:id=\"rId" + n + "\"/>";
  }
  // The relationships and content-type overrides for styles and shared strings are emitted only
  // when those parts were supplied, whether through styles(), sharedStrings() or part().
  if (extraParts_.count("xl/styles.xml")) {
    rels +=
        "<Relationship Id=\"rIdStyles\" "
        "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" "
        "Target=\"styles.xml\"/>";
    types +=
        "<Override PartName=\"/xl/styles.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>";
  }
  if (extraParts_.count("xl/sharedStrings.xml")) {
    rels +=
        "<Relationship Id=\"rIdStrings\" "
        "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
        "sharedStrings\" Target=\"sharedStrings.xml\"/>";
    types +=
        "<Override PartName=\"/xl/sharedStrings.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml."
        "sharedStrings+xml\"/>";
  }
  rels += "</Relationships>";
  types += "</Types>";
  parts["[Content_Types].xml"] = types;
  parts["_rels/.rels"] =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
      "<Relationship Id=\"rId1\" "
      "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
      "officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>";
  parts["xl/_rels/workbook.xml.rels"] = rels;
  // workbookPr_ is inserted verbatim before <sheets> and workbookExtra_ verbatim after </sheets>.
  parts["xl/workbook.xml"] =
      std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n") +
      "<workbook xmlns=\"" + kNsMain + "\" xmlns:r=\"" + kNsRel + "\">" + workbookPr_ + "<sheets>" +
      sheetsXml + "</sheets>" + workbookExtra_ + "</workbook>";
  // Copied last so that an extra part with a generated name, such as xl/workbook.xml, replaces the
  // generated content.
  for (const auto& [name, content] : extraParts_) parts[name] = content;

  ZipBuilder zip;
  // [Content_Types].xml is added first. The remaining parts follow in the map's sorted name order
  // and skip it, so it is not written twice.
  zip.add("[Content_Types].xml", parts["[Content_Types].xml"]);
  for (const auto& [name, content] : parts) {
    if (name != "[Content_Types].xml") zip.add(name, content);
  }
  return zip.build();
}

void PackageBuilder::writeTo(const std::string& path) const { writeFile(path, build()); }

// Replaces &, <, > and the double quote with entities, which is enough for element text and
// double-quoted attributes; every other byte passes through. For example, a<b & "c" becomes a&lt;b
// &amp; &quot;c&quot;.
std::string xmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace tabulon::testing
