#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/file_system.h"

namespace tabulon::workbook {

// Holds the turn of one workbook file: calls that change the same file run one after the other,
// each opening the file only after the previous one has saved it, so that no change is lost;
// calls on different files run in parallel. Within the process the file is named by its resolved
// path (symbolic links followed), or by its normalised absolute path when it does not exist.
// Across processes the holder also has an advisory lock (flock) on the file itself, taken on the
// file that the path names once the lock is held: a save by another process replaces the file,
// and the lock then moves on to the new one. Readers take no lock and never wait.
class FileLock {
 public:
  // Waits until no other holder, in this process or another, has the file's turn.
  explicit FileLock(std::string_view path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  std::string key_;
  platform::FileLockHold locked_;
};

// Fails when a program that keeps no system lock has the workbook at `path` open, as told by the
// lock file it writes beside it: ".~lock.<name>#" (LibreOffice) or "~$<name>" (Excel on a Mac).
// The message names that file, so that a stale one left by a crash can be deleted:
// `the workbook is open in another program (lock file "/dir/.~lock.book.xlsx#"); close it there,
// or delete that file if no program has it open`.
Status checkNotOpenElsewhere(std::string_view path);

}  // namespace tabulon::workbook
