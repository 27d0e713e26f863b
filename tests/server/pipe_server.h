#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/streams.h"
#include "server/transport.h"

namespace tabulon::server::testing {

// serve() on pipes, in a thread of its own: the tests write its input, read its output and log,
// and can ask it to stop.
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
    if (thread_.joinable()) (void)finish();
  }
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;

  void send(std::string_view bytes) {
    ASSERT_TRUE(in_.value().writeEnd().writeAll(bytes, "input").ok());
  }
  void sendLine(std::string_view line) { send(std::string(line) + "\n"); }
  void closeInput() { in_.value().closeWriteEnd(); }
  void requestStop() { stop_.value().set(); }

  // The next output line without its line feed; none when nothing comes within 10 s or the
  // output ends.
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

  // What the server logged so far.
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

  // Ends the input and waits for serving to end; the output and the log stay readable.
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

}  // namespace tabulon::server::testing
