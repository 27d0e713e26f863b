/*
 * Implements the same path queries and the FileReader and FileLockHold classes on Windows, on wide
 * paths from systemPath; an empty conversion is reported as EINVAL. Attributes from
 * GetFileAttributesExW are mapped to Unix-style kinds and mode bits, with a handle opened when a
 * reparse point must be followed. Paths the system returns are converted to UTF-8 without their
 * long-path prefix where they can do without it. The lock is one byte locked with LockFileEx far
 * past any content, and unlock releases it before the handle is closed.
 */
#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/file_status.h"
#include "platform/file_system.h"
#include "platform/system_error.h"
#include "platform/windows_status.h"
#include "platform/windows_support.h"

namespace tabulon::platform {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A final path as GetFinalPathNameByHandleW gives it, without the long-path prefix when the
// path reads the same without it.
std::string withoutLongPrefix(std::wstring path) {
  // "\\?\UNC\srv\share\a.xlsx" loses its 8 prefix characters and gets two backslashes back:
  // "\\srv\share\a.xlsx". A local "\\?\C:\a.xlsx" is stripped only when what remains is shorter
  // than MAX_PATH, since longer paths need the prefix.
  if (path.starts_with(L"\\\\?\\UNC\\")) {
    path = L"\\\\" + path.substr(8);
  } else if (path.starts_with(L"\\\\?\\") && path.size() < MAX_PATH + 4) {
    path = path.substr(4);
  }
  return toUtf8(path);
}

EntryStatus entryStatusOf(const WIN32_FILE_ATTRIBUTE_DATA& data, bool followLinks) {
  EntryStatus status;
  const DWORD attributes = data.dwFileAttributes;
  const bool readOnly = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  // The order of the tests matters: when links are not followed, a reparse point is reported as a
  // link even if it is also a directory.
  if (!followLinks && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    status.kind = FileKind::kSymbolicLink;
    status.unixMode = 0120777;
  } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    status.kind = FileKind::kDirectory;
    status.unixMode = readOnly ? 040555 : 040755;
  } else if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) {
    status.kind = FileKind::kOther;
    status.unixMode = 0020666;
  } else {
    status.kind = FileKind::kRegular;
    status.unixMode = readOnly ? 0100444 : 0100644;
  }
  const uint64_t ticks =
      uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32 | data.ftLastWriteTime.dwLowDateTime;
  // Division truncates toward zero, so a write time 1.5 s before the epoch gives -1, not -2.
  status.modifiedSeconds = unixNsFromFileTime(ticks) / 1000000000;
  return status;
}

// op is the call named in the error text, "stat" or "lstat", as in the Unix messages.
Result<EntryStatus> attributeStatus(const std::string& path, const char* op, bool followLinks) {
  const std::wstring wide = systemPath(path);
  if (wide.empty()) return systemError(op, path, EINVAL);
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) {
    return windowsError(op, path, ::GetLastError());
  }
  if (followLinks && (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    // The attributes above are the link's; those of the file at its end come through a handle.
    WindowsHandle file(::CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!file.valid() || !::GetFileInformationByHandle(file.get(), &info)) {
      return windowsError(op, path, ::GetLastError());
    }
    // Only the attributes and write time are taken from the target, the two fields entryStatusOf
    // reads.
    data.dwFileAttributes = info.dwFileAttributes;
    data.ftLastWriteTime = info.ftLastWriteTime;
  }
  return entryStatusOf(data, followLinks);
}

// The lock's byte: far past the end of any file, so that it never stops a read or write of the
// content (a Windows lock is mandatory for the bytes it covers).
constexpr DWORD kLockOffsetLow = 0xFFFFFFFE;
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFF;

// Bounds the moves from a replaced file to its replacement, should other processes keep saving.
constexpr int kMaxLockMoves = 1000;

// Releases the one byte at the offset tryAcquire locks; the result is not checked.
void unlock(HANDLE file) {
  OVERLAPPED at{};
  at.Offset = kLockOffsetLow;
  at.OffsetHigh = kLockOffsetHigh;
  ::UnlockFileEx(file, 0, 1, 0, &at);
}

}  // namespace

