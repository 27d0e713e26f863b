#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tabulon::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string file(std::string_view name) const;

 private:
  std::string path_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, std::string_view content);
// The corpus of real workbooks from other programs, looked up when a test runs: the directory
// named by $TABULON_CORPUS when that is set (nothing else is tried then), else ../shared/corpus
// beside the source tree. Empty when that directory does not exist.
std::string corpusDir();
// The line a test that needs the corpus is skipped with when corpusDir() is empty.
std::string corpusMissing();
// Copies a file of the corpus (by its file name) into `dir`; returns the copy's path.
std::string copyCorpusFile(const std::string& name, const TempDir& dir);
std::string corpusPath(const std::string& name);

}  // namespace tabulon::testing

// First statement of a test that reads the corpus: the test is reported as skipped, with one line
// saying where the corpus was looked for, when it is not there.
#define TABULON_NEED_CORPUS() \
  if (::tabulon::testing::corpusDir().empty()) GTEST_SKIP() << ::tabulon::testing::corpusMissing()
