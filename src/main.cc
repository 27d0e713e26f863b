#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>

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

}  // namespace

int main(int argc, char** argv) {
  if (std::optional<int> status = answerArguments(argc, argv)) return *status;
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
