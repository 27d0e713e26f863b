/*
 * Turns errno values into the lower-case messages the program shows. systemErrorText gives a fixed
 * text for the common codes, so those messages read the same on every Unix. For the other codes it
 * falls back to the C library's strerror_r text with its first letter lowered. systemError and
 * lastSystemError put that text together with an operation and a path into an Error.
 * lastSystemError reads errno itself, so it has to run before any other call can change errno.
 */
#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/system_error.h"
#include "platform/system_error.h"

namespace tabulon::platform {

namespace {

// GNU strerror_r returns the text, possibly not in the buffer; the XSI one (macOS, the BSDs,
// musl) fills the buffer and returns a status. Overloads on the return type take either.
[[maybe_unused]] std::string strerrorResult(const char* text, const char*) { return text; }
// In the XSI form a nonzero status means the buffer holds no text, so an empty string goes back
// and libraryText puts its own text in its place.
[[maybe_unused]] std::string strerrorResult(int status, const char* buffer) {
  return status == 0 ? std::string(buffer) : std::string();
}

std::string libraryText(int e) {
  char buffer[256] = {};
  std::string text = strerrorResult(strerror_r(e, buffer, sizeof buffer), buffer);
  // Reached only when strerror_r gave nothing; for e = 9999 the text becomes "Unknown error 9999".
  if (text.empty()) text = "Unknown error " + std::to_string(e);
  return text;
}

}  // namespace

std::string systemErrorText(int e) {
  switch (e) {
    case EPERM:
      return "operation not permitted";
    case ENOENT:
      return "no such file or directory";
    case EIO:
      return "input/output error";
    case ENXIO:
      return "no such device or address";
    case EBADF:
      return "bad file descriptor";
    case EAGAIN:
      return "resource temporarily unavailable";
    case ENOMEM:
      return "cannot allocate memory";
    case EACCES:
      return "permission denied";
    case EBUSY:
      return "device or resource busy";
    case EEXIST:
      return "file exists";
    case EXDEV:
      return "invalid cross-device link";
    case ENODEV:
      return "no such device";
    case ENOTDIR:
      return "not a directory";
    case EISDIR:
      return "is a directory";
    case EINVAL:
      return "invalid argument";
    case ENFILE:
      return "too many open files in system";
    case EMFILE:
      return "too many open files";
    case ETXTBSY:
      return "text file busy";
    case EFBIG:
      return "file too large";
    case ENOSPC:
      return "no space left on device";
    case ESPIPE:
      return "illegal seek";
    case EROFS:
      return "read-only file system";
    case EPIPE:
      return "broken pipe";
    case ENAMETOOLONG:
      return "file name too long";
    case ELOOP:
      return "too many levels of symbolic links";
    case EDQUOT:
      return "disk quota exceeded";
    case EINTR:
      return "interrupted system call";
    case EOVERFLOW:
      return "value too large for defined data type";
    default:
      break;
  }
  std::string text = libraryText(e);
  // Library texts begin with a capital ("Permission denied"), and lowering the first byte makes
  // them match the table above. The cast to unsigned char keeps tolower defined for bytes above
  // 127.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error systemError(std::string_view op, std::string_view path, int code) {
  return tabulon::systemError(op, path, systemErrorText(code));
}

Error lastSystemError(std::string_view op, std::string_view path) {
  return systemError(op, path, errno);
}

}  // namespace tabulon::platform
