#include <algorithm>
#include <cerrno>
#include <random>
#include <string>

#include "base/path.h"
#include "platform/confined_path.h"
#include "platform/file_replace.h"
#include "platform/system_error.h"
#include "platform/windows_support.h"

namespace tabulon::platform {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

int runHook(const SaveStepHook& beforeStep, SaveStep step) {
  return beforeStep ? beforeStep(step) : 0;
}

// True when another program has the file open without letting others delete or replace it, as
// Excel holds an open workbook.
bool heldByAnotherProgram(const std::wstring& file) {
  WindowsHandle probe(
      ::CreateFileW(file.c_str(), DELETE, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr));
  return !probe.valid() &&
         (::GetLastError() == ERROR_SHARING_VIOLATION || ::GetLastError() == ERROR_LOCK_VIOLATION);
}

Error heldError(const std::string& shown) { return Error(shown + " is open in another program"); }

Status writeAll(HANDLE file, std::string_view bytes, DWORD& error) {
  size_t done = 0;
  while (done < bytes.size()) {
    const size_t left = bytes.size() - done;
    const DWORD want = left > (DWORD{1} << 30) ? (DWORD{1} << 30) : static_cast<DWORD>(left);
    DWORD n = 0;
    if (!::WriteFile(file, bytes.data() + done, want, &n, nullptr)) {
      error = ::GetLastError();
      return Error("write");
    }
    done += n;
  }
  return Status::success();
}

// Removes the temporary files of earlier saves of this file that were killed before they were
// done. A running save holds its own open without sharing, so the removal skips it.
void removeLeftTemporaries(const std::wstring& directory, const std::wstring& name) {
  const std::wstring prefix = saveTemporaryPrefix(name);
  const std::wstring pattern = directory + L"\\" + prefix + L"*.tmp";
  WIN32_FIND_DATAW found{};
  HANDLE search = ::FindFirstFileW(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    ::DeleteFileW((directory + L"\\" + found.cFileName).c_str());
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
}

std::wstring temporaryName(const std::wstring& directory, const std::wstring& name) {
  static thread_local std::mt19937_64 random(std::random_device{}() ^ ::GetCurrentProcessId());
  const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::wstring suffix;
  uint64_t value = random();
  for (int i = 0; i < 6; ++i) {
    suffix.push_back(static_cast<wchar_t>(digits[value % 36]));
    value /= 36;
  }
  return directory + L"\\" + saveTemporaryPrefix(name) + suffix + L".tmp";
}

// The file written where it is, its identity kept: room for the new content is taken first, so
// that a full disk fails before the old content is touched. For a folder that lets no file be
// created beside the workbook.
Status writeInPlace(const std::wstring& target, const std::string& shown, std::string_view bytes,
                    const SaveStepHook& beforeStep) {
  // Read sharing only: no other program writes the file meanwhile.
  WindowsHandle file(::CreateFileW(target.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) return heldError(shown);
    return windowsError("open", shown, error);
  }
  LARGE_INTEGER oldSize{};
  if (!::GetFileSizeEx(file.get(), &oldSize)) return windowsError("open", shown, ::GetLastError());
  const auto fail = [&](int e) { return systemError("write", shown, e); };
  const auto failed = [&] { return windowsError("write", shown, ::GetLastError()); };
  if (int e = runHook(beforeStep, SaveStep::kReserve)) return fail(e);
  LARGE_INTEGER size{};
  size.QuadPart = static_cast<LONGLONG>(bytes.size());
  if (size.QuadPart > oldSize.QuadPart) {
    if (!::SetFilePointerEx(file.get(), size, nullptr, FILE_BEGIN) || !::SetEndOfFile(file.get())) {
      return failed();
    }
  }
  LARGE_INTEGER zero{};
  if (!::SetFilePointerEx(file.get(), zero, nullptr, FILE_BEGIN)) return failed();
  if (int e = runHook(beforeStep, SaveStep::kOverwrite)) return fail(e);
  DWORD error = ERROR_SUCCESS;
  const size_t half = bytes.size() / 2;
  if (!writeAll(file.get(), bytes.substr(0, half), error).ok()) {
    return windowsError("write", shown, error);
  }
  if (int e = runHook(beforeStep, SaveStep::kOverwriteMiddle)) return fail(e);
  if (!writeAll(file.get(), bytes.substr(half), error).ok()) {
    return windowsError("write", shown, error);
  }
  if (int e = runHook(beforeStep, SaveStep::kCut)) return fail(e);
  if (!::SetEndOfFile(file.get())) return failed();
  if (int e = runHook(beforeStep, SaveStep::kSync)) return fail(e);
  if (!::FlushFileBuffers(file.get())) return failed();
  return Status::success();
}

// The path of the existing file at `path` as the file system has it: links followed, short names
// long, each name in the case it has on disk. The save replaces that file under that name, so
// that a path spelt in other letter case does not rename the workbook. `path` itself when the
// system cannot say.
// The path of the file or folder open as `handle`, as the file system has it now; empty when the
// system cannot say.
std::wstring pathOfHandle(HANDLE handle) {
  DWORD n = ::GetFinalPathNameByHandleW(handle, nullptr, 0, FILE_NAME_NORMALIZED);
  if (n == 0) return {};
  std::wstring final(n, L'\0');
  n = ::GetFinalPathNameByHandleW(handle, final.data(), n, FILE_NAME_NORMALIZED);
  if (n == 0 || n >= final.size()) return {};
  final.resize(n);
  return final;
}

std::wstring finalPath(const std::wstring& path) {
  WindowsHandle file(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return path;
  std::wstring final = pathOfHandle(file.get());
  return final.empty() ? path : final;
}

}  // namespace

// The new content goes to a temporary file beside the workbook, is flushed to the disk, and then
// takes the workbook's place: ReplaceFileW where there is a workbook (it keeps the workbook's
// attributes, security and creation time), MoveFileExW with write-through where there is none.
// A workbook another program holds open without letting it be replaced (Excel does so) stays as
// it was, and the temporary file goes.
Status replaceFileContent(const std::string& path, std::string_view bytes,
                          const SaveStepHook& beforeStep) {
  const std::string shown = normalizeWindowsPath(path);
  if (path.find('\0') != std::string::npos) return systemError("open", shown, EINVAL);
  if (Status allowed = checkPathAllowed(shown); !allowed.ok()) return allowed;
  std::wstring target = systemPath(shown);
  WIN32_FILE_ATTRIBUTE_DATA existing{};
  const bool exists = ::GetFileAttributesExW(target.c_str(), GetFileExInfoStandard, &existing);
  if (!exists) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_FILE_NOT_FOUND) return windowsError("open", shown, error);
  } else {
    if ((existing.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return systemError("open", shown, EISDIR);
    }
    if ((existing.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
      return systemError("open", shown, EACCES);
    }
    if (heldByAnotherProgram(target)) return heldError(shown);
    target = finalPath(target);
  }

  std::wstring directory, name;
  splitPath(fullPath(target), directory, name);
  removeLeftTemporaries(directory, name);
  if (int e = runHook(beforeStep, SaveStep::kCreateTemp)) return systemError("open", shown, e);
  const std::wstring temporary = temporaryName(directory, name);
  WindowsHandle file(::CreateFileW(temporary.c_str(), GENERIC_WRITE | DELETE, 0, nullptr,
                                   CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    const DWORD error = ::GetLastError();
    if (exists && (error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT)) {
      return writeInPlace(target, shown, bytes, beforeStep);
    }
    return windowsError("open", shown, error);
  }
  // The folder, held open with every sharing (it can still be moved or removed), so that a
  // temporary file left by a failed save is found after the folder has moved.
  WindowsHandle folder(::CreateFileW(directory.c_str(), FILE_LIST_DIRECTORY, kShareAll, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  bool placed = false;
  struct RemoveUnlessPlaced {
    const std::wstring& temporary;
    const std::wstring& directory;
    WindowsHandle& file;
    WindowsHandle& folder;
    bool& placed;
    ~RemoveUnlessPlaced() {
      file.reset();
      if (placed || ::DeleteFileW(temporary.c_str()) || !folder.valid()) return;
      const std::wstring now = pathOfHandle(folder.get());
      if (!now.empty()) ::DeleteFileW((now + temporary.substr(directory.size())).c_str());
    }
  } cleanup{temporary, directory, file, folder, placed};

  if (int e = runHook(beforeStep, SaveStep::kKeepOwner)) return systemError("write", shown, e);
  if (int e = runHook(beforeStep, SaveStep::kWriteTemp)) return systemError("write", shown, e);
  DWORD error = ERROR_SUCCESS;
  if (!writeAll(file.get(), bytes, error).ok()) return windowsError("write", shown, error);
  if (!::FlushFileBuffers(file.get())) return windowsError("write", shown, ::GetLastError());
  if (int e = runHook(beforeStep, SaveStep::kNameTemp)) return systemError("write", shown, e);
  file.reset();
  if (int e = runHook(beforeStep, SaveStep::kRename)) return systemError("rename", shown, e);
  // Where the folder and the file lead now, just before the rename (which takes names: a link
  // changed between this check and the rename is not caught here).
  if (folder.valid()) {
    if (Status allowed = checkHandleAllowed(folder.get(), shown); !allowed.ok()) return allowed;
  }
  if (Status allowed = checkPathAllowed(toUtf8(target)); !allowed.ok()) {
    return outsideAllowedFolders(shown);
  }

  if (exists && ::ReplaceFileW(target.c_str(), temporary.c_str(), nullptr,
                               REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS,
                               nullptr, nullptr)) {
    placed = true;
    return Status::success();
  }
  // No workbook yet, or ReplaceFileW could not (a file system without its support): the
  // temporary file is moved over the name.
  if (::MoveFileExW(temporary.c_str(), target.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    placed = true;
    return Status::success();
  }
  error = ::GetLastError();
  if (exists && heldByAnotherProgram(target)) return heldError(shown);
  return windowsError("rename", shown, error);
}

namespace {

// The copy an in-place save of `target` would leave beside it, as a system path.
std::wstring copyBeside(const std::wstring& target) {
  std::wstring directory, name;
  splitPath(fullPath(target), directory, name);
  return directory + L"\\." + name + L".tabulon-backup";
}

}  // namespace

// The Windows save never writes a workbook in place with a copy beside it (a folder that lets no
// file be created gets the in-place write without one), so no copy found here can carry the
// proof that it belongs to a save of this file: it is named, and both files are left alone.
Status recoverInterruptedSave(const std::string& path) {
  const std::string shown = normalizeWindowsPath(path);
  if (path.find('\0') != std::string::npos) return Status::success();
  const std::wstring target = systemPath(shown);
  if (target.empty()) return Status::success();
  const std::wstring copy = copyBeside(target);
  if (::GetFileAttributesW(copy.c_str()) == INVALID_FILE_ATTRIBUTES ||
      ::GetFileAttributesW(target.c_str()) == INVALID_FILE_ATTRIBUTES) {
    return Status::success();
  }
  return Error("an interrupted save left the copy " + quote(interruptedSaveCopy(path)) + " of " +
               shown +
               ", but it carries no record of the save; both files are left as they are: put "
               "the copy back or remove it by hand");
}

std::string interruptedSaveCopy(const std::string& path) {
  const std::string shown = normalizeWindowsPath(path);
  if (path.find('\0') != std::string::npos) return "";
  const std::wstring target = systemPath(shown);
  if (target.empty()) return "";
  const std::wstring copy = copyBeside(target);
  if (::GetFileAttributesW(copy.c_str()) == INVALID_FILE_ATTRIBUTES) return "";
  const size_t slash = shown.find_last_of("\\/");
  const std::string folder = slash == std::string::npos ? "" : shown.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? shown : shown.substr(slash + 1);
  return folder + "." + base + ".tabulon-backup";
}

Result<bool> fileHoldsContent(const std::string& path, std::string_view expected) {
  const std::string shown = normalizeWindowsPath(path);
  if (path.find('\0') != std::string::npos) return systemError("open", shown, EINVAL);
  WindowsHandle file(::CreateFileW(systemPath(shown).c_str(), GENERIC_READ, kShareAll, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return windowsError("open", shown, ::GetLastError());
  if (Status allowed = checkHandleAllowed(file.get(), shown); !allowed.ok()) return allowed.error();
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file.get(), &size)) return windowsError("open", shown, ::GetLastError());
  if (static_cast<uint64_t>(size.QuadPart) != expected.size()) return false;
  std::string chunk(size_t{1} << 20, '\0');
  size_t done = 0;
  while (done < expected.size()) {
    const DWORD want = static_cast<DWORD>(std::min(chunk.size(), expected.size() - done));
    DWORD n = 0;
    if (!::ReadFile(file.get(), chunk.data(), want, &n, nullptr)) {
      return windowsError("read", shown, ::GetLastError());
    }
    if (n == 0) return false;
    if (std::string_view(chunk.data(), n) != expected.substr(done, n)) return false;
    done += n;
  }
  DWORD n = 0;
  char extra = 0;
  return ::ReadFile(file.get(), &extra, 1, &n, nullptr) && n == 0;
}

}  // namespace tabulon::platform
