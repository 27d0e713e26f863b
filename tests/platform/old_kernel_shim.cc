// Loaded into the server with LD_PRELOAD, it answers the calls that older kernels or file systems
// lack as those do, so that the fallbacks of the Linux platform layer run:
//   openat with O_TMPFILE   EISDIR, as a kernel before 3.11 answers (it ignores the flag and
//                           is left with O_DIRECTORY | O_WRONLY); EOPNOTSUPP-style refusals of
//                           later kernels take the same path
//   copy_file_range         ENOSYS, as a kernel before 4.5 answers
//   fallocate               EOPNOTSUPP, as a file system without it answers
// Each refusal appends the call's name to the file named by TABULON_SHIM_LOG, so that the test
// can tell that the fallback was taken. Every other call goes to the C library.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

void logRefusal(const char* name) {
  const int saved = errno;
  const char* path = std::getenv("TABULON_SHIM_LOG");
  if (path != nullptr) {
    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      (void)!::write(fd, name, std::strlen(name));
      (void)!::write(fd, "\n", 1);
      ::close(fd);
    }
  }
  errno = saved;
}

using OpenAt = int (*)(int, const char*, int, ...);

int openAt(const char* symbol, int directory, const char* path, int flags, mode_t mode) {
  if ((flags & O_TMPFILE) == O_TMPFILE) {
    errno = EISDIR;
    logRefusal("O_TMPFILE");
    return -1;
  }
  auto next = reinterpret_cast<OpenAt>(::dlsym(RTLD_NEXT, symbol));
  return next(directory, path, flags, mode);
}

}  // namespace

extern "C" {

int openat(int directory, const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  return openAt("openat", directory, path, flags, mode);
}

int openat64(int directory, const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  return openAt("openat64", directory, path, flags, mode);
}

ssize_t copy_file_range(int, off_t*, int, off_t*, size_t, unsigned int) {
  errno = ENOSYS;
  logRefusal("copy_file_range");
  return -1;
}

int fallocate(int, int, off_t, off_t) {
  errno = EOPNOTSUPP;
  logRefusal("fallocate");
  return -1;
}

int fallocate64(int, int, off_t, off_t) {
  errno = EOPNOTSUPP;
  logRefusal("fallocate");
  return -1;
}

}  // extern "C"
