/*
 * Checks that SharedStrings::parse turns each si entry into one string, and that unescapeXstring
 * undoes _xHHHH_ escapes while leaving malformed ones as written.
 */
#include "workbook/shared_strings.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>

namespace tabulon::workbook {
namespace {

// Six entries are expected even though the count attributes claim far more, so the size comes from
// the si elements. Run texts are joined, rPh readings are dropped, and "\r\n" becomes "\n" by XML
// line-end handling. The fourth entry traces as: "_x0041_" gives "A", then "_x005F_" gives "_",
// and the trailing "x0042_" is then plain text, so the result is "A_x0042_".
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

// Entity declarations in a DOCTYPE are not expanded, so &a1; is reported as an unknown entity on
// its own line rather than growing the text.
TEST(SharedStringsTest, RefusesEntityDeclarationsInsteadOfExpandingThem) {
  Result<SharedStrings> table = SharedStrings::parse(
      "<?xml version=\"1.0\"?>\n<!DOCTYPE foo[\n<!ENTITY a0 \"aaaa\">\n"
      "<!ENTITY a1 \"&a0;&a0;&a0;\">\n]>\n<sst><si><t>x&a1;</t></si></sst>");
  ASSERT_FALSE(table.ok());
  EXPECT_EQ(table.error().message(), "XML syntax error on line 6: invalid character entity &a1;");
}

// An escaped underscore protects the escape that follows it. Non-hex digits or a cut-off escape
// stay as written. A surrogate value, which is not a character on its own, is replaced rather than
// kept.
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
