#include "workbook/worksheet.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "workbook/shared_strings.h"
#include "workbook/xml_scanner.h"

namespace tabulon::workbook {
namespace {

std::string sheetXml(const std::string& sheetData, const std::string& after = "") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
         "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
         "<sheetData>" +
         sheetData + "</sheetData>" + after + "</worksheet>";
}

// The stored text of the cell at a reference, or "<none>".
std::string valueAt(const Worksheet& sheet, const char* ref) {
  Result<CellRef> r = parseCellRef(ref);
  EXPECT_TRUE(r.ok());
  const Cell* cell = sheet.findCell(r.value().column, r.value().row);
  if (cell == nullptr) return "<none>";
  return std::string(sheet.value(*cell));
}

// Scans a document to its end: "" when it is read through, else the error.
std::string scanToEnd(std::string_view xml) {
  XmlScanner scanner(xml);
  for (;;) {
    XmlScanner::Event e = scanner.next();
    if (e == XmlScanner::Event::kDone) return "";
    if (e == XmlScanner::Event::kError) return scanner.error().message();
  }
}

TEST(XmlScannerTest, ReportsMalformedXmlWithItsLine) {
  const struct {
    const char* xml;
    const char* message;
  } cases[] = {
      {"", "EOF"},
      {"<?xml version=\"1.0\"?>\n", "EOF"},
      {"<a>", "XML syntax error on line 1: unexpected EOF"},
      {"<a>\n<b></a>", "XML syntax error on line 2: element <b> closed by </a>"},
      {"<a></a></b>", ""},  // after the root nothing is read
      {"<a>\n\n<b x=1/></a>",
       "XML syntax error on line 3: unquoted or missing attribute value in element"},
      {"<a><b x/></a>", "XML syntax error on line 1: attribute name without = in element"},
      {"<a><b x=\"1\"y=\"2\"/></a>",
       "XML syntax error on line 1: missing space before attribute \"y\""},
      {"<a><b x=\"<\"/></a>", "XML syntax error on line 1: unescaped < inside attribute value"},
      {"<a><b x=\"1</a>", "XML syntax error on line 1: unexpected EOF"},
      {"<a>&foo;</a>", "XML syntax error on line 1: invalid character entity &foo;"},
      {"<a>R&D</a>", "XML syntax error on line 1: invalid character entity &D (no semicolon)"},
      {"<a>&#0;</a>", "XML syntax error on line 1: invalid character entity &#0;"},
      {"<a>&#xD800;</a>", "XML syntax error on line 1: invalid character entity &#xD800;"},
      {"<a x=\"&bogus;\"/>", "XML syntax error on line 1: invalid character entity &bogus;"},
      {"<a><!-- never closed </a>", "XML syntax error on line 1: unexpected EOF"},
      {"<a><![CDATA[x</a>", "XML syntax error on line 1: unexpected EOF in CDATA section"},
      {"<a>< b/></a>", "XML syntax error on line 1: expected element name after <"},
      {"<a></ a>", "XML syntax error on line 1: expected element name after </"},
      {"<a></a x>", "XML syntax error on line 1: invalid characters between </a and >"},
      {"</a>", "XML syntax error on line 1: unexpected end element </a>"},
      {"<a><b/ ></a>", "XML syntax error on line 1: expected /> in element"},
      {"<a><!ELEMENT x></a>", "XML syntax error on line 1: invalid <! directive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xml);
    EXPECT_EQ(scanToEnd(c.xml), c.message);
  }
}

TEST(XmlScannerTest, RefusesNestingBeyondTheDepthLimit) {
  std::string xml;
  for (size_t i = 0; i <= XmlScanner::kMaxDepth; ++i) xml += "<a>";
  XmlScanner scanner(xml);
  XmlScanner::Event e;
  do {
    e = scanner.next();
  } while (e == XmlScanner::Event::kStart);
  ASSERT_EQ(e, XmlScanner::Event::kError);
  EXPECT_EQ(scanner.error().message(), "XML syntax error on line 1: exceeded max depth");
}

TEST(XmlScannerTest, ChecksCharactersCommentsAndDeclarations) {
  const struct {
    std::string xml;
    const char* message;
  } cases[] = {
      {"<a>\xC3\x28</a>", "XML syntax error on line 1: invalid UTF-8"},
      {"<a>\n\xE2\x82</a>", "XML syntax error on line 2: invalid UTF-8"},
      {"<a>caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80</a>", ""},
      {"<a>\x01</a>", "XML syntax error on line 1: illegal character code U+0001"},
      {"<a>\xEF\xBF\xBE</a>", "XML syntax error on line 1: illegal character code U+FFFE"},
      {std::string("<a>x\0y</a>", 9), "XML syntax error on line 1: illegal character code U+0000"},
      {"<a b=\"1\x0B\"/>", "XML syntax error on line 1: illegal character code U+000B"},
      {"<a b=\"\xFF\"/>", "XML syntax error on line 1: invalid UTF-8"},
      {"<a\xC3\xA9 b\xC3\xA9=\"1\"></a\xC3\xA9>", ""},
      {"<a\xC3/>", "XML syntax error on line 1: invalid UTF-8"},
      {"<a>&amp</a>", "XML syntax error on line 1: invalid character entity &amp (no semicolon)"},
      {"<a>&#x110000;</a>", "XML syntax error on line 1: invalid character entity &#x110000;"},
      {"<a>&#xFFFE;</a>", "XML syntax error on line 1: invalid character entity &#xFFFE;"},
      {"<a><!-- a -- b --></a>",
       "XML syntax error on line 1: invalid sequence \"--\" not allowed in comments"},
      {"<a><!-- \x02 --></a>", "XML syntax error on line 1: illegal character code U+0002"},
      {"<a><![CDATA[\x03]]></a>", "XML syntax error on line 1: illegal character code U+0003"},
      {"<a><?pi \x04?></a>", "XML syntax error on line 1: illegal character code U+0004"},
      {" <?xml version=\"1.0\"?><a/>",
       "XML syntax error on line 1: XML declaration allowed only at the start of the document"},
      {"<a>\n<?xml version=\"1.0\"?></a>",
       "XML syntax error on line 2: XML declaration allowed only at the start of the document"},
      {"\xEF\xBB\xBF<?xml version=\"1.0\"?><a/>", ""},
      {"<a><?xml-stylesheet href=\"s\"?></a>", ""},
      {"<a><? x?></a>", "XML syntax error on line 1: expected target name after <?"},
      {"<a><?pi=x?></a>",
       "XML syntax error on line 1: invalid character after processing instruction target"},
      {"<!DOCTYPE a [<!-- it's -->]><a/>", ""},
      {"<!DOCTYPE a><!DOCTYPE a><a/>", "XML syntax error on line 1: unexpected DOCTYPE"},
      // Reading stops at the root's end and passes over stray text before it.
      {"<?xml version=\"1.0\"?>\nfoo\n<a/>", ""},
      {"<a/>\nfoo\x01 <b", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xml);
    EXPECT_EQ(scanToEnd(c.xml), c.message);
  }
}

// Texts and attribute values are checked several bytes at a time; a fault is found wherever it
// lies in the word, and in a last part shorter than a word.
TEST(XmlScannerTest, FindsAFaultAtEveryPositionOfATextOrValue) {
  for (size_t length = 1; length <= 20; ++length) {
    for (size_t at = 0; at < length; ++at) {
      for (char bad : {'\x01', '\x80', '&', '<'}) {
        std::string value(length, 'x');
        value[at] = bad;
        for (const std::string& xml : {"<a>" + value + "</a>", "<a v=\"" + value + "\"/>"}) {
          SCOPED_TRACE(xml);
          EXPECT_NE(scanToEnd(xml), "");
        }
      }
      std::string value(length, 'x');
      value[at] = '\r';
      const std::string xml = "<a v=\"" + value + "\">" + value + "</a>";
      XmlScanner scanner(xml);
      ASSERT_EQ(scanner.next(), XmlScanner::Event::kStart);
      EXPECT_TRUE(scanner.attributes().at(0).needsDecoding);
      ASSERT_EQ(scanner.next(), XmlScanner::Event::kText);
      EXPECT_TRUE(scanner.textNeedsDecoding());
    }
  }
}

TEST(XmlScannerTest, FindsTheSpansOfWantedRootChildren) {
  const std::string xml =
      "<?xml version=\"1.0\"?>\n<r><a x=\"1\">in<b/></a><c/><x:a/>\n<d>t</d></r>\n"
      "<!-- end --><?pi?>\n";
  Result<std::vector<RootChild>> children = scanXmlDocument(xml, {"a", "d"});
  ASSERT_TRUE(children.ok()) << children.error().message();
  std::vector<std::string> found;
  for (const RootChild& child : children.value()) {
    const ElementSpan& s = child.span;
    found.push_back(std::string(child.localName) + " " +
                    xml.substr(s.begin, s.innerBegin - s.begin) + "|" +
                    xml.substr(s.innerBegin, s.innerEnd - s.innerBegin) + "|" +
                    xml.substr(s.innerEnd, s.end - s.innerEnd));
  }
  EXPECT_EQ(found,
            (std::vector<std::string>{"a <a x=\"1\">|in<b/>|</a>", "a <x:a/>||", "d <d>|t|</d>"}));

  const size_t a = xml.find("<a ");
  Result<ElementSpan> span = scanXmlElement(xml, a);
  ASSERT_TRUE(span.ok()) << span.error().message();
  EXPECT_EQ(span.value().begin, a);
  EXPECT_EQ(span.value().innerBegin, xml.find("in<b/>"));
  EXPECT_EQ(span.value().innerEnd, xml.find("</a>"));
  EXPECT_EQ(span.value().end, xml.find("<c/>"));
  const size_t b = xml.find("<b/>");
  span = scanXmlElement(xml, b);
  ASSERT_TRUE(span.ok()) << span.error().message();
  EXPECT_EQ(span.value().innerBegin, b + 4);
  EXPECT_EQ(span.value().innerEnd, b + 4);
  EXPECT_EQ(span.value().end, b + 4);

  // Lines are counted in the whole text.
  span = scanXmlElement("<r>\n<a>\n</b></r>", 4);
  ASSERT_FALSE(span.ok());
  EXPECT_EQ(span.error().message(), "XML syntax error on line 3: element <a> closed by </b>");
  span = scanXmlElement("<r>\n<a>\n</b></r>", 5);
  ASSERT_FALSE(span.ok());
  EXPECT_EQ(span.error().message(), "XML syntax error on line 2: expected an element");
}

TEST(XmlScannerTest, WholeDocumentsAllowOnlyMarkupOutsideTheRoot) {
  const struct {
    const char* xml;
    const char* message;
  } cases[] = {
      {"\n<!-- c -->\n<?pi x?>\n<r/>\n<!-- c -->\n<?pi y?>\n", ""},
      {"<r/>\nx", "XML syntax error on line 2: unexpected content after the root element"},
      {"<r/><!DOCTYPE r>", "XML syntax error on line 1: unexpected content after the root element"},
      {"<r/><![CDATA[x]]>",
       "XML syntax error on line 1: unexpected content after the root element"},
      {"<r/></r>", "XML syntax error on line 1: unexpected content after the root element"},
      {"\n\n&amp;<r/>", "XML syntax error on line 3: unexpected content before the root element"},
      {"<![CDATA[x]]><r/>", "XML syntax error on line 1: CDATA section outside the root element"},
      {"</r>", "XML syntax error on line 1: unexpected end element </r>"},
      {"<!-- c -->", "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xml);
    Result<std::vector<RootChild>> children = scanXmlDocument(c.xml, {"a"});
    if (*c.message == '\0') {
      EXPECT_TRUE(children.ok()) << children.error().message();
      continue;
    }
    ASSERT_FALSE(children.ok());
    EXPECT_EQ(children.error().message(), c.message);
  }
}

TEST(XmlScannerTest, DecodesReferencesAndLineEnds) {
  const struct {
    const char* raw;
    const char* decoded;
  } cases[] = {
      {"a &lt;b&gt; &amp; &quot;c&quot; &apos;d&apos;", "a <b> & \"c\" 'd'"},
      {"&#65;&#x42;&#x20AC;", "AB\xE2\x82\xAC"},
      {"one\r\ntwo\rthree", "one\ntwo\nthree"},
  };
  for (const auto& c : cases) {
    std::string out;
    XmlScanner::appendDecoded(out, c.raw);
    EXPECT_EQ(out, c.decoded);
  }
}

TEST(WorksheetTest, ValuesViewThePartOrAreDecoded) {
  std::string xml = sheetXml(
      "<row r=\"1\">"
      "<c r=\"A1\"><v>42</v></c>"
      "<c r=\"B1\" t=\"str\"><v>R&amp;D &lt;x&gt;</v></c>"
      "<c r=\"C1\" t=\"str\"><v><![CDATA[a<b]]></v></c>"
      "<c r=\"D1\" t=\"str\"><v>x<!-- note -->y</v></c>"
      "<c r=\"E1\" t=\"inlineStr\"><is><t>plain</t></is></c>"
      "<c r=\"F1\" t=\"inlineStr\"><is><t>a_x005F_b_x0041_</t><r><t>, run</t></r>"
      "<rPh><t>phonetic</t></rPh></is></c>"
      "<c r=\"G1\" t=\"inlineStr\"><is><r><t>x</t></r><t>plain first</t></is></c>"
      "<c r=\"H1\" t=\"inlineStr\"><v>stored</v></c>"
      "<c r=\"I1\" s=\"3\"/>"
      "</row>");
  Result<Worksheet> sheet = Worksheet::parse(xml, {});
  ASSERT_TRUE(sheet.ok()) << sheet.error().message();
  const struct {
    const char* ref;
    const char* value;
  } cases[] = {
      {"A1", "42"},    {"B1", "R&D <x>"},   {"C1", "a<b"},          {"D1", "xy"},
      {"E1", "plain"}, {"F1", "a_bA, run"}, {"G1", "plain firstx"}, {"H1", "stored"},
      {"I1", ""},      {"J1", "<none>"},    {"A2", "<none>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    EXPECT_EQ(valueAt(sheet.value(), c.ref), c.value);
  }
  // The plain number is a view into the part itself, not a copy.
  const Cell* a1 = sheet.value().findCell(1, 1);
  EXPECT_EQ(sheet.value().value(*a1).data(), xml.data() + xml.find("42</v>"));
}

TEST(WorksheetTest, NormalisesRowsAndCellsWithoutReferences) {
  // The worksheet views the part's bytes, so they must outlive it.
  std::string xml = sheetXml(
      "<row><c><v>a1</v></c><c><v>b1</v></c></row>"           // row 1, A and B
      "<row><c r=\"C4\"><v>c4</v></c><c><v>d4</v></c></row>"  // its cells name row 4
      "<row r=\"7\"><c r=\"b7\"><v>b7</v></c><c><v>c7</v></c></row>"
      "<row><c><v>a8</v></c></row>"  // one after the previous row
      "<row r=\"0\"><c><v>a9</v></c></row>");
  Result<Worksheet> sheet = Worksheet::parse(xml, {});
  ASSERT_TRUE(sheet.ok()) << sheet.error().message();
  const struct {
    const char* ref;
    const char* value;
  } cases[] = {
      {"A1", "a1"}, {"B1", "b1"}, {"C4", "c4"}, {"D4", "d4"},     {"B7", "b7"},
      {"C7", "c7"}, {"A8", "a8"}, {"A9", "a9"}, {"A2", "<none>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    EXPECT_EQ(valueAt(sheet.value(), c.ref), c.value);
  }
}

TEST(WorksheetTest, OutOfOrderRowsAndCellsAreFoundAndTheFirstWins) {
  std::string xml = sheetXml(
      "<row r=\"5\"><c r=\"C5\"><v>c5</v></c><c r=\"A5\"><v>a5</v></c>"
      "<c r=\"C5\"><v>second c5</v></c></row>"
      "<row r=\"2\"><c r=\"B2\"><v>b2</v></c></row>"
      "<row r=\"2\"><c r=\"B2\"><v>second row 2</v></c></row>");
  Result<Worksheet> sheet = Worksheet::parse(xml, {});
  ASSERT_TRUE(sheet.ok()) << sheet.error().message();
  EXPECT_EQ(valueAt(sheet.value(), "C5"), "c5");
  EXPECT_EQ(valueAt(sheet.value(), "A5"), "a5");
  EXPECT_EQ(valueAt(sheet.value(), "B5"), "<none>");
  EXPECT_EQ(valueAt(sheet.value(), "B2"), "b2");
}

TEST(WorksheetTest, RefusesInvalidReferencesAndRowNumbers) {
  const struct {
    std::string xml;
    const char* message;
  } cases[] = {
      {sheetXml("<row r=\"1\"><c r=\"A0\"><v>1</v></c></row>"),
       R"(cannot convert cell "A0" to coordinates: invalid cell name "A0")"},
      {sheetXml("<row r=\"1\"><c r=\"1A\"/></row>"),
       R"(cannot convert cell "1A" to coordinates: invalid cell name "1A")"},
      {sheetXml("<row r=\"1\"><c r=\"XFE1\"/></row>"),
       "the column number must be greater than or equal to 1 and less than or equal to 16384"},
      {sheetXml("<row r=\"1\"><c r=\"XFD1\"/><c/></row>"),
       "the column number must be greater than or equal to 1 and less than or equal to 16384"},
      {sheetXml("<row r=\"1048577\"><c><v>1</v></c></row>"), "row number exceeds maximum limit"},
      {sheetXml("<row r=\"99999999999999999999999\"/>"),
       R"(invalid row number "99999999999999999999999")"},
      {sheetXml("<row r=\"-1\"/>"), R"(invalid row number "-1")"},
      {sheetXml("<row r=\"x\"/>"), R"(invalid row number "x")"},
      {sheetXml("<row r=\"1048576\"/><row/>"), "row number exceeds maximum limit"},
      {sheetXml("", "<mergeCells><mergeCell ref=\"A1:B0\"/></mergeCells>"),
       R"(cannot convert cell "B0" to coordinates: invalid cell name "B0")"},
      {sheetXml("<row r=\"1\"><c r=\"A1\"><v>1</c></row>"),
       "XML syntax error on line 2: element <v> closed by </c>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xml);
    Result<Worksheet> sheet = Worksheet::parse(c.xml, {});
    ASSERT_FALSE(sheet.ok());
    EXPECT_EQ(sheet.error().message(), c.message);
  }
}

TEST(WorksheetTest, SkipsUnknownElementsWhateverTheyHold) {
  Result<Worksheet> sheet = Worksheet::parse(
      "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY a \"<row>\">]>"
      "<x:worksheet xmlns:x=\"urn:x\"><x:sheetViews><x:sheetView><x:selection "
      "sqref=\"A1\"/></x:sheetView></x:sheetViews>"
      "<x:sheetData><x:row r=\"1\"><x:c r=\"A1\"><x:extLst><x:v>no</x:v></x:extLst>"
      "<x:v>yes</x:v></x:c></x:row></x:sheetData>"
      "<x:conditionalFormatting sqref=\"A1\"><x:cfRule><x:formula>A1&gt;0</x:formula></x:cfRule>"
      "</x:conditionalFormatting><x:extLst><x:ext><x:sheetData><x:row r=\"9\"/></x:sheetData>"
      "</x:ext></x:extLst></x:worksheet>",
      {});
  ASSERT_TRUE(sheet.ok()) << sheet.error().message();
  EXPECT_EQ(valueAt(sheet.value(), "A1"), "yes");
  EXPECT_EQ(sheet.value().rows().size(), 1u);
}

TEST(WorksheetTest, MergedAreasLeadToTheirFirstCornerAsWritten) {
  std::string xml = sheetXml("",
                             "<mergeCells><mergeCell ref=\"B2:C3\"/><mergeCell ref=\"F6:E5\"/>"
                             "<mergeCell ref=\"H8\"/></mergeCells>");
  Result<Worksheet> sheet = Worksheet::parse(xml, {});
  ASSERT_TRUE(sheet.ok()) << sheet.error().message();
  const struct {
    int column, row, cornerColumn, cornerRow;
  } cases[] = {
      {2, 2, 2, 2}, {3, 3, 2, 2}, {3, 2, 2, 2}, {4, 3, 4, 3},
      {5, 5, 6, 6}, {6, 6, 6, 6}, {8, 8, 8, 8}, {1, 1, 1, 1},
  };
  for (const auto& c : cases) {
    CellRef corner = sheet.value().resolveMerged(c.column, c.row);
    EXPECT_EQ(corner.column, c.cornerColumn) << c.column << "," << c.row;
    EXPECT_EQ(corner.row, c.cornerRow) << c.column << "," << c.row;
  }
}

TEST(WorksheetTest, KeepsFormulasOnlyWhenAsked) {
  std::string xml = sheetXml(
      "<row r=\"1\"><c r=\"B1\"><f t=\"shared\" ref=\"B1:B3\" si=\"0\">A1*2</f><v>2</v></c></row>"
      "<row r=\"3\"><c r=\"B3\"><f t=\"shared\" si=\"0\"/><v>6</v></c>"
      "<c r=\"C3\"><f>SUM(A1:A3)&gt;1</f></c></row>");
  Result<Worksheet> plain = Worksheet::parse(xml, {});
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain.value().formula(*plain.value().findCell(2, 1)), nullptr);

  Result<Worksheet> sheet = Worksheet::parse(xml, Worksheet::Options{.formulas = true});
  ASSERT_TRUE(sheet.ok()) << sheet.error().message();
  const Formula* c3 = sheet.value().formula(*sheet.value().findCell(3, 3));
  ASSERT_NE(c3, nullptr);
  EXPECT_EQ(c3->text, "SUM(A1:A3)>1");
  const Formula* b3 = sheet.value().formula(*sheet.value().findCell(2, 3));
  ASSERT_NE(b3, nullptr);
  EXPECT_EQ(b3->kind, FormulaKind::kShared);
  const Formula* master = sheet.value().sharedFormulaMaster(*b3->groupIndex);
  ASSERT_NE(master, nullptr);
  EXPECT_EQ(master->column, 2);
  EXPECT_EQ(master->row, 1);
  EXPECT_EQ(master->text, "A1*2");
  EXPECT_EQ(sheet.value().sharedFormulaMaster(7), nullptr);
}

TEST(SharedStringsTest, JoinsPlainTextAndRunsLeavingOutPhoneticRuns) {
  Result<SharedStrings> table = SharedStrings::parse(
      "<?xml version=\"1.0\"?><sst xmlns=\"urn:x\" count=\"999999999\" uniqueCount=\"999999999\">"
      "<si><t>plain</t></si>"
      "<si><r><rPr><b/></rPr><t>bold</t></r><r><t xml:space=\"preserve\"> tail</t></r></si>"
      "<si><t>base</t><rPh sb=\"0\" eb=\"1\"><t>reading</t></rPh></si>"
      "<si><t>_x0041__x005F_x0042_</t></si>"
      "<si/>"
      "<si><t>a &amp; b\r\nc</t></si>"
      "</sst>");
  ASSERT_TRUE(table.ok()) << table.error().message();
  const char* expected[] = {"plain", "bold tail", "base", "A_x0042_", "", "a & b\nc"};
  ASSERT_EQ(table.value().size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(table.value().at(i), expected[i]);
}

TEST(SharedStringsTest, RefusesEntityDeclarationsInsteadOfExpandingThem) {
  Result<SharedStrings> table = SharedStrings::parse(
      "<?xml version=\"1.0\"?>\n<!DOCTYPE foo[\n<!ENTITY a0 \"aaaa\">\n"
      "<!ENTITY a1 \"&a0;&a0;&a0;\">\n]>\n<sst><si><t>x&a1;</t></si></sst>");
  ASSERT_FALSE(table.ok());
  EXPECT_EQ(table.error().message(), "XML syntax error on line 6: invalid character entity &a1;");
}

TEST(SharedStringsTest, UnescapesXstrings) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"no escape", "no escape"},   {"_x000D_", "\r"},      {"_x005F_", "_"},
      {"_x005f_x0041_", "_x0041_"}, {"_xZZZZ_", "_xZZZZ_"}, {"a_x00", "a_x00"},
      {"_xD800_", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    std::string text = c.in;
    unescapeXstring(text);
    EXPECT_EQ(text, c.out);
  }
}

}  // namespace
}  // namespace tabulon::workbook
