#include "server/transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "server/arguments.h"
#include "server/dispatch.h"
#include "server/test_server.h"

namespace tabulon::server {
namespace {

using testing::dispatchLine;
using testing::testServer;

// serve() on pipes, in a thread of its own.
class PipeServer {
 public:
  PipeServer(const Server& server, ServeOptions options) {
    EXPECT_TRUE(in_.ok() && out_.ok() && log_.ok() && stop_.ok());
    options.input = in_.value().readEnd();
    options.output = out_.value().writeEnd();
    options.log = log_.value().writeEnd();
    options.stop = &stop_.value();
    options_ = options;
    thread_ = std::thread([this, &server] { status_.set_value(serve(server, options_)); });
  }
  ~PipeServer() {
    closeInput();
    if (thread_.joinable()) thread_.join();
  }

  void send(std::string_view bytes) {
    ASSERT_TRUE(in_.value().writeEnd().writeAll(bytes, "input").ok());
  }
  void closeInput() { in_.value().closeWriteEnd(); }
  void requestStop() { stop_.value().set(); }

  std::optional<std::string> readLine() {
    const platform::Stream output = out_.value().readEnd();
    while (true) {
      size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      Result<bool> ready = platform::waitForInput(output, nullptr, 10000, "output");
      if (!ready.ok() || !ready.value()) return std::nullopt;
      char chunk[65536];
      Result<std::optional<size_t>> n = output.read(chunk, sizeof chunk, "output");
      if (!n.ok() || !n.value() || *n.value() == 0) return std::nullopt;
      buffer_.append(chunk, *n.value());
    }
  }

  std::string logText() {
    const platform::Stream log = log_.value().readEnd();
    char chunk[4096];
    for (;;) {
      Result<bool> ready = platform::waitForInput(log, nullptr, 0, "log");
      if (!ready.ok() || !ready.value()) break;
      Result<std::optional<size_t>> n = log.read(chunk, sizeof chunk, "log");
      if (!n.ok() || !n.value() || *n.value() == 0) break;
      log_text_.append(chunk, *n.value());
    }
    return log_text_;
  }

  Status finish() {
    closeInput();
    std::future<Status> result = status_.get_future();
    EXPECT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    thread_.join();
    in_.value().closeReadEnd();
    out_.value().closeWriteEnd();
    log_.value().closeWriteEnd();
    return result.get();
  }

 private:
  Result<platform::Pipe> in_ = platform::Pipe::create();
  Result<platform::Pipe> out_ = platform::Pipe::create();
  Result<platform::Pipe> log_ = platform::Pipe::create();
  Result<platform::Event> stop_ = platform::Event::create();
  ServeOptions options_;
  std::promise<Status> status_;
  std::thread thread_;
  std::string buffer_;
  std::string log_text_;
};

TEST(TransportTest, OverlongLineIsAParseErrorAndServingGoesOn) {
  std::unique_ptr<Server> server = testServer();
  ServeOptions options;
  options.maxLineBytes = 100;
  PipeServer pipe(*server, options);
  pipe.send("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\",\"params\":{\"x\":\"" +
            std::string(5000, 'a') + "\"}}\n");
  pipe.send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})"
            "\n");
  EXPECT_EQ(pipe.readLine(),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
  EXPECT_EQ(pipe.readLine(), R"({"jsonrpc":"2.0","id":2,"result":{}})");
  EXPECT_TRUE(pipe.finish().ok());
}

TEST(TransportTest, FullQueueRunsTheCallInTheReadingLoopAndEndOfInputDrainsTheQueue) {
  std::unique_ptr<Server> server = testServer();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0};
  server->registry().add({"slow", "Slow", {}}, [&](const ToolCall&) {
    ++started;
    released.wait();
    return errorResult("slow done");
  });
  ServeOptions options;
  options.workers = 1;
  options.queueCapacity = 1;
  PipeServer pipe(*server, options);
  pipe.send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"slow"}})"
            "\n");
  for (int i = 0; i < 1000 && started == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(started, 1);
  pipe.send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"slow"}})"
            "\n");
  pipe.send(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"fail"}})"
            "\n");
  EXPECT_EQ(
      pipe.readLine(),
      R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"it failed: \"why\""}],"isError":true}})");
  EXPECT_TRUE(std::regex_match(
      pipe.logText(),
      std::regex(
          R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Tool call queue full, processing synchronously\n)")))
      << pipe.logText();
  pipe.closeInput();
  release.set_value();
  std::string slowDone =
      R"(,"result":{"content":[{"type":"text","text":"slow done"}],"isError":true}})";
  EXPECT_EQ(pipe.readLine(), R"({"jsonrpc":"2.0","id":1)" + slowDone);
  EXPECT_EQ(pipe.readLine(), R"({"jsonrpc":"2.0","id":2)" + slowDone);
  EXPECT_TRUE(pipe.finish().ok());
}

TEST(TransportTest, BytesAfterTheLastLineFeedAreDropped) {
  std::unique_ptr<Server> server = testServer();
  PipeServer pipe(*server, ServeOptions{});
  pipe.send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
            "\n"
            R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  EXPECT_EQ(pipe.readLine(), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  EXPECT_TRUE(pipe.finish().ok());
  EXPECT_EQ(pipe.readLine(), std::nullopt);
}

TEST(TransportTest, StopEndsServingWithContextCanceled) {
  std::unique_ptr<Server> server = testServer();
  PipeServer pipe(*server, ServeOptions{});
  pipe.send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
            "\n");
  EXPECT_EQ(pipe.readLine(), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  pipe.requestStop();
  Status status = pipe.finish();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "context canceled");
  EXPECT_EQ(pipe.logText(), "");
}

}  // namespace
}  // namespace tabulon::server
