#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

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

constexpr char kUsage[] =
    "Usage: tabulon [--version | --help]\n"
    "\n"
    "An MCP server that lets an AI assistant read Excel workbooks (.xlsx, .xlsm, .xltx, .xltm,\n"
    ".xlam): sheets, displayed cell values, formulas, defined names and data validations, and\n"
    "add, edit and remove defined names.\n"
    "\n"
    "Started without arguments, it speaks JSON-RPC 2.0 on standard input and output, one\n"
    "message per line, as MCP hosts expect; register it in the host with its absolute path.\n"
    "\n"
    "  --version  print the version and exit\n"
    "  --help     print this text and exit\n";

// Answers the command line when it holds anything; nothing means serve.
std::optional<int> answerArguments(int argc, char** argv) {
  if (argc <= 1) return std::nullopt;
  std::string_view first = argv[1];
  if (argc == 2 && first == "--version") {
    std::printf("tabulon %.*s\n", static_cast<int>(tabulon::server::version.size()),
                tabulon::server::version.data());
    return 0;
  }
  if (argc == 2 && (first == "--help" || first == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  std::string_view bad = argc == 2 || (first != "--version" && first != "--help" && first != "-h")
                             ? first
                             : std::string_view(argv[2]);
  std::fprintf(stderr, "tabulon: unknown argument \"%.*s\"\n%s", static_cast<int>(bad.size()),
               bad.data(), kUsage);
  return 2;
}

// After a stop signal, how long the server has to wind up (it sees the signal too) before the
// process ends without it: a tool call cannot be interrupted, and may run for long.
constexpr int kStopGraceMs = 500;

// Waits until `fd` is readable or `timeoutMs` passes (-1: no limit); true when readable.
bool waitReadable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int rc = poll(&p, 1, timeoutMs);
    if (rc > 0) return true;
    if (rc == 0 || errno != EINTR) return false;
  }
}

// Serves in a thread of its own, so that a stop signal ends the process within kStopGraceMs even
// while a tool call is running (or the queue drains after the end of the input).
int serveUntilStopped(tabulon::server::Server& server, const StopSignals& stop) {
  int done[2];
  if (pipe2(done, O_CLOEXEC) != 0) return fail("cannot create pipe");
  tabulon::Status served;
  std::thread serving([&] {
    tabulon::server::ServeOptions options;
    options.stopFd = stop.fd();
    served = tabulon::server::serve(server, options);
    char byte = 0;
    (void)!write(done[1], &byte, 1);
  });
  pollfd fds[2] = {{done[0], POLLIN, 0}, {stop.fd(), POLLIN, 0}};
  while (poll(fds, stop.fd() >= 0 ? 2 : 1, -1) <= 0) {
  }
  if (fds[0].revents == 0 && !waitReadable(done[0], kStopGraceMs)) {
    // The message serve() returns when stopped; the running call's thread ends with the process.
    fail("context canceled");
    std::fflush(stderr);
    std::_Exit(1);
  }
  serving.join();
  close(done[0]);
  close(done[1]);
  if (!served.ok()) return fail(served.error().message().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::optional<int> status = answerArguments(argc, argv)) return *status;
  try {
    // A client that goes away makes writes fail with an error instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    StopSignals stop;
    std::unique_ptr<tabulon::server::Server> server = tabulon::server::newMCPServer();
    std::fputs("Tabulon Server running on stdio\n", stderr);
    return serveUntilStopped(*server, stop);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}
