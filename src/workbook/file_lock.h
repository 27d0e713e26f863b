#pragma once

#include <string>
#include <string_view>

namespace tabulon::workbook {

// Holds the process-wide turn of one workbook file: calls that change the same file run one
// after the other, each opening the file only after the previous one has saved it, so that no
// change is lost; calls on different files run in parallel. The file is named by its resolved
// path (symbolic links followed), or by its normalised absolute path when it does not exist.
class FileLock {
 public:
  // Waits until no other holder has the file's turn.
  explicit FileLock(std::string_view path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  std::string key_;
};

}  // namespace tabulon::workbook
