/*
 * Answers questions about paths on POSIX systems through stat, lstat, realpath and opendir,
 * turning each failure into a Result error that names the call and the path. FileReader and
 * FileLockHold each own one descriptor. A static factory opens it, and a move passes it on and
 * leaves the source at kNoHandle. Destruction closes it through closeHandle, and for FileLockHold
 * that close is what drops the flock.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <utility>

#include "platform/file_descriptor.h"
#include "platform/file_system.h"
#include "platform/system_error.h"

namespace tabulon::platform {

namespace {

// FIFOs, sockets and devices keep the default kOther. The mask keeps the type bits and the
// permission bits with setuid, setgid and sticky, so a regular rw-r--r-- file gives 0100644.
EntryStatus entryStatusOf(const struct stat& info) {
  EntryStatus status;
  if (S_ISREG(info.st_mode)) {
    status.kind = FileKind::kRegular;
  } else if (S_ISDIR(info.st_mode)) {
    status.kind = FileKind::kDirectory;
  } else if (S_ISLNK(info.st_mode)) {
    status.kind = FileKind::kSymbolicLink;
  }
  status.unixMode = static_cast<uint32_t>(info.st_mode) & (S_IFMT | 07777);
  status.modifiedSeconds = static_cast<int64_t>(info.st_mtime);
  return status;
}

// Resetting to kNoHandle makes a second call on the same handle do nothing.
void closeHandle(NativeHandle& handle) {
  if (handle != kNoHandle) ::close(handle);
  handle = kNoHandle;
}

// Bounds the moves from a replaced file to its replacement, should other processes keep saving.
constexpr int kMaxLockMoves = 1000;

}  // namespace

std::optional<std::string> currentDirectory() {
  char cwd[PATH_MAX];
  // getcwd fails, giving nothing here, when the path does not fit in PATH_MAX bytes.
  if (::getcwd(cwd, sizeof cwd) == nullptr) return std::nullopt;
  return std::string(cwd);
}

std::string longPathName(const std::string& path) { return path; }

std::optional<std::string> resolvedPath(const std::string& path) {
  // realpath with a null buffer allocates the result with malloc, so it is handed to free.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

bool nameExists(const std::string& path) {
  struct stat info {};
  // lstat rather than stat, so that a symbolic link whose target is gone still counts.
  return ::lstat(path.c_str(), &info) == 0;
}

Result<EntryStatus> pathStatus(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return systemError("stat", path, errno);
  return entryStatusOf(info);
}

Result<EntryStatus> linkStatus(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return systemError("lstat", path, errno);
  return entryStatusOf(info);
}

Result<std::vector<std::string>> listDirectory(const std::string& path) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), &::closedir);
  if (!dir) return systemError("open", path, errno);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on error; only errno, cleared before each call,
    // tells them apart.
    errno = 0;
    const dirent* item = ::readdir(dir.get());
    if (item == nullptr) {
      if (errno != 0) return systemError("readdir", path, errno);
      break;
    }
    std::string_view name = item->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  // std::string compares characters as unsigned bytes, which gives the byte order the header
  // promises.
  std::sort(names.begin(), names.end());
  return names;
}

Result<FileReader> FileReader::open(const std::string& path) {
  // O_NONBLOCK: a named pipe put in place of the file since it was examined must not hang us.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return systemError("open", path, errno);
  struct stat info {};
  // fstat on the open descriptor examines the file actually opened, even if the path names another
  // one by now.
  if (::fstat(fd.get(), &info) != 0) return systemError("stat", path, errno);
  return FileReader(fd.release(), path, S_ISREG(info.st_mode));
}

FileReader::FileReader(FileReader&& other) noexcept
    : handle_(std::exchange(other.handle_, kNoHandle)),
      path_(std::move(other.path_)),
      regular_(other.regular_) {}

FileReader& FileReader::operator=(FileReader&& other) noexcept {
  // Without the check, self-assignment would close the handle it then keeps.
  if (this != &other) {
    closeHandle(handle_);
    handle_ = std::exchange(other.handle_, kNoHandle);
    path_ = std::move(other.path_);
    regular_ = other.regular_;
  }
  return *this;
}

FileReader::~FileReader() { closeHandle(handle_); }

Result<size_t> FileReader::read(char* buffer, size_t size) {
  for (;;) {
    const ssize_t n = ::read(handle_, buffer, size);
    // A short count is returned as it is; only a read interrupted by a signal is retried.
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return systemError("read", path_, errno);
  }
}

std::optional<FileLockHold> FileLockHold::tryAcquire(const std::string& path) {
  // Each pass opens the path afresh, locks that file and then stats the path to see whether it
  // still names the same device and inode. If a save renamed another file over it, the descriptor
  // closes at the end of the pass, dropping its lock, and the next pass tries the replacement. On
  // the pass where move reaches kMaxLockMoves, the lock is kept whatever the path names.
  for (int move = 0;; ++move) {
    // O_NONBLOCK: a named pipe must not hang the lock; it is no file to lock anyway.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat info {};
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
      return FileLockHold();
    }
    int result;
    while ((result = ::flock(fd.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    // Only EWOULDBLOCK, another holder, refuses the lock.
    if (result != 0) {
      if (errno == EWOULDBLOCK) return std::nullopt;
      return FileLockHold();  // a file system without locks: nothing to wait for
    }
    struct stat named {};
    const bool same = ::stat(path.c_str(), &named) == 0 && named.st_dev == info.st_dev &&
                      named.st_ino == info.st_ino;
    if (same || move == kMaxLockMoves) return FileLockHold(fd.release());
  }
}

FileLockHold::FileLockHold(FileLockHold&& other) noexcept
    : handle_(std::exchange(other.handle_, kNoHandle)) {}

FileLockHold& FileLockHold::operator=(FileLockHold&& other) noexcept {
  if (this != &other) {
    closeHandle(handle_);
    handle_ = std::exchange(other.handle_, kNoHandle);
  }
  return *this;
}

FileLockHold::~FileLockHold() { closeHandle(handle_); }

}  // namespace tabulon::platform
