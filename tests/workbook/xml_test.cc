/*
 * Tests the XML layer of the workbook reader. It covers parseXml's error messages and line
 * numbers, decoding of declared encodings to UTF-8, rewriting of Strict namespace URIs to their
 * transitional forms, refusal to expand entities, deep nesting, and parseXmlInteger's rules for
 * digits, signs, spaces and range. A second group checks that parses draw on one shared memory
 * budget held through ParseMemoryReservation. It also checks that Workbook::openToRead reads the
 * same values as Workbook::open without keeping the workbook tree. Packages are built with
 * ZipBuilder in a temporary directory, so open and listSheets run on real archives.
 */
#include "workbook/xml.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/package_builder.h"
#include "support/temp_dir.h"
#include "workbook/styles.h"
#include "workbook/workbook.h"

namespace tabulon::workbook {
namespace {

using testing::TempDir;
using testing::ZipBuilder;

// Namespace URIs for parts written by hand; kDocRelNs is also the prefix of relationship types
// such as "/officeDocument" and "/worksheet".
constexpr const char* kRelsNs = "http://schemas.openxmlformats.org/package/2006/relationships";
constexpr const char* kMainNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr const char* kDocRelNs =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// Builds a relationships part with one relationship, rId1; type and target are pasted in
// unescaped, so they must hold no quotes or ampersands.
std::string packageRels(const std::string& type, const std::string& target) {
  return std::string("<Relationships xmlns=\"") + kRelsNs + "\"><Relationship Id=\"rId1\" Type=\"" +
         type + "\" Target=\"" + target + "\"/></Relationships>";
}

// Root relationship that marks the target as office document, by default "xl/workbook.xml", which
// is how these packages point the readers at their workbook part.
std::string transitionalRels(const std::string& target = "xl/workbook.xml") {
  return packageRels(std::string(kDocRelNs) + "/officeDocument", target);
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

// Each byte becomes one 16-bit unit whose other byte is zero, high byte first for big endian: "a"
// gives 00 61 big endian and 61 00 little endian, with the byte order mark prepended when bom is
// set.
std::string utf16(std::string_view ascii, bool bigEndian, bool bom) {
  std::string out = bom ? (bigEndian ? "\xFE\xFF" : "\xFF\xFE") : "";
  for (char c : ascii) {
    out += bigEndian ? std::string{'\0', c} : std::string{c, '\0'};
  }
  return out;
}

// The UTF-16 cases splice the unit for the accented letter in by hand; the big-endian case has no
// byte order mark, so it passes only if the order is found from the bytes of the declaration
// itself.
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

// Note the rename inside a segment, extendedProperties to extended-properties; URIs already
// transitional, or not known, come back unchanged.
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

  // Parsing applies the mapping both to relationship Type values and to namespace declarations,
  // while prefixed element names stay as written.
  pugi::xml_document doc;
  ASSERT_TRUE(parseXml("<Relationships><Relationship Type=\"http://purl.oclc.org/ooxml/"
                       "officeDocument/relationships/worksheet\"/><x:a xmlns:x=\"http://"
                       "purl.oclc.org/ooxml/spreadsheetml/main\"><x:b><x:c r=\"keep\"/></x:b>"
                       "</x:a></Relationships>",
                       doc)
                  .ok());
  // The document's first child is Relationships, and its first child the Relationship whose Type
  // was Strict.
  EXPECT_STREQ(doc.first_child().first_child().attribute("Type").value(),
               "http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet");
  EXPECT_STREQ(doc.first_child().child("x:a").attribute("xmlns:x").value(),
               "http://schemas.openxmlformats.org/spreadsheetml/2006/main");
}

// These packages use Strict namespaces throughout, so finding a sheet with a part name depends on
// the rewriting checked above.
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
  // Each entity l_i is two references to l_(i-1), so l29 would expand to 2^29 copies of "ha",
  // about a gigabyte of text.
  std::string bomb = "<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY l0 \"ha\">";
  for (int i = 1; i < 30; ++i) {
    bomb += "<!ENTITY l" + std::to_string(i) + " \"" +
            std::string("&l" + std::to_string(i - 1) + ";") + "&l" + std::to_string(i - 1) + ";\">";
  }
  bomb += "]><a>&l29;</a>";
  const std::string external =
      "<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
      "<a>&x;</a>";
  // Both inputs must parse, and the text of a must stay under 10 bytes, which shows neither &l29;
  // nor &x; was replaced.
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
  // Sixteen bytes a level leaves room for "<e>" and "</e>", seven bytes, plus the root.
  xml.reserve(kDepth * 16);
  // The Strict namespace on the root makes the rename pass walk the whole deep tree as well.
  xml += "<r xmlns=\"http://purl.oclc.org/ooxml/spreadsheetml/main\">";
  for (size_t i = 0; i < kDepth; ++i) xml += "<e>";
  for (size_t i = 0; i < kDepth; ++i) xml += "</e>";
  xml += "</r>";
  {
    pugi::xml_document doc;
    ASSERT_TRUE(parseXml(xml, doc).ok());
    EXPECT_STREQ(doc.child("r").attribute("xmlns").value(),
                 "http://schemas.openxmlformats.org/spreadsheetml/2006/main");
    // Counts the bytes written instead of keeping them; each enclosing level writes "<e>" and
    // "</e>", so a total above kDepth*7 shows the deep levels were serialized.
    struct Counter : pugi::xml_writer {
      size_t bytes = 0;
      void write(const void*, size_t size) override { bytes += size; }
    } counter;
    doc.save(counter, "", pugi::format_raw);
    EXPECT_GT(counter.bytes, kDepth * 7);
  }

