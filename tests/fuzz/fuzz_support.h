#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A broken invariant ends the run with a report, so that the fuzzer records the input.
#define FUZZ_CHECK(condition)                                                       \
  do {                                                                              \
    if (!(condition)) ::tabulon::fuzz::checkFailed(#condition, __FILE__, __LINE__); \
  } while (false)

namespace tabulon::fuzz {

[[noreturn]] void checkFailed(const char* condition, const char* file, int line);

// A workbook package with the sheets "Sheet1" (whose part is `sheetXml`) and "Data", a styles
// part with a few number formats, a shared-strings table of three texts and the given workbook
// part (a default one with two defined names when empty).
std::string workbookPackage(std::string_view sheetXml, std::string_view workbookXml = {});

// A file that lives only in memory (memfd), reachable by path through /proc/self/fd, so that
// the operations that take a path read it without touching any file system.
class MemoryFile {
 public:
  MemoryFile();
  ~MemoryFile();
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  // Replaces the content.
  void assign(std::string_view bytes);
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace tabulon::fuzz
