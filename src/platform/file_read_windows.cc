#include <cerrno>

#include "base/windows_path_rules.h"
#include "platform/confined_path.h"
#include "platform/file_read.h"
#include "platform/system_error.h"
#include "platform/windows_status.h"
#include "platform/windows_support.h"

namespace tabulon::platform {

Result<FileStatus> readWholeFile(const std::string& path, HugeBuffer& content, size_t& size) {
  size = 0;
  const std::wstring wide = systemPath(path);
  if (wide.empty()) return systemError("open", path, EINVAL);
  if (Status text = checkWindowsPathText(path); !text.ok()) return text.error();
  // Read, write and delete sharing: a workbook that another program holds open (Excel does)
  // reads whenever that program lets others read it. The backup flag opens a directory, so that
  // it is reported as one.
  WindowsHandle file =
      openExisting(wide, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                   FILE_FLAG_BACKUP_SEMANTICS);
  if (!file.valid()) return windowsError("open", path, ::GetLastError());
  // What is read is the file this handle reached, whatever the path names by now.
  if (Status allowed = checkHandleAllowed(file.get(), path); !allowed.ok()) return allowed.error();
  FileStatus status;
  bool directory = false;
  if (::GetFileType(file.get()) != FILE_TYPE_DISK) {
    return Error("open " + path + ": not a regular file");
  }
  if (!statusOfHandle(file.get(), status, &directory)) {
    return windowsError("open", path, ::GetLastError());
  }
  if (directory) return systemError("read", path, EISDIR);
  const size_t expected = static_cast<size_t>(status.size);
  // One byte more than the size the file claims, so that its end shows as a short read.
  if (expected == SIZE_MAX || !content.reserve(expected + 1)) {
    return systemError("read", path, ENOMEM);
  }
  size_t filled = 0;
  for (;;) {
    if (filled == content.capacity() && !content.reserve(content.capacity() * 2)) {
      return systemError("read", path, ENOMEM);
    }
    const size_t room = content.capacity() - filled;
    const DWORD want = room > (DWORD{1} << 30) ? (DWORD{1} << 30) : static_cast<DWORD>(room);
    DWORD n = 0;
    if (!::ReadFile(file.get(), content.data() + filled, want, &n, nullptr)) {
      return windowsError("read", path, ::GetLastError());
    }
    if (n == 0) break;
    filled += n;
    size = filled;
  }
  return status;
}

}  // namespace tabulon::platform
