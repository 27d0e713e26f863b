#pragma once

// Windows only: what the Windows implementations share. Text crosses into the system as UTF-16
// (the wide API everywhere) and comes back as UTF-8.

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tabulon::platform {

// UTF-8 to UTF-16 and back. Bytes that are no UTF-8 (and lone surrogates the other way) become
// U+FFFD; JSON text, where paths come from, is valid UTF-8 already.
std::wstring toWide(std::string_view utf8);
std::string toUtf8(std::wstring_view wide);

// `path` as the wide API takes it: UTF-16, slashes turned into backslashes, and, when it is
// longer than the classic 260-character limit allows, made absolute and given the "\\?\" prefix
// ("\\?\UNC\server\share\..." for a share), under which the system takes paths up to 32767
// characters as they are. Empty when the path holds a NUL, which no file name has.
std::wstring systemPath(std::string_view path);

// The system's text for a Windows error code (FormatMessageW), in the form of the other messages:
// its first letter in lower case, without the final period and line end.
std::string windowsErrorText(DWORD code);

// "<op> <path>: <text>" for a Windows error code.
Error windowsError(std::string_view op, std::string_view path, DWORD code);

// 100-ns intervals since 1601 (FILETIME, LARGE_INTEGER times) as ns since the Unix epoch.
int64_t unixNsFromFileTime(uint64_t ticks);

// The full form of a path (GetFullPathNameW); the path itself when the system cannot say.
std::wstring fullPath(const std::wstring& path);

// The folder and name of a full path.
void splitPath(const std::wstring& full, std::wstring& directory, std::wstring& name);

// The name our save of the file `name` in `directory` gives its new content until that takes the
// file's place starts with this: ".NAME.tabulon-" (then six letters or digits and ".tmp").
std::wstring saveTemporaryPrefix(const std::wstring& name);

// Owns a HANDLE and closes it on destruction; INVALID_HANDLE_VALUE and null hold nothing.
class WindowsHandle {
 public:
  explicit WindowsHandle(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
  ~WindowsHandle() { reset(); }
  WindowsHandle(const WindowsHandle&) = delete;
  WindowsHandle& operator=(const WindowsHandle&) = delete;
  WindowsHandle(WindowsHandle&& other) noexcept : handle_(other.release()) {}
  WindowsHandle& operator=(WindowsHandle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = other.release();
    }
    return *this;
  }

  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  HANDLE release() {
    HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    return handle;
  }
  void reset() {
    if (valid()) ::CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE handle_;
};

// CreateFileW for a file that should be there (OPEN_EXISTING); the last error tells why when the
// handle is not valid. A "file not found" is asked again, after short pauses over at most about a
// tenth of a second, while a save of ours is under way beside the file (its temporary file is
// there) or has just put the file back: ReplaceFileW may leave the name empty for a moment
// between moving the old file aside and the new one in (wine's does), and a file that is being
// replaced is not missing. A file that is simply missing is reported at once.
WindowsHandle openExisting(const std::wstring& path, DWORD access, DWORD share, DWORD flags);

}  // namespace tabulon::platform