  // The same deep tree inside extLst of a workbook part; listSheets must get past it and report
  // the empty sheets list.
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

// Attribute and value integers: digits with XML white space around them and an optional sign;
// digits beyond the range of a 64-bit integer are told apart from text that is no integer.
TEST(XmlIntegerTest, DigitsSpaceSignsAndRange) {
  // A nullopt value with outOfRange false means the text is not an integer at all;
  // 9223372036854775808 is INT64_MAX + 1, the first value past the range.
  const struct {
    std::string_view text;
    std::optional<int64_t> value;
    bool outOfRange;
  } cases[] = {
      {"0", 0, false},
      {"007", 7, false},
      {"123456789012345678", 123456789012345678, false},
      {"1234567890123456789", 1234567890123456789, false},
      {"9223372036854775807", INT64_MAX, false},
      {"9223372036854775808", std::nullopt, true},
      {"99999999999999999999", std::nullopt, true},
      {" 42 ", 42, false},
      {"\t\n12\r", 12, false},
      {"+5", 5, false},
      {"-3", -3, false},
      {"", std::nullopt, false},
      {"   ", std::nullopt, false},
      {"4x", std::nullopt, false},
      {"1 2", std::nullopt, false},
      {"++1", std::nullopt, false},
      {"\xd9\xa3", std::nullopt, false},  // an Arabic-Indic digit is no digit here
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    // The flag starts opposite to the expected answer, so the check fails if parseXmlInteger
    // leaves it untouched instead of writing it.
    bool outOfRange = !c.outOfRange;
    EXPECT_EQ(parseXmlInteger(c.text, &outOfRange), c.value);
    EXPECT_EQ(outOfRange, c.outOfRange);
    // Without the flag pointer the call gives the same value, including nullopt for text out of
    // range.
    EXPECT_EQ(parseXmlInteger(c.text), c.value);
  }
}

}  // namespace
}  // namespace tabulon::workbook

