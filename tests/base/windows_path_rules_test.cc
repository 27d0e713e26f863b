/*
 * Tests two Windows path checks. checkWindowsPathText returns a Status that refuses path text
 * opening something other than the plain file it names. uncShareOf returns the \\server\share part
 * of a network path. Refusal messages carry the path in quoted form, each backslash doubled.
 */
#include "base/windows_path_rules.h"

#include <gtest/gtest.h>

namespace tabulon {
namespace {

// Refused, by kind: device-namespace prefixes; reserved device names as an element's stem before
// the first dot in any case, including superscript digits and a space before the extension; a
// colon after a name, which names a data stream; and elements ending in a dot or space, which
// includes "...". Allowed: names that only begin like a device name (CONSOLE, COM10), leading
// dots, "." and ".." elements and a trailing separator.
TEST(WindowsPathRulesTest, RefusesWhatIsNotThePlainFileItShows) {
  const struct {
    const char* path;
    // An empty message marks an allowed path; the loop tests its first character.
    const char* message;  // empty: allowed
  } cases[] = {
      {R"(C:\data\book.xlsx)", ""},
      {R"(C:book.xlsx)", ""},
      {R"(\\?\C:\data\book.xlsx)", ""},
      {R"(\\?\UNC\server\share\book.xlsx)", ""},
      {R"(\\server\share\book.xlsx)", ""},
      {R"(..\data\.\book.xlsx)", ""},
      {R"(C:\data\CONSOLE.xlsx)", ""},
      {R"(C:\data\COM10.xlsx)", ""},
      {R"(C:\data\.hidden)", ""},
      {R"(C:\data\book.xlsx\)", ""},
      {R"(\\.\PhysicalDrive0)", R"("\\\\.\\PhysicalDrive0" is a device path, not a file)"},
      {R"(//./pipe/x)", R"("//./pipe/x" is a device path, not a file)"},
      {R"(\??\C:\x.xlsx)", R"("\\??\\C:\\x.xlsx" is a device path, not a file)"},
      {R"(\\?\GLOBALROOT\Device\x)",
       R"("\\\\?\\GLOBALROOT\\Device\\x" is a device path, not a file)"},
      {R"(\\?\Volume{1}\x.xlsx)", R"("\\\\?\\Volume{1}\\x.xlsx" is a device path, not a file)"},
      {R"(C:\data\CON)", R"("C:\\data\\CON" names the device "CON", not a file)"},
      {R"(C:\data\nul.xlsx)", R"("C:\\data\\nul.xlsx" names the device "nul", not a file)"},
      {R"(C:\aux.tar.gz\book.xlsx)",
       R"("C:\\aux.tar.gz\\book.xlsx" names the device "aux", not a file)"},
      {R"(C:\data\CONIN$)", R"("C:\\data\\CONIN$" names the device "CONIN$", not a file)"},
      {R"(C:\data\conout$.txt)",
       R"("C:\\data\\conout$.txt" names the device "conout$", not a file)"},
      {R"(C:\data\Com0.xlsx)", R"("C:\\data\\Com0.xlsx" names the device "Com0", not a file)"},
      {R"(C:\data\LPT9)", R"("C:\\data\\LPT9" names the device "LPT9", not a file)"},
      {"C:\\data\\COM\xC2\xB9.xlsx",
       "\"C:\\\\data\\\\COM\xC2\xB9.xlsx\" names the device \"COM\xC2\xB9\", not a file"},
      {"C:\\data\\lpt\xC2\xB3",
       "\"C:\\\\data\\\\lpt\xC2\xB3\" names the device \"lpt\xC2\xB3\", not a file"},
      {R"(C:\data\PRN .xlsx)", R"("C:\\data\\PRN .xlsx" names the device "PRN", not a file)"},
      {R"(C:\data\book.xlsx:secret)",
       R"("C:\\data\\book.xlsx:secret" names an alternate data stream ("book.xlsx:secret"), not a file's content)"},
      {R"(book.xlsx::$DATA)",
       R"("book.xlsx::$DATA" names an alternate data stream ("book.xlsx::$DATA"), not a file's content)"},
      {R"(C:\data\book.xlsx.)",
       R"("C:\\data\\book.xlsx." has an element ending in a dot or a space ("book.xlsx."), which Windows drops, opening another name)"},
      {R"(C:\data \book.xlsx)",
       R"("C:\\data \\book.xlsx" has an element ending in a dot or a space ("data "), which Windows drops, opening another name)"},
      {R"(C:\...\book.xlsx)",
       R"("C:\\...\\book.xlsx" has an element ending in a dot or a space ("..."), which Windows drops, opening another name)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Status checked = checkWindowsPathText(c.path);
    if (*c.message == '\0') {
      EXPECT_TRUE(checked.ok()) << checked.error().message();
    } else {
      // ASSERT ends the test on an unexpected success, so error() is only read from a refused
      // Status.
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(checked.error().message(), c.message);
    }
  }
}

// Both slash kinds, their mixture and the long-path UNC prefix in either case all give the share
// in backslash form. A bare server gives just \\server. Drive, rooted, long-drive and device paths
// give nothing.
TEST(WindowsPathRulesTest, FindsTheShareInEverySpelling) {
  const struct {
    const char* path;
    const char* share;  // empty: none
  } cases[] = {
      {R"(\\server\share\book.xlsx)", R"(\\server\share)"},
      {R"(//server/share/book.xlsx)", R"(\\server\share)"},
      {R"(\/server\share)", R"(\\server\share)"},
      {R"(\\?\UNC\server\share\x.xlsx)", R"(\\server\share)"},
      {R"(\\?\unc/server/share/x.xlsx)", R"(\\server\share)"},
      {R"(\\server)", R"(\\server)"},
      {R"(\\?\C:\x.xlsx)", ""},
      {R"(C:\x.xlsx)", ""},
      {R"(\x.xlsx)", ""},
      {R"(\\.\pipe\x)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::optional<std::string> share = uncShareOf(c.path);
    // value_or("") lets an empty expected string stand for "no share".
    EXPECT_EQ(share.value_or(""), c.share);
  }
}

}  // namespace
}  // namespace tabulon
