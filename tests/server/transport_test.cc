#include "server/transport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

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
    int in[2], out[2], log[2], stop[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(log, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(stop, O_CLOEXEC), 0);
    input_ = in[1];
    output_ = out[0];
    log_ = log[0];
    stop_ = stop[1];
    options.inputFd = in[0];
    options.outputFd = out[1];
    options.logFd = log[1];
    options.stopFd = stop[0];
    serverFds_ = {in[0], out[1], log[1], stop[0]};
    fcntl(log_, F_SETFL, O_NONBLOCK);
    options_ = options;
    thread_ = std::thread([this, &server] { status_.set_value(serve(server, options_)); });
  }
  ~PipeServer() {
    closeInput();
    if (thread_.joinable()) thread_.join();
    for (int fd : serverFds_) close(fd);
    for (int fd : {output_, log_, stop_}) close(fd);
  }

  void send(std::string_view bytes) {
    ASSERT_EQ(write(input_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void closeInput() {
    if (input_ >= 0) close(input_);
    input_ = -1;
  }
  void requestStop() { ASSERT_EQ(write(stop_, "x", 1), 1); }

  std::optional<std::string> readLine() {
    while (true) {
      size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      pollfd p{output_, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) return std::nullopt;
      char chunk[65536];
      ssize_t n = read(output_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  std::string logText() {
    char chunk[4096];
    ssize_t n;
    while ((n = read(log_, chunk, sizeof chunk)) > 0)
      log_text_.append(chunk, static_cast<size_t>(n));
    return log_text_;
  }

  Status finish() {
    closeInput();
    std::future<Status> result = status_.get_future();
    EXPECT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    thread_.join();
    for (int fd : serverFds_) close(fd);
    serverFds_.clear();
    return result.get();
  }

 private:
  int input_ = -1, output_ = -1, log_ = -1, stop_ = -1;
  std::vector<int> serverFds_;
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
