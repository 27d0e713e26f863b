/*
 * Tests two error-text helpers. quote wraps text in double quotes and escapes whatever would not
 * read back as printable text. wrap puts a context before an Error's message. Each test is a table
 * of rows checked by one expectation, with SCOPED_TRACE naming the row that failed.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tabulon {
namespace {

using namespace std::string_view_literals;

TEST(QuoteTest, EscapesWhatCannotBeReadAndKeepsPrintableUtf8) {
  const struct {
    const char* label;
    // A string_view, so rows written with the sv suffix keep an embedded NUL instead of ending at
    // it.
    std::string_view text;
    // Expected output including the surrounding double quotes, so even the empty row must give two
    // quote characters.
    std::string_view quoted;
  } cases[] = {
      {"empty", "", R"("")"},
      {"plain", "Sheet 1", R"("Sheet 1")"},
      {"double quote", R"(say "hi")", R"("say \"hi\"")"},
      {"backslash", R"(C:\dir\)", R"("C:\\dir\\")"},
      {"named controls", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"NUL", "a\x00z"sv, R"("a\x00z")"},
      {"other C0 controls", "\x01\x1b\x1f", R"("\x01\x1b\x1f")"},
      {"DEL", "\x7f", R"("\x7f")"},
      {"C1 control", "\xC2\x80\xC2\x9F", R"("\u0080\u009f")"},
      {"no-break space is printable",
       "a\xC2\xA0"
       "b",
       "\"a\xC2\xA0"
       "b\""},
      {"soft hyphen", "\xC2\xAD", R"("\u00ad")"},
      {"accented letters", "caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},
      {"line separator",
       "a\xE2\x80\xA8"
       "b",
       R"("a\u2028b")"},
      {"paragraph separator", "\xE2\x80\xA9", R"("\u2029")"},
      {"byte order mark",
       "\xEF\xBB\xBF"
       "x",
       R"("\ufeffx")"},
      {"BMP non-characters", "\xEF\xBF\xBE\xEF\xBF\xBF", R"("\ufffe\uffff")"},
      {"replacement character", "\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
      {"beyond the BMP", "\xF0\x9F\x98\x80 \xF0\xA0\x80\x80",
       "\"\xF0\x9F\x98\x80 \xF0\xA0\x80\x80\""},
      {"invalid byte", "\xFF", R"("\xff")"},
      {"invalid bytes among text",
       "a\xFE"
       "b\xFF",
       R"("a\xfeb\xff")"},
      {"truncated sequence", "a\xE2\x82", R"("a\xe2\x82")"},
      {"truncated sequence before text",
       "\xE2\x82"
       "b",
       R"("\xe2\x82b")"},
      {"lone continuation byte", "\x80", R"("\x80")"},
      {"overlong slash", "\xC0\xAF", R"("\xc0\xaf")"},
      {"encoded surrogate", "\xED\xA0\x80", R"("\xed\xa0\x80")"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(quote(c.text), c.quoted);
  }
}

// The context and the cause's message are joined by ": ". The cause is kept byte for byte: its
// quotes and newline are not escaped. An empty context still yields the leading ": ". The nested
// row shows contexts stacking outermost first.
TEST(WrapTest, PutsTheContextBeforeTheCauseUnchanged) {
  const struct {
    std::string_view context;
    // A std::string, so a row can hold a message built at run time, as the nested wrap in the
    // second row does.
    std::string cause;
    std::string_view message;
  } cases[] = {
      {"failed to open file", "EOF", "failed to open file: EOF"},
      {"failed to open file", wrap("zip", Error("not a valid zip file")).message(),
       "failed to open file: zip: not a valid zip file"},
      {"", "cause", ": cause"},
      {"x", "Sheet \"A\"\n", "x: Sheet \"A\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(wrap(c.context, Error(c.cause)).message(), c.message);
  }
}

}  // namespace
}  // namespace tabulon
