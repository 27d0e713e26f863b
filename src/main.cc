#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <memory>

#include "server/tools.h"
#include "server/transport.h"

namespace {

// A descriptor that becomes readable when SIGINT or SIGTERM arrives. The signals are blocked
// before any thread starts, so they are only ever delivered through it.
class StopSignals {
 public:
  StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    fd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  }
  ~StopSignals() {
    if (fd_ >= 0) close(fd_);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

int fail(const char* message) {
  std::fprintf(stderr, "Server error: %s\n", message);
  return 1;
}

}  // namespace

int main() {
  try {
    // A client that goes away makes writes fail with an error instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    StopSignals stop;
    std::unique_ptr<tabulon::server::Server> server = tabulon::server::newMCPServer();
    std::fputs("Tabulon Server running on stdio\n", stderr);
    tabulon::server::ServeOptions options;
    options.stopFd = stop.fd();
    tabulon::Status served = tabulon::server::serve(*server, options);
    if (!served.ok()) return fail(served.error().message().c_str());
    return 0;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}
