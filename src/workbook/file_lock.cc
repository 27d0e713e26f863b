#include "workbook/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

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

// Bounds the moves from a replaced file to its replacement, should other processes keep saving.
constexpr int kMaxLockMoves = 1000;

// Takes the advisory lock on the regular file at `path` into `locked`; leaves it empty when there
// is no such file to lock (the open that follows then reports why).
void lockFile(const std::string& path, FileDescriptor& locked) {
  for (int move = 0;; ++move) {
    // O_NONBLOCK: a named pipe must not hang the lock; it is no file to lock anyway.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat info {};
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return;
    int result;
    while ((result = ::flock(fd.get(), LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (result != 0) return;
    struct stat named {};
    const bool same = ::stat(path.c_str(), &named) == 0 && named.st_dev == info.st_dev &&
                      named.st_ino == info.st_ino;
    if (same || move == kMaxLockMoves) {
      locked = std::move(fd);
      return;
    }
  }
}

}  // namespace

FileLock::FileLock(std::string_view path) : key_(fileKey(path)) {
  lockTable().acquire(key_);
  lockFile(key_, locked_);
}

FileLock::~FileLock() {
  locked_ = FileDescriptor(-1);  // the advisory lock goes before the turn
  lockTable().release(key_);
}

Status checkNotOpenElsewhere(std::string_view path) {
  const std::string shown = normalizePath(path);
  // Beside the path as given, where a program that opened it through a link writes its lock
  // file, and beside the file at the end of the links.
  std::vector<std::string> places = {shown};
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(shown.c_str(), nullptr),
                                                       &std::free);
  if (resolved && shown != resolved.get()) places.emplace_back(resolved.get());
  for (const std::string& place : places) {
    const size_t slash = place.rfind('/');
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    const std::string directory = place.substr(0, nameStart);  // with its final slash
    const std::string name = place.substr(nameStart);
    for (const std::string& lock : {directory + ".~lock." + name + "#", directory + "~$" + name}) {
      struct stat info {};
      if (::lstat(lock.c_str(), &info) == 0) {
        return Error("the workbook is open in another program (lock file " + quote(lock) +
                     "); close it there, or delete that file if no program has it open");
      }
    }
  }
  return Status::success();
}

}  // namespace tabulon::workbook
