// Holds a file open the way Excel holds an open workbook: others may read it, but not write,
// replace or delete it. Prints "held" once the file is open, and keeps it until its standard
// input ends. Usage: hold_open.exe <path>
// With --short-name it prints the path's short (8.3) form instead, as GetShortPathNameW gives it:
// hold_open.exe --short-name <path>
#include <windows.h>

// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdio>
#include <cwchar>

int main() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argv != nullptr && argc == 3 && std::wcscmp(argv[1], L"--short-name") == 0) {
    wchar_t shortName[32768];
    const DWORD n = ::GetShortPathNameW(argv[2], shortName, 32768);
    if (n == 0 || n >= 32768) {
      std::fprintf(stderr, "no short name: error %lu\n", ::GetLastError());
      return 1;
    }
    char utf8[4 * 32768];
    const int bytes =
        ::WideCharToMultiByte(CP_UTF8, 0, shortName, -1, utf8, sizeof utf8, nullptr, nullptr);
    if (bytes <= 0) return 1;
    std::fputs(utf8, stdout);
    return 0;
  }
  if (argv == nullptr || argc != 2) {
    std::fputs("usage: hold_open <path>\n", stderr);
    return 2;
  }
  HANDLE file = ::CreateFileW(argv[1], GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "cannot open the file: error %lu\n", ::GetLastError());
    return 1;
  }
  std::fputs("held\n", stdout);
  std::fflush(stdout);
  char buffer[256];
  while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
  }
  ::CloseHandle(file);
  return 0;
}
