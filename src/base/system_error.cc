#include "base/system_error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace tabulon {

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
  char buffer[256];
  // GNU strerror_r returns the text, possibly not in the buffer.
  std::string text = strerror_r(e, buffer, sizeof buffer);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error systemError(std::string_view op, std::string_view path, int e) {
  std::string message(op);
  message.push_back(' ');
  message.append(path);
  message.append(": ");
  message.append(systemErrorText(e));
  return Error(std::move(message));
}

}  // namespace tabulon
