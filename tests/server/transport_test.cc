/*
 * Checks the line transport that serve runs over pipes, using PipeServer and testServer. An
 * overlong line is refused and serving goes on. When the queue is full, a tool call runs in the
 * reading loop and is logged. End of input still drains queued calls. Bytes after the last line
 * feed are ignored. A stop request ends serving with "context canceled".
 */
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
#include "server/pipe_server.h"
#include "server/test_server.h"

namespace tabulon::server {
namespace {

using testing::dispatchLine;
using testing::PipeServer;
using testing::testServer;

TEST(TransportTest, OverlongLineIsRefusedAndServingGoesOn) {
  std::unique_ptr<Server> server = testServer();
  ServeOptions options;
  options.maxLineBytes = 100;
  PipeServer pipe(*server, options);
  // The 5000-byte line exceeds maxLineBytes of 100. It is answered with a -32700 error and a null
  // id, since the id is never parsed.
  pipe.send("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\",\"params\":{\"x\":\"" +
            std::string(5000, 'a') + "\"}}\n");
  pipe.send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})"
            "\n");
  EXPECT_EQ(
      pipe.readLine(),
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Request too large: the line is longer than 100 bytes"}})");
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
  // The single worker is held by id 1 and the one queue slot is taken by id 2, so id 3 finds the
  // queue full.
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
  // Id 3 runs in the reading loop, so its answer comes before those of the held calls.
  EXPECT_EQ(
      pipe.readLine(),
      R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"it failed: \"why\""}],"isError":true}})");
  EXPECT_TRUE(std::regex_match(
      pipe.logText(),
      std::regex(
          R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Tool call queue full, processing synchronously\n)")))
      << pipe.logText();
  // The input is closed before release, yet ids 1 and 2 are both still answered, showing that end
  // of input drains the queue.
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
  // Stopping is reported as a failed status with this message, and nothing is logged.
  EXPECT_EQ(status.error().message(), "context canceled");
  EXPECT_EQ(pipe.logText(), "");
}

}  // namespace
}  // namespace tabulon::server
