#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/file_system.h"

namespace tabulon::workbook {

// How long a change waits for its workbook's turn before it fails: for another program's lock on
// the file, or for another call of this process that changes the same file.
inline constexpr std::chrono::milliseconds kLockWaitLimit{10000};

// kLockWaitLimit, or the number of milliseconds in the environment variable TABULON_LOCK_WAIT_MS
// when it holds one (for tests, which cannot wait 10 s for each failure).
std::chrono::milliseconds lockWaitLimit();

// The pool that runs the calling thread, told when a change on it has to wait for its workbook,
// so that the pool can run other calls meanwhile.
class LockWaitHost {
 public:
  virtual ~LockWaitHost() = default;
  // Before the thread waits. True when the pool lets go of it: it may then wait up to the limit,
  // for another program's lock too, and calls endWait() afterwards. False when it has to wait in
  // place, holding up the calls behind it (the pool has no room for another waiting call, or the
  // thread is the one that reads the input): it then waits only for another call of this process
  // that changes the same file, and gives up as soon as another program is found to hold it.
  virtual bool beginWait() = 0;
  // After a wait that beginWait() let go of; returns once the thread may run again.
  virtual void endWait() = 0;
};

// Makes `host` the calling thread's LockWaitHost while it lives. A thread without one waits up to
// the limit, for other programs too.
class LockWaitScope {
 public:
  explicit LockWaitScope(LockWaitHost* host);
  ~LockWaitScope();
  LockWaitScope(const LockWaitScope&) = delete;
  LockWaitScope& operator=(const LockWaitScope&) = delete;

 private:
  LockWaitHost* previous_;
};

// Holds the turn of one workbook file: calls that change the same file run one after the other,
// each opening the file only after the previous one has saved it, so that no change is lost;
// calls on different files run in parallel. Within the process the file is named by its resolved
// path (symbolic links followed), or by its normalised absolute path when it does not exist.
// Across processes the holder also has an advisory lock (flock, LockFileEx) on the file itself,
// taken on the file that the path names once the lock is held: a save by another process
// replaces the file, and the lock then moves on to the new one. Readers take no lock and never
// wait.
class FileLock {
 public:
  // Waits up to `limit` until no other holder, in this process or another, has the file's turn.
  // When the limit passes first, holds nothing and status() says why: `the workbook
  // "/dir/book.xlsx" is being changed by another program; try again when it has finished` (or
  // "by another call" when the holder is a call of this process).
  explicit FileLock(std::string_view path, std::chrono::milliseconds limit = lockWaitLimit());
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  const Status& status() const { return status_; }

 private:
  std::string key_;
  bool turn_ = false;
  platform::FileLockHold locked_;
  Status status_;
};

// Fails when a program that keeps no system lock has the workbook at `path` open, as told by the
// lock file it writes beside it: ".~lock.<name>#" (LibreOffice) or "~$<name>" (Excel on a Mac).
// The message names that file, so that a stale one left by a crash can be deleted:
// `the workbook is open in another program (lock file "/dir/.~lock.book.xlsx#"); close it there,
// or delete that file if no program has it open`.
Status checkNotOpenElsewhere(std::string_view path);

}  // namespace tabulon::workbook
