#include "workbook/file_lock.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/path.h"
#include "platform/file_system.h"

namespace tabulon::workbook {

namespace {

// One entry per file that some call holds or waits for; an entry goes when its last user does,
// so the table never grows past the number of calls in flight.
class LockTable {
 public:
  // Takes the file's turn when nobody has it.
  bool tryTake(const std::string& key) {
    std::lock_guard lock(mutex_);
    Turn& turn = turns_[key];
    if (turn.held) {
      if (turn.users == 0) turns_.erase(key);
      return false;
    }
    ++turn.users;
    turn.held = true;
    return true;
  }

  // Waits until the deadline for the file's turn; with `giveUpForProgram`, only until its holder
  // finds another program holding the file. False when it gave up; then `programHasIt` tells
  // whether the holder found the file locked by another program.
  bool take(const std::string& key, std::chrono::steady_clock::time_point deadline,
            bool giveUpForProgram, bool& programHasIt) {
    std::unique_lock lock(mutex_);
    Turn& turn = turns_[key];
    ++turn.users;
    released_.wait_until(lock, deadline,
                         [&] { return !turn.held || (giveUpForProgram && turn.programHasIt); });
    if (turn.held) {
      programHasIt = turn.programHasIt;
      if (--turn.users == 0) turns_.erase(key);
      return false;
    }
    turn.held = true;
    return true;
  }

  // What the holder found of another program's lock: a call that gives up waiting for the turn
  // then names the program, not the call, as what holds it up.
  void setProgramHasIt(const std::string& key, bool waiting) {
    std::lock_guard lock(mutex_);
    auto found = turns_.find(key);
    if (found != turns_.end()) found->second.programHasIt = waiting;
    if (waiting) released_.notify_all();  // those that may not wait for a program give up
  }

  void release(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto found = turns_.find(key);
    if (found == turns_.end()) return;
    found->second.held = false;
    if (--found->second.users == 0) turns_.erase(found);
    released_.notify_all();
  }

 private:
  struct Turn {
    size_t users = 0;
    bool held = false;
    bool programHasIt = false;
  };
  std::mutex mutex_;
  std::condition_variable released_;
  std::unordered_map<std::string, Turn> turns_;  // node-based: references stay valid
};

LockTable& lockTable() {
  static LockTable* table = new LockTable();  // never destroyed: workers may outlive statics
  return *table;
}

// The host of the thread that runs this call; null for a thread that waits in place.
thread_local LockWaitHost* currentHost = nullptr;

// The pause between two tries of another program's lock: short at first, so that a lock held
// for a moment costs little, then longer, so that a long wait costs little processor time.
constexpr std::chrono::milliseconds kFirstLockPoll{1};
constexpr std::chrono::milliseconds kLongestLockPoll{50};

std::string fileKey(std::string_view path) {
  std::string normalized = normalizeFilePath(path);
  if (isRelativeFilePath(normalized)) {
    if (std::optional<std::string> cwd = platform::currentDirectory()) {
      normalized = normalizeFilePath(*cwd + kFileSeparators.front() + normalized);
    }
  }
  return platform::resolvedPath(normalized).value_or(normalized);
}

Error busyError(std::string_view path, bool byProgram) {
  return Error("the workbook " + quote(normalizeFilePath(path)) + " is being changed by another " +
               (byProgram ? "program" : "call") + "; try again when it has finished");
}

// The time a thread spends waiting, told to its host once at the start and once at the end.
class Waiting {
 public:
  Waiting() = default;
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;
  ~Waiting() {
    if (asked_ && released_ && currentHost != nullptr) currentHost->endWait();
  }

  // True when the thread may wait for another program's lock (its pool let go of it, or it has
  // no pool); false when it waits in place.
  bool begin() {
    if (!asked_) {
      asked_ = true;
      released_ = currentHost == nullptr || currentHost->beginWait();
    }
    return released_;
  }

 private:
  bool asked_ = false;
  bool released_ = false;
};

}  // namespace

std::chrono::milliseconds lockWaitLimit() {
  const char* text = std::getenv("TABULON_LOCK_WAIT_MS");
  if (text == nullptr || *text == '\0') return kLockWaitLimit;
  long long ms = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9' || ms > 86400000) return kLockWaitLimit;
    ms = ms * 10 + (*c - '0');
  }
  return std::chrono::milliseconds(ms);
}

LockWaitScope::LockWaitScope(LockWaitHost* host) : previous_(currentHost) { currentHost = host; }

LockWaitScope::~LockWaitScope() { currentHost = previous_; }

FileLock::FileLock(std::string_view path, std::chrono::milliseconds limit) : key_(fileKey(path)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  LockTable& table = lockTable();
  // The host hears of a wait only when there is one: a free file costs nothing more.
  Waiting waiting;
  if (!table.tryTake(key_)) {
    bool byProgram = false;
    if (!table.take(key_, deadline, /*giveUpForProgram=*/!waiting.begin(), byProgram)) {
      status_ = busyError(path, byProgram);
      return;
    }
  }
  turn_ = true;
  std::optional<platform::FileLockHold> hold = platform::FileLockHold::tryAcquire(key_);
  if (!hold) table.setProgramHasIt(key_, true);
  if (!hold && waiting.begin()) {
    std::chrono::milliseconds pause = kFirstLockPoll;
    while (!hold && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          pause, deadline - std::chrono::steady_clock::now()));
      pause = std::min(pause * 2, kLongestLockPoll);
      hold = platform::FileLockHold::tryAcquire(key_);
    }
  }
  if (!hold) {
    status_ = busyError(path, true);
    return;
  }
  table.setProgramHasIt(key_, false);
  locked_ = std::move(*hold);
}

FileLock::~FileLock() {
  locked_ = platform::FileLockHold();  // the advisory lock goes before the turn
  if (turn_) lockTable().release(key_);
}

Status checkNotOpenElsewhere(std::string_view path) {
  const std::string shown = normalizeFilePath(path);
  // Beside the path as given, where a program that opened it through a link writes its lock
  // file, and beside the file at the end of the links.
  std::vector<std::string> places = {shown};
  std::optional<std::string> resolved = platform::resolvedPath(shown);
  if (resolved && shown != *resolved) places.emplace_back(*resolved);
  for (const std::string& place : places) {
    const size_t slash = place.find_last_of(kFileSeparators);
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    const std::string directory = place.substr(0, nameStart);  // with its final slash
    const std::string name = place.substr(nameStart);
    for (const std::string& lock : {directory + ".~lock." + name + "#", directory + "~$" + name}) {
      if (platform::nameExists(lock)) {
        return Error("the workbook is open in another program (lock file " + quote(lock) +
                     "); close it there, or delete that file if no program has it open");
      }
    }
  }
  return Status::success();
}

}  // namespace tabulon::workbook
