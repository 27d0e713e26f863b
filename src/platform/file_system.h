#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/native_handle.h"

namespace tabulon::platform {

// The current working directory, or nothing when it cannot be had.
std::optional<std::string> currentDirectory();

// The absolute path of the file `path` names, every symbolic link, "." and ".." resolved; nothing
// when no file is there or it cannot be reached.
std::optional<std::string> resolvedPath(const std::string& path);

// `path` with each short (8.3) name in it in its long form, as Windows keeps both for a file
// ("QUARTE~1.XLS" for "quarterly figures.xlsx"); `path` itself on systems without short names or
// when the system cannot say.
std::string longPathName(const std::string& path);

// True when something has the name `path`: a file, a directory, a symbolic link (even one that
// leads nowhere).
bool nameExists(const std::string& path);

enum class FileKind { kRegular, kDirectory, kSymbolicLink, kOther };

struct EntryStatus {
  FileKind kind = FileKind::kOther;
  // The file's type and permission bits as Unix writes them in a ZIP entry (0100644 for a
  // regular file anyone may read); a Windows implementation makes them up from the attributes.
  uint32_t unixMode = 0;
  int64_t modifiedSeconds = 0;  // since the Unix epoch
};

// The status of `path` with symbolic links followed. Fails with "stat <path>: <system text>".
Result<EntryStatus> pathStatus(const std::string& path);

// The status of `path` itself, a symbolic link not followed. Fails with "lstat <path>: <system
// text>".
Result<EntryStatus> linkStatus(const std::string& path);

// The names in the directory `path`, "." and ".." left out, in ascending byte order. Fails with
// "open <path>: <system text>" or "readdir <path>: <system text>".
Result<std::vector<std::string>> listDirectory(const std::string& path);

// A file open for reading from its start, in pieces. Move-only; closed on destruction.
class FileReader {
 public:
  // Opens the file at `path` without following a final symbolic link and without waiting for a
  // writer of a named pipe. Fails with "open <path>: <system text>" (a link gives "too many
  // levels of symbolic links"), or "stat <path>: <system text>" when it cannot be examined.
  static Result<FileReader> open(const std::string& path);

  FileReader(FileReader&& other) noexcept;
  FileReader& operator=(FileReader&& other) noexcept;
  ~FileReader();

  // False for a directory, device, named pipe or socket.
  bool isRegular() const { return regular_; }
  // Up to `size` bytes into `buffer`; 0 at the end. Fails with "read <path>: <system text>".
  Result<size_t> read(char* buffer, size_t size);

 private:
  FileReader(NativeHandle handle, std::string path, bool regular)
      : handle_(handle), path_(std::move(path)), regular_(regular) {}

  NativeHandle handle_ = kNoHandle;
  std::string path_;
  bool regular_ = false;
};

// An exclusive advisory lock on a file (flock on Unix, LockFileEx on Windows), held until
// destruction. Move-only.
class FileLockHold {
 public:
  FileLockHold() = default;
  // Takes the lock on the regular file at `path` without waiting: nothing when another holder
  // (another process, or another handle in this one) has it. When another process replaces the
  // file meanwhile (its save renames a new file over it), the lock moves on to the new file, so
  // that it ends on the file the path names. The hold holds nothing when no regular file is there
  // to lock.
  static std::optional<FileLockHold> tryAcquire(const std::string& path);

  FileLockHold(FileLockHold&& other) noexcept;
  FileLockHold& operator=(FileLockHold&& other) noexcept;
  ~FileLockHold();

  bool held() const { return handle_ != kNoHandle; }

 private:
  explicit FileLockHold(NativeHandle handle) : handle_(handle) {}

  NativeHandle handle_ = kNoHandle;
};

}  // namespace tabulon::platform
