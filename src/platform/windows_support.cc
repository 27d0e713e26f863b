#include "platform/windows_support.h"

#include <cwctype>

#include "base/system_error.h"

namespace tabulon::platform {

namespace {

// Under this length a path needs no prefix: MAX_PATH less room for a file name the system may
// append (8.3) to a directory.
constexpr size_t kClassicPathLimit = MAX_PATH - 12;

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

}  // namespace

std::wstring toWide(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int size = static_cast<int>(utf8.size());
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  if (n <= 0) return {};
  std::wstring wide(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), n);
  return wide;
}

std::string toUtf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int size = static_cast<int>(wide.size());
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string utf8(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, utf8.data(), n, nullptr, nullptr);
  return utf8;
}

std::wstring systemPath(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return {};
  std::wstring wide = toWide(path);
  for (wchar_t& c : wide) {
    if (c == L'/') c = L'\\';
  }
  if (wide.size() < kClassicPathLimit || wide.starts_with(L"\\\\?\\") ||
      wide.starts_with(L"\\\\.\\")) {
    return wide;
  }
  // The prefix turns off the system's own normalisation, so the path is made absolute and
  // normalised first.
  const std::wstring full = fullPath(wide);
  if (full.size() >= 2 && isSeparator(full[0]) && isSeparator(full[1])) {
    return L"\\\\?\\UNC\\" + full.substr(2);
  }
  return L"\\\\?\\" + full;
}

std::string windowsErrorText(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&buffer),
      0, nullptr);
  std::wstring text;
  if (n > 0 && buffer != nullptr) text.assign(buffer, n);
  if (buffer != nullptr) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' ||
                           text.back() == L'.')) {
    text.pop_back();
  }
  if (text.empty()) return "system error " + std::to_string(code);
  text[0] = static_cast<wchar_t>(std::towlower(text[0]));
  return toUtf8(text);
}

Error windowsError(std::string_view op, std::string_view path, DWORD code) {
  return tabulon::systemError(op, path, windowsErrorText(code));
}

std::wstring fullPath(const std::wstring& path) {
  DWORD n = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (n == 0) return path;
  std::wstring full(n, L'\0');
  n = ::GetFullPathNameW(path.c_str(), n, full.data(), nullptr);
  if (n == 0 || n >= full.size()) return path;
  full.resize(n);
  return full;
}

void splitPath(const std::wstring& full, std::wstring& directory, std::wstring& name) {
  const size_t separator = full.find_last_of(L"\\/");
  directory = separator == std::wstring::npos ? L"." : full.substr(0, separator);
  name = separator == std::wstring::npos ? full : full.substr(separator + 1);
}

std::wstring saveTemporaryPrefix(const std::wstring& name) { return L"." + name + L".tabulon-"; }

namespace {

// Whether openExisting asks again after a try that found no file at `path`, counted in `tries`
// (from 0); the last error is left as it was.
bool nameMayReappear(const std::wstring& path, int& tries) {
  const DWORD error = ::GetLastError();
  // 1 + 2 + 4 + ... + 64 ms: 127 ms in all.
  constexpr int kTries = 7;
  if (error != ERROR_FILE_NOT_FOUND || tries >= kTries) return false;
  std::wstring directory, name;
  splitPath(fullPath(path), directory, name);
  WIN32_FIND_DATAW found{};
  const std::wstring pattern = directory + L"\\" + saveTemporaryPrefix(name) + L"*.tmp";
  HANDLE search = ::FindFirstFileW(pattern.c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    ::FindClose(search);
    ::Sleep(DWORD{1} << tries);
  } else if (::GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
    // No save under way, and still no file: it is missing.
    ::SetLastError(error);
    return false;
  }
  // Else the save ended meanwhile, its new file in place: asked again at once.
  ++tries;
  ::SetLastError(error);
  return true;
}

}  // namespace

WindowsHandle openExisting(const std::wstring& path, DWORD access, DWORD share, DWORD flags) {
  WindowsHandle file;
  int tries = 0;
  do {
    file = WindowsHandle(
        ::CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING, flags, nullptr));
  } while (!file.valid() && nameMayReappear(path, tries));
  return file;
}

int64_t unixNsFromFileTime(uint64_t ticks) {
  constexpr int64_t kTicksFrom1601To1970 = 116444736000000000;
  return (static_cast<int64_t>(ticks) - kTicksFrom1601To1970) * 100;
}

}  // namespace tabulon::platform
