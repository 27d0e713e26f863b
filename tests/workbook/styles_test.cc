#include "workbook/styles.h"

#include <gtest/gtest.h>

#include <optional>
#include <pugixml.hpp>
#include <string>

namespace tabulon::workbook {
namespace {

Styles parseStyles(const char* xml) {
  pugi::xml_document document;
  pugi::xml_parse_result parsed = document.load_string(xml);
  EXPECT_TRUE(parsed) << parsed.description();
  return Styles::fromStyleSheet(document.document_element());
}

constexpr const char* kStyleSheet =
    R"(<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">
  <numFmts count="4">
    <numFmt numFmtId="164" formatCode="0.000"/>
    <numFmt numFmtId="14" formatCode="yyyy-mm-dd"/>
    <numFmt numFmtId="165" formatCode="0.0" formatCode16="0.00000"/>
    <numFmt numFmtId="30" formatCode="[h]:mm"/>
  </numFmts>
  <cellXfs count="10">
    <xf numFmtId="0"/>
    <xf numFmtId="10"/>
    <xf numFmtId="164"/>
    <xf numFmtId="14"/>
    <xf numFmtId="165"/>
    <xf numFmtId="31"/>
    <xf numFmtId="30"/>
    <xf/>
    <xf numFmtId="200"/>
    <xf numFmtId="x"/>
    <xf numFmtId="41"/>
  </cellXfs>
</styleSheet>)";

TEST(StylesTest, FormatCodeForStyleSelectsCustomThenBuiltIn) {
  Styles styles = parseStyles(kStyleSheet);
  const struct {
    long long style;
    std::optional<std::string> code;
  } cases[] = {
      {0, std::nullopt},   // style 0 is unformatted whatever its entry says
      {-1, std::nullopt},  // hostile index
      {1, "0.00%"},        // built-in
      {2, "0.000"},        // custom
      {3, "yyyy-mm-dd"},   // a custom format wins over the built-in of its id
      {4, "0.00000"},      // formatCode16 wins over formatCode
      {5, std::nullopt},   // East Asian id without custom definition
      {6, "[h]:mm"},       // ... but a custom one with such an id applies
      {7, "general"},      // no numFmtId reads as 0
      {8, std::nullopt},   // unknown id
      {9, "general"},      // a malformed id reads as 0
      {10, R"(_(* #,##0_);_(* \(#,##0\);_(* "-"_);_(@_))"},
      {11, std::nullopt},  // no such cell format
      {1LL << 40, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.style);
    EXPECT_EQ(styles.formatCodeForStyle(c.style), c.code);
  }
}

TEST(StylesTest, NoStylesPartLeavesEveryStyleUnformatted) {
  Styles styles;
  EXPECT_EQ(styles.formatCodeForStyle(0), std::nullopt);
  EXPECT_EQ(styles.formatCodeForStyle(1), std::nullopt);
}

TEST(StylesTest, PrefixedElementsAreRead) {
  Styles styles = parseStyles(
      R"(<x:styleSheet xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main">
  <x:numFmts><x:numFmt numFmtId="170" formatCode="0.0%"/></x:numFmts>
  <x:cellXfs><x:xf numFmtId="0"/><x:xf numFmtId="170"/><x:xf numFmtId="2"/></x:cellXfs>
</x:styleSheet>)");
  EXPECT_EQ(styles.formatCodeForStyle(1), "0.0%");
  EXPECT_EQ(styles.formatCodeForStyle(2), "0.00");
}

TEST(StylesTest, BuiltInTableLeavesCultureDependentIdsOut) {
  for (int id : {5, 6, 7, 8, 23, 27, 36, 50, 62, 67, 81, 164}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(builtInFormatCode(id), nullptr);
  }
  EXPECT_STREQ(builtInFormatCode(14), "mm-dd-yy");
  EXPECT_STREQ(builtInFormatCode(49), "@");
}

}  // namespace
}  // namespace tabulon::workbook
