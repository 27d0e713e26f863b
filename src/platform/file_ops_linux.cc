/*
 * Linux forms of the file operations: an unnamed file made in a folder and linked to its name
 * afterwards, room reserved ahead, kernel-side copying and sync.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/unix_file_ops.h"

namespace tabulon::platform {

int openDirectoryHandle(const std::string& path) {
  return ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

int openUnnamedFile(int directoryFd, mode_t mode, FileDescriptor& fd) {
  // O_TMPFILE makes a file with no name in the folder; a system or file system without it answers
  // EOPNOTSUPP, EISDIR or EINVAL, and kNoUnnamedFiles tells the caller to work without it.
  fd = FileDescriptor(::openat(directoryFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
  if (fd.valid()) return 0;
  if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return kNoUnnamedFiles;
  return errno;
}

int linkUnnamedFile(int fd, int directoryFd, const std::string& name) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  // Following the /proc link names the open file; the call fails with EEXIST when the name is
  // taken.
  int result = ::linkat(AT_FDCWD, self.c_str(), directoryFd, name.c_str(), AT_SYMLINK_FOLLOW);
  if (result != 0 && errno == ENOENT) {
    // Without /proc: the direct form, which needs a privilege.
    const int procErrno = errno;
    result = ::linkat(fd, "", directoryFd, name.c_str(), AT_EMPTY_PATH);
    // When the direct form fails too, for any reason but an existing name, the /proc error is the
    // one reported.
    if (result != 0 && errno != EEXIST) errno = procErrno;
  }
  return result == 0 ? 0 : errno;
}

int reserveRoom(int fd, off_t size) {
  // Reserves blocks without changing the file's size; a file system that cannot reserve is not an
  // error, and a size of zero asks nothing.
  if (size > 0 && ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size) != 0 && errno != EOPNOTSUPP &&
      errno != ENOSYS) {
    return errno;
  }
  return 0;
}

ssize_t kernelCopy(int from, off_t* fromOffset, int to, off_t* toOffset, size_t size) {
  return ::copy_file_range(from, fromOffset, to, toOffset, size, 0);
}

int syncFile(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }

}  // namespace tabulon::platform