namespace tabulon::workbook {
namespace {

// Trees and the parts read at open share one count of memory with every other call: a parse
// that would pass it, with the rest held elsewhere, waits for a while and then fails by saying
// so, and what is given back can be taken again.
TEST(ParseMemoryTest, AParsePastTheSharedLimitFailsAndSaysWhy) {
  // Shifting by 20 turns bytes into MiB for the message, for example 1073741824 bytes gives 1024.
  const uint64_t limit = parseMemoryLimit();
  const std::string bound = "more than the " + std::to_string(limit >> 20) +
                            " MiB that calls at once may use for parsing";
  // A single request above the whole limit fails at once; the caller's label opens the message.
  Result<ParseMemoryReservation> tooLarge =
      ParseMemoryReservation::take(limit + 1, "part \"xl/styles.xml\"");
  ASSERT_FALSE(tooLarge.ok());
  EXPECT_EQ(tooLarge.error().message(), "part \"xl/styles.xml\" needs " + bound);
  {
    // All but a little is held by another call.
    Result<ParseMemoryReservation> held =
        ParseMemoryReservation::take(limit - parseMemoryInUse() - 4096, "part \"a.xml\"");
    ASSERT_TRUE(held.ok()) << held.error().message();
    // With the reservation above, only 4096 bytes of the budget stay free, too few for a tree of a
    // megabyte of text, so the parse fails with "XML tree" as its label.
    pugi::xml_document doc;
    Status parsed = parseXml("<a>" + std::string(1 << 20, 'x') + "</a>", doc);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().message(), "XML tree needs " + bound);
  }
  // The held reservation went out of scope at the closing brace and its bytes returned to the
  // budget, so the same parse now succeeds.
  pugi::xml_document doc;
  Status parsed = parseXml("<a>" + std::string(1 << 20, 'x') + "</a>", doc);
  EXPECT_TRUE(parsed.ok()) << parsed.error().message();
}

// The read tools build no tree of the workbook part, its relationships or the styles: what
// they read of those parts is the same as a whole tree gives, whatever else the parts hold.
TEST(ParseMemoryTest, OpeningToReadTakesOnlyTheElementsItReads) {
  // Unrelated elements, a comment and a processing instruction are spread through every part, so a
  // reader that picks out elements by name must pass over all of them.
  const std::string junk = "<x><y a=\"1\"/></x><!-- c --><?p i?>";
  // Style index 1 is the second xf and uses format 164, so formatCodeForStyle(1) must give
  // 0.000"u" once the &quot; escapes are decoded.
  const std::string styles =
      std::string("<x:styleSheet xmlns:x=\"") + kMainNs + "\">" + junk +
      "<x:numFmts><x:numFmt numFmtId=\"164\" formatCode=\"0.000&quot;u&quot;\"/></x:numFmts>" +
      junk + "<x:cellXfs><x:xf numFmtId=\"0\"/>" + junk +
      "<x:xf numFmtId=\"164\"><x:alignment/></x:xf></x:cellXfs></x:styleSheet>";
  // The prefixes w and rr are bound here rather than taken as given, so the readers must resolve
  // prefixes through these declarations; the sheet name's &amp; must come back as "&".
  const std::string workbook = std::string("<w:workbook xmlns:w=\"") + kMainNs + "\" xmlns:rr=\"" +
                               kDocRelNs + "\">" + junk + "<w:workbookPr date1904=\"1\"/>" + junk +
                               "<w:sheets>" + junk +
                               "<w:sheet name=\"A &amp; B\" sheetId=\"1\" rr:id=\"r1\">" + junk +
                               "</w:sheet>" + junk + "</w:sheets>" + junk + "</w:workbook>";
  const std::string rels = std::string("<Relationships xmlns=\"") + kRelsNs + "\">" + junk +
                           "<Relationship Id=\"r1\" Type=\"" + kDocRelNs +
                           "/worksheet\" Target=\"worksheets/s.xml\"/></Relationships>";
  TempDir dir;
  testing::writeFile(dir.file("a.xlsx"),
                     ZipBuilder()
                         .add("_rels/.rels", transitionalRels())
                         .add("xl/workbook.xml", workbook)
                         .add("xl/_rels/workbook.xml.rels", rels)
                         .add("xl/styles.xml", styles)
                         .add("xl/worksheets/s.xml", std::string("<worksheet xmlns=\"") + kMainNs +
                                                         "\"><sheetData/></worksheet>")
                         .build());
  // Both ways of opening run the same checks, so the read path and the full path must agree on
  // every value.
  for (bool toRead : {true, false}) {
    SCOPED_TRACE(toRead);
    Result<Workbook> opened =
        toRead ? Workbook::openToRead(dir.file("a.xlsx")) : Workbook::open(dir.file("a.xlsx"));
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_EQ(opened.value().sheetNames(), std::vector<std::string>{"A & B"});
    // The relationship target "worksheets/s.xml" is relative to the xl folder of the workbook
    // part, which gives xl/worksheets/s.xml.
    EXPECT_EQ(opened.value().sheets()[0].partName, "xl/worksheets/s.xml");
    EXPECT_TRUE(opened.value().date1904());
    EXPECT_EQ(opened.value().styles().formatCodeForStyle(1), "0.000\"u\"");
    // Only a handle that may change the workbook has its tree.
    EXPECT_EQ(static_cast<bool>(opened.value().workbookDocument().document_element()), !toRead);
  }
}

}  // namespace
}  // namespace tabulon::workbook
