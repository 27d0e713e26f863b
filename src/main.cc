#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "platform/streams.h"
#include "server/tools.h"
#include "server/transport.h"

namespace {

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

// After a stop request, how long the server has to wind up (it sees the signal too) before the
// process ends without it: a tool call cannot be interrupted, and may run for long.
constexpr int kStopGraceMs = 500;
// Then how long a message line being written has to finish: the process never leaves half a
// line unless its reader has stopped reading. No line starts after the grace period.
constexpr std::chrono::milliseconds kLineFinishLimit{2000};

// Serves in a thread of its own, so that a stop request ends the process within kStopGraceMs
// even while a tool call is running (or the queue drains after the end of the input).
int serveUntilStopped(tabulon::server::Server& server, const tabulon::platform::Event* stop) {
  tabulon::Result<tabulon::platform::Event> done = tabulon::platform::Event::create();
  if (!done.ok()) return fail("cannot create pipe");
  tabulon::Status served;
  tabulon::server::OutputChannel output(tabulon::platform::Stream::standardOutput());
  std::thread serving([&] {
    tabulon::server::ServeOptions options;
    options.stop = stop;
    options.channel = &output;
    served = tabulon::server::serve(server, options);
    done.value().set();
  });
  if (stop == nullptr) {
    done.value().wait(-1);
  } else {
    while (!tabulon::platform::waitForAny({&done.value(), stop}, -1)) {
    }
  }
  if (!done.value().isSet() && !done.value().wait(kStopGraceMs)) {
    // The message serve() returns when stopped; the running call's thread ends with the process.
    (void)output.close(kLineFinishLimit);
    fail("context canceled");
    std::fflush(stderr);
    std::_Exit(1);
  }
  serving.join();
  if (!served.ok()) return fail(served.error().message().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::optional<int> status = answerArguments(argc, argv)) return *status;
  try {
    // A client that goes away makes writes fail with an error instead of ending the process.
    tabulon::platform::ignoreBrokenPipes();
    tabulon::platform::useBinaryStandardStreams();
    // Before any thread starts: on Linux the signals are then blocked in every thread. Without
    // it the server still serves, and only the end of its input stops it.
    tabulon::Result<tabulon::platform::Event> stop = tabulon::platform::Event::forTermination();
    std::unique_ptr<tabulon::server::Server> server = tabulon::server::newMCPServer();
    std::fputs("Tabulon Server running on stdio\n", stderr);
    return serveUntilStopped(*server, stop.ok() ? &stop.value() : nullptr);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}
