#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/path.h"
#include "platform/confined_path_system.h"
#include "platform/file_descriptor.h"
#include "platform/system_error.h"

namespace tabulon::platform {

namespace {

// Opens only to learn where the name leads: on Linux O_PATH, which reads nothing and wakes no
// device; elsewhere a non-blocking read-only open that takes no terminal.
int openToAsk(const std::string& path) {
#if defined(O_PATH)
  return ::open(path.c_str(), O_PATH | O_CLOEXEC);
#else
  return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
#endif
}

}  // namespace

Result<std::string> finalPathOfHandle(NativeHandle handle) {
#if defined(F_GETPATH)
  char buffer[PATH_MAX] = {};
  if (::fcntl(handle, F_GETPATH, buffer) != 0) return systemError("getpath", "", errno);
  return std::string(buffer);
#else
  // The kernel's name of the open file: the path it was reached by, every link resolved. The
  // folder of this process's descriptors is opened once (never closed: it serves every call), so
  // that each check reads one link instead of walking /proc/self again.
  static const int descriptors = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const std::string link = std::to_string(handle);
  std::string buffer(PATH_MAX, '\0');
  const ssize_t n =
      descriptors < 0 ? ::readlink(("/proc/self/fd/" + link).c_str(), buffer.data(), buffer.size())
                      : ::readlinkat(descriptors, link.c_str(), buffer.data(), buffer.size());
  if (n < 0) return systemError("readlink", link, errno);
  if (static_cast<size_t>(n) >= buffer.size()) return systemError("readlink", link, ENAMETOOLONG);
  buffer.resize(static_cast<size_t>(n));
  if (buffer.empty() || buffer.front() != '/') return Error(link + ": not a path");
  return buffer;
#endif
}

Result<std::string> finalPathOfName(const std::string& path) {
  if (path.find('\0') != std::string::npos) return systemError("open", path, EINVAL);
  FileDescriptor fd(openToAsk(path));
  if (fd.valid()) return finalPathOfHandle(fd.get());
  // A file that does not exist yet (or that cannot be opened): where its folder leads. The path
  // is normalised, so its last element is a name, not "." or "..".
  const size_t slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return systemError("open", path, errno);
  const std::string folder =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  Result<std::string> final = finalPathOfName(folder);
  if (!final.ok()) return final;
  std::string joined = std::move(final).value();
  if (joined.back() != '/') joined.push_back('/');
  return joined + name;
}

Result<std::string> finalFolderPath(const std::string& folder) {
  const std::string shown = normalizePath(folder);
  FileDescriptor fd(::open(shown.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return wrap("folder " + quote(folder), systemError("open", shown, errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    return wrap("folder " + quote(folder), systemError("open", shown, errno));
  }
  if (!S_ISDIR(info.st_mode)) return Error("folder " + quote(folder) + " is not a folder");
  return finalPathOfHandle(fd.get());
}

Status checkPathText(const std::string&, bool, const std::vector<std::string>&) {
  return Status::success();
}

}  // namespace tabulon::platform
