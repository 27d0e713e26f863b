#include "workbook/file_lock.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/path.h"
#include "platform/file_system.h"

namespace tabulon::workbook {

namespace {

// One entry per file that some call holds or waits for; an entry goes when its last user does,
// so the table never grows past the number of calls in flight.
class LockTable {
 public:
  void acquire(const std::string& key) {
    std::unique_lock lock(mutex_);
    Turn& turn = turns_[key];
    ++turn.users;
    released_.wait(lock, [&] { return !turn.held; });
    turn.held = true;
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
  };
  std::mutex mutex_;
  std::condition_variable released_;
  std::unordered_map<std::string, Turn> turns_;  // node-based: references stay valid
};

LockTable& lockTable() {
  static LockTable* table = new LockTable();  // never destroyed: workers may outlive statics
  return *table;
}

std::string fileKey(std::string_view path) {
  std::string normalized = normalizeFilePath(path);
  if (isRelativeFilePath(normalized)) {
    if (std::optional<std::string> cwd = platform::currentDirectory()) {
      normalized = normalizeFilePath(*cwd + kFileSeparators.front() + normalized);
    }
  }
  return platform::resolvedPath(normalized).value_or(normalized);
}

}  // namespace

FileLock::FileLock(std::string_view path) : key_(fileKey(path)) {
  lockTable().acquire(key_);
  locked_ = platform::FileLockHold::acquire(key_);
}

FileLock::~FileLock() {
  locked_ = platform::FileLockHold();  // the advisory lock goes before the turn
  lockTable().release(key_);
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
