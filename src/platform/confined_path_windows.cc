#include <optional>
#include <string>

#include "base/path.h"
#include "base/utf8.h"
#include "base/windows_path_rules.h"
#include "platform/confined_path.h"
#include "platform/confined_path_system.h"
#include "platform/windows_support.h"

namespace tabulon::platform {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens only to learn where the name leads: no access asked, so nothing is read; the backup flag
// opens a folder too.
HANDLE openToAsk(const std::string& path) {
  const std::wstring wide = systemPath(path);
  if (wide.empty()) return INVALID_HANDLE_VALUE;
  return ::CreateFileW(wide.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

}  // namespace

Result<std::string> finalPathOfHandle(NativeHandle handle) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    const DWORD n =
        ::GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<DWORD>(buffer.size()),
                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return windowsError("getpath", "", ::GetLastError());
    if (n < buffer.size()) {
      buffer.resize(n);
      // Shown as a path is written: "\\?\C:\x" as "C:\x", "\\?\UNC\server\share" as
      // "\\server\share". Both sides of a comparison lose the same prefix.
      std::string path = toUtf8(buffer);
      if (path.starts_with("\\\\?\\UNC\\")) return "\\\\" + path.substr(8);
      if (path.starts_with("\\\\?\\")) return path.substr(4);
      return path;
    }
    buffer.assign(n + 1, L'\0');
  }
  return windowsError("getpath", "", ERROR_INSUFFICIENT_BUFFER);
}

Result<std::string> finalPathOfName(const std::string& path) {
  HANDLE opened = openToAsk(path);
  if (opened != INVALID_HANDLE_VALUE) {
    WindowsHandle handle(opened);
    return finalPathOfHandle(handle.get());
  }
  const DWORD error = ::GetLastError();
  const size_t slash = path.find_last_of("\\/");
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || name.find(':') != std::string::npos) {
    return windowsError("open", path, error);
  }
  // A drive's relative form ("C:book.xlsx") keeps its drive.
  std::string folder;
  if (slash == std::string::npos) {
    folder = path.size() > 2 && path[1] == ':' ? path.substr(0, 2) : ".";
  } else {
    folder = path.substr(0, slash + 1);  // keeps "C:\" and "\" whole
    if (folder.size() > 1 && folder.back() != ':' && !(folder.size() == 3 && folder[1] == ':')) {
      folder.pop_back();
    }
  }
  if (folder == path) return windowsError("open", path, error);
  Result<std::string> final = finalPathOfName(folder);
  if (!final.ok()) return final;
  std::string joined = std::move(final).value();
  if (joined.back() != '\\') joined.push_back('\\');
  return joined + name;
}

Result<std::string> finalFolderPath(const std::string& folder) {
  const std::string shown = normalizeWindowsPath(folder);
  Status text = checkWindowsPathText(shown);
  if (!text.ok()) return wrap("folder " + quote(folder), text.error());
  HANDLE opened = openToAsk(shown);
  if (opened == INVALID_HANDLE_VALUE) {
    return wrap("folder " + quote(folder), windowsError("open", shown, ::GetLastError()));
  }
  WindowsHandle handle(opened);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle.get(), &info)) {
    return wrap("folder " + quote(folder), windowsError("open", shown, ::GetLastError()));
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return Error("folder " + quote(folder) + " is not a folder");
  }
  return finalPathOfHandle(handle.get());
}

Status checkPathText(const std::string& path, bool confined,
                     const std::vector<std::string>& givenFolders) {
  Status text = checkWindowsPathText(path);
  if (!text.ok()) return text;
  if (!confined) return Status::success();
  // Opening anything on a share sends the user's credentials to its server: refused before any
  // open unless a folder names that share.
  std::optional<std::string> share = uncShareOf(path);
  if (!share) return Status::success();
  for (const std::string& folder : givenFolders) {
    std::optional<std::string> named = uncShareOf(folder);
    if (named && utf8::equalFold(*named, *share)) return Status::success();
  }
  return outsideAllowedFolders(path);
}

}  // namespace tabulon::platform
