/*
 * Tests for XmlScanner, a pull scanner whose next() yields one event at a time and whose error()
 * describes the failure, and for the helpers scanXmlDocument, scanXmlElement and appendDecoded
 * built on it. Most cases pair an input with the exact message expected, including the 1-based
 * line where the fault is found. Other tests check the offsets of element spans, the flags that
 * mark text needing decoding, and the decoding itself.
 */
#include "workbook/xml_scanner.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tabulon::workbook {
namespace {

// Scans a document to its end: "" when it is read through, else the error.
std::string scanToEnd(std::string_view xml) {
  XmlScanner scanner(xml);
  // Ignores every event except the two terminal ones, so the loop relies on next() always ending
  // in kDone or kError.
  for (;;) {
    XmlScanner::Event e = scanner.next();
    if (e == XmlScanner::Event::kDone) return "";
    if (e == XmlScanner::Event::kError) return scanner.error().message();
  }
}

// An empty input, or one with only a declaration, gives a bare "EOF" with no syntax-error prefix.
// Anything after the root's end, even a stray end tag, is not read, so the scan succeeds. &#0; and
// the surrogate &#xD800; are refused because they are not XML characters, and a bare & reports
// that the semicolon is missing.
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
  // Opens kMaxDepth + 1 elements and never closes them; the expected error is the depth limit
  // rather than an unexpected EOF, so the limit is met before the input runs out.
  for (size_t i = 0; i <= XmlScanner::kMaxDepth; ++i) xml += "<a>";
  XmlScanner scanner(xml);
  XmlScanner::Event e;
  do {
    e = scanner.next();
  } while (e == XmlScanner::Event::kStart);
  ASSERT_EQ(e, XmlScanner::Event::kError);
  EXPECT_EQ(scanner.error().message(), "XML syntax error on line 1: exceeded max depth");
}

// Truncated or malformed UTF-8 is refused in text, attribute values and names, while valid
// multi-byte names pass. Control characters and U+FFFE are refused in text, values, comments,
// CDATA and processing instructions. The NUL case is built with an explicit length because the
// literal would otherwise end at \0. The XML declaration is allowed only at the very start, after
// an optional byte-order mark, but a target like xml-stylesheet is accepted. A second DOCTYPE is
// refused, while a comment with a quote inside the internal subset is fine.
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
  // Lengths 1 to 20 put each bad byte at every index of values shorter than, equal to and longer
  // than a word. Each of the four bytes must make the scan fail, both in text and in an attribute
  // value.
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
      // A carriage return is legal, so it brings no error, but it must set the decoding flags
      // wherever it sits in the word, because decoding turns it into a line feed.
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

// scanXmlDocument returns the direct children of the root whose local name is in the list, in
// document order; the prefixed x:a matches "a", while b (not direct) and c (not listed) are left
// out. Each span marks the start tag, the inner content and the end tag, and a self-closing
// element has an empty inner part and end-tag part. The trailing comment and processing
// instruction after the root are accepted.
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
  // scanXmlElement scans the single element that starts at the given offset; end lies just past
  // </a>, exactly where <c/> begins.
  Result<ElementSpan> span = scanXmlElement(xml, a);
  ASSERT_TRUE(span.ok()) << span.error().message();
  EXPECT_EQ(span.value().begin, a);
  EXPECT_EQ(span.value().innerBegin, xml.find("in<b/>"));
  EXPECT_EQ(span.value().innerEnd, xml.find("</a>"));
  EXPECT_EQ(span.value().end, xml.find("<c/>"));
  const size_t b = xml.find("<b/>");
  span = scanXmlElement(xml, b);
  ASSERT_TRUE(span.ok()) << span.error().message();
  // For a self-closing element, innerBegin, innerEnd and end all sit just past the four bytes of
  // "<b/>".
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

// Unlike XmlScanner alone, scanXmlDocument accepts only whitespace, comments and processing
// instructions around the root. Text, DOCTYPE, CDATA or an end tag after the root is refused, and
// so is a reference or CDATA before it. A document with no root gives "EOF".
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
    // An empty expected message marks a case that must succeed.
    if (*c.message == '\0') {
      EXPECT_TRUE(children.ok()) << children.error().message();
      continue;
    }
    ASSERT_FALSE(children.ok());
    EXPECT_EQ(children.error().message(), c.message);
  }
}

// The cases expect the five predefined entities to be decoded and decimal and hex references to be
// written as UTF-8, so 0x20AC becomes three bytes. Both CRLF and a lone CR become a single LF.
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

}  // namespace
}  // namespace tabulon::workbook
