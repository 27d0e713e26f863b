#include "base/path.h"

#include <gtest/gtest.h>

#include <string>

namespace tabulon {
namespace {

TEST(NormalizePathTest, ResolvesLexically) {
  const struct {
    const char* path;
    const char* normalized;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"./", "."},
      {"/", "/"},
      {"//", "/"},
      {"///", "/"},
      {"a", "a"},
      {"a/", "a"},
      {"/a/b/", "/a/b"},
      {"a//b", "a/b"},
      {"//a///b//", "/a/b"},
      {"./a/./b/.", "a/b"},
      {"/./a", "/a"},
      {"a/b/..", "a"},
      {"a/..", "."},
      {"a/../", "."},
      {"/a/..", "/"},
      {"/tmp/./x/../book.xlsx", "/tmp/book.xlsx"},
      {"xl/worksheets/../sharedStrings.xml", "xl/sharedStrings.xml"},
      // ".." at the root stays at the root.
      {"/..", "/"},
      {"/../a", "/a"},
      {"/a/../../b", "/b"},
      {"//../..//a", "/a"},
      // A leading ".." of a relative path cannot be resolved and is kept.
      {"..", ".."},
      {"../", ".."},
      {"../a", "../a"},
      {"../../a", "../../a"},
      {"./../a", "../a"},
      {"a/../../b", "../b"},
      {"../a/..", ".."},
      {"a/b/../../..", ".."},
      {"../a/../../b", "../../b"},
      // Only whole "." and ".." elements are special, and only "/" separates.
      {"...", "..."},
      {"..a/.b/c..", "..a/.b/c.."},
      {"a\\..\\b", "a\\..\\b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(normalizePath(c.path), c.normalized);
  }
}

TEST(NormalizePathTest, NormalizedPathsStayAsTheyAre) {
  for (const char* path : {"", "/", "a//b/", "../../a/./b/..", "/x/../../y/", "./.././"}) {
    SCOPED_TRACE(path);
    std::string once = normalizePath(path);
    EXPECT_EQ(normalizePath(once), once);
  }
}

// Windows' paths, lexically: the same on every system, so these run everywhere.
TEST(NormalizeWindowsPathTest, KeepsDriveShareAndPrefixAsRoot) {
  const struct {
    const char* path;
    const char* normalized;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"a/b\\c", "a\\b\\c"},
      {"a\\\\b//", "a\\b"},
      {"..\\a", "..\\a"},
      {"a\\..\\..\\b", "..\\b"},
      // The root of the current drive.
      {"\\", "\\"},
      {"/", "\\"},
      {"\\a\\..\\..\\b", "\\b"},
      // Drives: the letter in upper case; "C:" alone is that drive's current folder.
      {"C:\\Users\\ana\\..\\Budget.xlsx", "C:\\Users\\Budget.xlsx"},
      {"c:/x/./y/", "C:\\x\\y"},
      {"C:\\", "C:\\"},
      {"C:/", "C:\\"},
      {"C:\\..\\..", "C:\\"},
      {"C:", "C:"},
      {"C:.", "C:"},
      {"C:a\\..\\..\\b", "C:..\\b"},
      {"C:book.xlsx", "C:book.xlsx"},
      // Shares: ".." never leaves \\server\share.
      {"\\\\server\\share\\dir\\..\\..\\book.xlsx", "\\\\server\\share\\book.xlsx"},
      {"//server/share/", "\\\\server\\share"},
      {"\\\\server\\share", "\\\\server\\share"},
      {"\\\\server\\share\\..", "\\\\server\\share"},
      {"\\/server/share\\a", "\\\\server\\share\\a"},
      // Long paths and devices.
      {"\\\\?\\C:\\a\\..\\b", "\\\\?\\C:\\b"},
      {"\\\\?\\c:\\", "\\\\?\\C:\\"},
      {"\\\\?\\UNC\\srv\\sh\\x\\..\\y", "\\\\?\\UNC\\srv\\sh\\y"},
      {"\\\\.\\pipe\\name", "\\\\.\\pipe\\name"},
      // Only whole "." and ".." elements are special; a colon later on is a name's.
      {"a:b\\...\\..c", "A:b\\...\\..c"},
      {"dir\\x:y", "dir\\x:y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(normalizeWindowsPath(c.path), c.normalized);
    EXPECT_EQ(normalizeWindowsPath(normalizeWindowsPath(c.path)), c.normalized);
  }
}

}  // namespace
}  // namespace tabulon
