#pragma once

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
// Copies a file of the shared corpus (by its file name) into `dir`; returns the copy's path.
std::string copyCorpusFile(const std::string& name, const TempDir& dir);
std::string corpusPath(const std::string& name);

}  // namespace tabulon::testing
