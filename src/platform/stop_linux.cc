#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

#include "platform/system_error.h"
#include "platform/unix_stop.h"

namespace tabulon::platform {

// The signals are blocked before any thread starts, so they are only ever delivered through the
// descriptor; it stays readable once one has come, since nothing reads it.
Status catchTermination(NativeHandle& wait, NativeHandle& set) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  wait = ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
  if (wait < 0) return systemError("signalfd", "", errno);
  set = kNoHandle;  // set() sends the process SIGTERM
  return Status::success();
}

// The signals stay blocked, so that one that comes later cannot end the process unasked; those
// that came are taken, so that the next termination event starts unset.
void releaseTermination(NativeHandle wait) {
  signalfd_siginfo info;
  while (::read(wait, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
  }
}

}  // namespace tabulon::platform
