#include "workbook/file_lock.h"

#include <unistd.h>

#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/path.h"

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
  std::string normalized = normalizePath(path);
  if (!normalized.starts_with('/')) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) != nullptr) {
      normalized = normalizePath(std::string(cwd) + "/" + normalized);
    }
  }
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(normalized.c_str(), nullptr),
                                                       &std::free);
  return resolved ? std::string(resolved.get()) : normalized;
}

}  // namespace

FileLock::FileLock(std::string_view path) : key_(fileKey(path)) { lockTable().acquire(key_); }

FileLock::~FileLock() { lockTable().release(key_); }

}  // namespace tabulon::workbook
