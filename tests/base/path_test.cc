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

}  // namespace
}  // namespace tabulon
