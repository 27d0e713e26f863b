#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/system_error.h"
#include "platform/unix_stop.h"

namespace tabulon::platform {

namespace {

// The write end of the self-pipe, for the signal handler: a global because a handler can reach
// nothing else. -1 while no termination event exists.
std::atomic<int> selfPipe{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the handler may use only lock-free atomics");

struct sigaction previousInterrupt {};
struct sigaction previousTerminate {};

void onTermination(int) {
  const int saved = errno;
  const int fd = selfPipe.load();
  if (fd >= 0) {
    char byte = 0;
    (void)!::write(fd, &byte, 1);
  }
  errno = saved;
}

bool setFlags(int fd, int descriptorFlags, int statusFlags) {
  const int fdFlags = ::fcntl(fd, F_GETFD);
  const int flFlags = ::fcntl(fd, F_GETFL);
  return fdFlags >= 0 && flFlags >= 0 && ::fcntl(fd, F_SETFD, fdFlags | descriptorFlags) == 0 &&
         ::fcntl(fd, F_SETFL, flFlags | statusFlags) == 0;
}

}  // namespace

// Without signalfd: a handler writes a byte to a pipe whose read end is polled. The write end
// does not block, so that a flood of signals cannot hang the handler; one byte is enough.
Status catchTermination(NativeHandle& wait, NativeHandle& set) {
  int ends[2];
  if (::pipe(ends) != 0) return systemError("pipe", "", errno);
  if (!setFlags(ends[0], FD_CLOEXEC, 0) || !setFlags(ends[1], FD_CLOEXEC, O_NONBLOCK)) {
    const int e = errno;
    ::close(ends[0]);
    ::close(ends[1]);
    return systemError("pipe", "", e);
  }
  wait = ends[0];
  set = ends[1];
  selfPipe.store(ends[1]);
  struct sigaction action {};
  action.sa_handler = onTermination;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, &previousInterrupt);
  ::sigaction(SIGTERM, &action, &previousTerminate);
  return Status::success();
}

void releaseTermination(NativeHandle) {
  ::sigaction(SIGINT, &previousInterrupt, nullptr);
  ::sigaction(SIGTERM, &previousTerminate, nullptr);
  selfPipe.store(-1);
}

}  // namespace tabulon::platform
