#include "platform/file_status.h"
#include "platform/system_error.h"
#include "platform/windows_status.h"
#include "platform/windows_support.h"

namespace tabulon::platform {

Result<FileStatus> fileStatus(const std::string& path) {
  const std::wstring wide = systemPath(path);
  if (wide.empty()) return systemError("open", path, EINVAL);
  // No access asked for but the attributes, every sharing allowed: a program holding the file
  // open, whatever it allows others, does not stop this. Directories open only with the backup
  // flag.
  WindowsHandle file = openExisting(wide, FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    FILE_FLAG_BACKUP_SEMANTICS);
  if (!file.valid()) return windowsError("open", path, ::GetLastError());
  FileStatus status;
  if (!statusOfHandle(file.get(), status)) return windowsError("open", path, ::GetLastError());
  return status;
}

int64_t wallClockNs() {
  FILETIME now{};
  ::GetSystemTimePreciseAsFileTime(&now);
  return unixNsFromFileTime(uint64_t{now.dwHighDateTime} << 32 | now.dwLowDateTime);
}

}  // namespace tabulon::platform