std::optional<std::string> currentDirectory() {
  // Without a buffer the call returns the length needed including the NUL; with one it returns the
  // length written without it. A result not below the buffer size means the directory changed and
  // grew between the calls, and then nothing is returned.
  DWORD n = ::GetCurrentDirectoryW(0, nullptr);
  if (n == 0) return std::nullopt;
  std::wstring directory(n, L'\0');
  n = ::GetCurrentDirectoryW(n, directory.data());
  if (n == 0 || n >= directory.size()) return std::nullopt;
  directory.resize(n);
  return withoutLongPrefix(directory);
}

// The final path of the file: links followed, short (8.3) names long, and each name in the case
// it has on disk, so that every spelling of one file gives the same path.
std::string longPathName(const std::string& path) {
  const std::wstring wide = systemPath(path);
  if (wide.empty()) return path;
  // GetLongPathNameW expands the short names, and any failure, such as a path that does not exist,
  // gives `path` back unchanged. The sizes are read as in currentDirectory.
  DWORD n = ::GetLongPathNameW(wide.c_str(), nullptr, 0);
  if (n == 0) return path;
  std::wstring longName(n, L'\0');
  n = ::GetLongPathNameW(wide.c_str(), longName.data(), n);
  if (n == 0 || n >= longName.size()) return path;
  longName.resize(n);
  return toUtf8(longName);
}

std::optional<std::string> resolvedPath(const std::string& path) {
  const std::wstring wide = systemPath(path);
  if (wide.empty()) return std::nullopt;
  // Opening a handle follows links, so FILE_NAME_NORMALIZED gives the path of the file actually
  // reached.
  WindowsHandle file =
      openExisting(wide, FILE_READ_ATTRIBUTES, kShareAll, FILE_FLAG_BACKUP_SEMANTICS);
  if (!file.valid()) return std::nullopt;
  DWORD n = ::GetFinalPathNameByHandleW(file.get(), nullptr, 0, FILE_NAME_NORMALIZED);
  if (n == 0) return std::nullopt;
  std::wstring final(n, L'\0');
  n = ::GetFinalPathNameByHandleW(file.get(), final.data(), n, FILE_NAME_NORMALIZED);
  if (n == 0 || n >= final.size()) return std::nullopt;
  final.resize(n);
  return withoutLongPrefix(final);
}

bool nameExists(const std::string& path) {
  const std::wstring wide = systemPath(path);
  return !wide.empty() && ::GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES;
}

Result<EntryStatus> pathStatus(const std::string& path) {
  return attributeStatus(path, "stat", true);
}

Result<EntryStatus> linkStatus(const std::string& path) {
  return attributeStatus(path, "lstat", false);
}

Result<std::vector<std::string>> listDirectory(const std::string& path) {
  std::wstring pattern = systemPath(path);
  if (pattern.empty()) return systemError("open", path, EINVAL);
  // The pattern is the directory plus "\*", with the backslash added only when missing: "C:\data"
  // becomes "C:\data\*".
  if (!pattern.empty() && pattern.back() != L'\\') pattern.push_back(L'\\');
  pattern.push_back(L'*');
  WIN32_FIND_DATAW found{};
  HANDLE search = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found,
                                     FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (search == INVALID_HANDLE_VALUE) return windowsError("open", path, ::GetLastError());
  std::vector<std::string> names;
  DWORD error = ERROR_SUCCESS;
  do {
    const std::wstring_view name = found.cFileName;
    // FindFirstFileExW has already filled `found` with the first entry, so the do-while handles it
    // before asking for the next. Reading goes on until FindNextFileW fails with
    // ERROR_NO_MORE_FILES.
    if (name != L"." && name != L"..") names.push_back(toUtf8(name));
  } while (::FindNextFileW(search, &found) || (error = ::GetLastError()) != ERROR_NO_MORE_FILES);
  ::FindClose(search);
  (void)error;
  std::sort(names.begin(), names.end());
  return names;
}

Result<FileReader> FileReader::open(const std::string& path) {
  const std::wstring wide = systemPath(path);
  if (wide.empty()) return systemError("open", path, EINVAL);
  // The reparse-point flag opens a link itself, which is then refused as the Unix open refuses
  // to follow a final link.
  HANDLE handle = ::CreateFileW(wide.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return windowsError("open", path, ::GetLastError());
  WindowsHandle file(handle);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle, &info)) {
    return windowsError("stat", path, ::GetLastError());
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return systemError("open", path, ELOOP);
  }
  // Only a disk file that is not a directory counts as regular; pipes and character devices report
  // other file types.
  const bool regular = ::GetFileType(handle) == FILE_TYPE_DISK &&
                       (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  return FileReader(file.release(), path, regular);
}

