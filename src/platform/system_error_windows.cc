#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/system_error.h"
#include "platform/system_error.h"
#include "platform/windows_support.h"

namespace tabulon::platform {

// The C runtime's errno values, for the failures the code finds itself (a NUL in a path, memory
// that cannot be had) and for the C runtime's own calls. The texts the code relies on are the
// same as on Unix; the rest are the runtime's.
std::string systemErrorText(int e) {
  switch (e) {
    case ENOENT:
      return "no such file or directory";
    case ENOMEM:
      return "cannot allocate memory";
    case EACCES:
      return "permission denied";
    case EISDIR:
      return "is a directory";
    case EINVAL:
      return "invalid argument";
    case ENAMETOOLONG:
      return "file name too long";
    case ELOOP:
      return "too many levels of symbolic links";
    case EPIPE:
      return "broken pipe";
    case ENOSPC:
      return "no space left on device";
    default:
      break;
  }
  std::string text = std::strerror(e);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error systemError(std::string_view op, std::string_view path, int code) {
  return tabulon::systemError(op, path, systemErrorText(code));
}

// The wide API leaves its error in GetLastError; a call that failed in the C runtime alone left
// it in errno.
Error lastSystemError(std::string_view op, std::string_view path) {
  const DWORD code = ::GetLastError();
  if (code != ERROR_SUCCESS) return windowsError(op, path, code);
  return systemError(op, path, errno);
}

}  // namespace tabulon::platform
