#pragma once

// Windows only: a FileStatus from an open handle.

#include <windows.h>

#include "platform/file_status.h"
#include "platform/windows_support.h"

namespace tabulon::platform {

// The status of the file `file` has open: identity from the volume serial number and the file
// index (the same for every spelling of one file: case, separators, short names, links), size,
// last-write time, and the change time where the file system keeps one. False, with the cause in
// GetLastError, when the system cannot say.
inline bool statusOfHandle(HANDLE file, FileStatus& status, bool* directory = nullptr) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file, &info)) return false;
  status.device = info.dwVolumeSerialNumber;
  status.inode = uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow;
  status.size = uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow;
  status.modifiedNs = unixNsFromFileTime(uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32 |
                                         info.ftLastWriteTime.dwLowDateTime);
  status.changedNs = status.modifiedNs;
  FILE_BASIC_INFO basic{};
  if (::GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic) &&
      basic.ChangeTime.QuadPart != 0) {
    status.changedNs = unixNsFromFileTime(static_cast<uint64_t>(basic.ChangeTime.QuadPart));
  }
  if (directory != nullptr) *directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  return true;
}

}  // namespace tabulon::platform