FileReader::FileReader(FileReader&& other) noexcept
    : handle_(std::exchange(other.handle_, kNoHandle)),
      path_(std::move(other.path_)),
      regular_(other.regular_) {}

FileReader& FileReader::operator=(FileReader&& other) noexcept {
  if (this != &other) {
    if (handle_ != kNoHandle) ::CloseHandle(handle_);
    handle_ = std::exchange(other.handle_, kNoHandle);
    path_ = std::move(other.path_);
    regular_ = other.regular_;
  }
  return *this;
}

FileReader::~FileReader() {
  if (handle_ != kNoHandle) ::CloseHandle(handle_);
}

Result<size_t> FileReader::read(char* buffer, size_t size) {
  // ReadFile takes a DWORD count, so each call asks for at most 1 GiB, and a larger `size` gets a
  // short read.
  const DWORD want = size > (DWORD{1} << 30) ? (DWORD{1} << 30) : static_cast<DWORD>(size);
  DWORD n = 0;
  if (!::ReadFile(handle_, buffer, want, &n, nullptr)) {
    const DWORD error = ::GetLastError();
    // A pipe whose writer has closed reports ERROR_BROKEN_PIPE; it and ERROR_HANDLE_EOF both mean
    // the end of input, returned as 0.
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return size_t{0};
    return windowsError("read", path_, error);
  }
  return size_t{n};
}

// The lock is taken on a handle that shares everything, so that it keeps no other program
// from reading, writing, replacing or deleting the file; only another holder waits.
std::optional<FileLockHold> FileLockHold::tryAcquire(const std::string& path) {
  const std::wstring wide = systemPath(path);
  if (wide.empty()) return FileLockHold();
  for (int move = 0;; ++move) {
    // Each pass opens the path afresh; a handle that is not a disk file, such as a pipe, gives an
    // empty hold.
    WindowsHandle file = openExisting(wide, GENERIC_READ, kShareAll, FILE_ATTRIBUTE_NORMAL);
    if (!file.valid() || ::GetFileType(file.get()) != FILE_TYPE_DISK) return FileLockHold();
    FileStatus held;
    bool directory = false;
    // held records the identity of the opened file (volume serial and file index), which is
    // compared after locking with the file the path names.
    if (!statusOfHandle(file.get(), held, &directory) || directory) return FileLockHold();
    OVERLAPPED at{};
    at.Offset = kLockOffsetLow;
    at.OffsetHigh = kLockOffsetHigh;
    if (!::LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                      &at)) {
      // Only ERROR_LOCK_VIOLATION, another holder, refuses the lock.
      if (::GetLastError() == ERROR_LOCK_VIOLATION) return std::nullopt;
      return FileLockHold();  // a file system without locks: nothing to wait for
    }
    // If the path now names another file, this byte is unlocked and the handle closed at the end
    // of the pass, and the next pass tries the replacement. On the pass where move reaches
    // kMaxLockMoves, the current lock is kept whatever the path names.
    Result<FileStatus> named = fileStatus(path);
    const bool same =
        named.ok() && named.value().device == held.device && named.value().inode == held.inode;
    if (same || move == kMaxLockMoves) return FileLockHold(file.release());
    unlock(file.get());
  }
}

FileLockHold::FileLockHold(FileLockHold&& other) noexcept
    : handle_(std::exchange(other.handle_, kNoHandle)) {}

FileLockHold& FileLockHold::operator=(FileLockHold&& other) noexcept {
  if (this != &other) {
    if (handle_ != kNoHandle) {
      // The byte is unlocked before the handle is closed.
      unlock(handle_);
      ::CloseHandle(handle_);
    }
    handle_ = std::exchange(other.handle_, kNoHandle);
  }
  return *this;
}

FileLockHold::~FileLockHold() {
  if (handle_ != kNoHandle) {
    unlock(handle_);
    ::CloseHandle(handle_);
  }
}

}  // namespace tabulon::platform
