#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/unix_file_ops.h"

namespace tabulon::platform {

int openDirectoryHandle(const std::string& path) {
#if defined(O_SEARCH)
  return ::open(path.c_str(), O_SEARCH | O_DIRECTORY | O_CLOEXEC);
#else
  return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#endif
}

// Temporary files are named from the start: there is no portable way to name an unnamed file.
int openUnnamedFile(int, mode_t, FileDescriptor&) { return kNoUnnamedFiles; }

int linkUnnamedFile(int, int, const std::string&) { return ENOTSUP; }

int reserveRoom(int fd, off_t size) {
  if (size <= 0) return 0;
#if defined(F_PREALLOCATE)
  // macOS: room taken without changing the file's length, contiguous if it can be, else not.
  fstore_t store = {F_ALLOCATECONTIG | F_ALLOCATEALL, F_PEOFPOSMODE, 0, size, 0};
  if (::fcntl(fd, F_PREALLOCATE, &store) == 0) return 0;
  store.fst_flags = F_ALLOCATEALL;
  if (::fcntl(fd, F_PREALLOCATE, &store) == 0) return 0;
  return errno == ENOSPC ? ENOSPC : 0;
#else
  // posix_fallocate grows the file to `size` when it is shorter; the caller cuts it back when
  // the save fails before writing. It returns the error instead of setting errno.
  const int e = ::posix_fallocate(fd, 0, size);
  if (e == EOPNOTSUPP || e == ENOSYS || e == EINVAL) return 0;
  return e;
#endif
}

ssize_t kernelCopy(int, off_t*, int, off_t*, size_t) {
  errno = ENOSYS;
  return -1;
}

int syncFile(int fd) {
#if defined(F_FULLFSYNC)
  // macOS: fsync leaves the data in the drive's cache; F_FULLFSYNC does not. A file system that
  // refuses it still gets the fsync.
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
  return ::fsync(fd) == 0 ? 0 : errno;
}

}  // namespace tabulon::platform
