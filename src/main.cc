#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/confined_path.h"
#include "platform/streams.h"
#include "server/command_line.h"
#include "server/tools.h"
#include "server/transport.h"

namespace {

int fail(const char* message) {
  std::fprintf(stderr, "Server error: %s\n", message);
  return 1;
}

// Answers the command line when it asks for the version, the help or something wrong; otherwise
// confines the process to the folders named and leaves `options` for the server.
std::optional<int> answerArguments(int argc, char** argv, tabulon::server::ServerOptions& options) {
  using tabulon::server::CommandLine;
  tabulon::Result<CommandLine> line =
      tabulon::server::parseCommandLine(std::vector<std::string_view>(argv + 1, argv + argc));
  tabulon::Status confined = tabulon::Status::success();
  if (line.ok() && line.value().action == CommandLine::Action::kServe &&
      !line.value().options.allowedFolders.empty()) {
    confined = tabulon::platform::confineToFolders(line.value().options.allowedFolders);
  }
  if (!line.ok() || !confined.ok()) {
    const std::string& message = !line.ok() ? line.error().message() : confined.error().message();
    std::fprintf(stderr, "tabulon: %s\n\n%s", message.c_str(), tabulon::server::usageText().data());
    return 2;
  }
  if (line.value().action == CommandLine::Action::kVersion) {
    std::printf("tabulon %.*s\n", static_cast<int>(tabulon::server::version.size()),
                tabulon::server::version.data());
    return 0;
  }
  if (line.value().action == CommandLine::Action::kHelp) {
    std::fputs(tabulon::server::usageText().data(), stdout);
    return 0;
  }
  options = line.value().options;
  return std::nullopt;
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
  tabulon::server::ServerOptions options;
  if (std::optional<int> status = answerArguments(argc, argv, options)) return *status;
  try {
    // A client that goes away makes writes fail with an error instead of ending the process.
    tabulon::platform::ignoreBrokenPipes();
    tabulon::platform::useBinaryStandardStreams();
    // Before any thread starts: on Linux the signals are then blocked in every thread. Without
    // it the server still serves, and only the end of its input stops it.
    tabulon::Result<tabulon::platform::Event> stop = tabulon::platform::Event::forTermination();
    std::unique_ptr<tabulon::server::Server> server = tabulon::server::newMCPServer(options);
    std::fputs("Tabulon Server running on stdio\n", stderr);
    return serveUntilStopped(*server, stop.ok() ? &stop.value() : nullptr);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}
