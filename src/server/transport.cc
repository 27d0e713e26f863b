#include "server/transport.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/system_error.h"

namespace tabulon::server {

namespace {

const char kStdoutName[] = "/dev/stdout";
const char kStdinName[] = "/dev/stdin";

Status writeAll(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      return systemError("write", kStdoutName, errno);
    }
    done += static_cast<size_t>(n);
  }
  return Status::success();
}

bool readable(int fd, int timeoutMs) {
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeoutMs) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

Error canceled() { return Error("context canceled"); }

// Tool calls waiting for a worker.
class CallQueue {
 public:
  explicit CallQueue(size_t capacity) : capacity_(capacity) {}

  bool tryPush(nlohmann::json&& message) {
    std::lock_guard lock(mutex_);
    if (calls_.size() >= capacity_) return false;
    calls_.push_back(std::move(message));
    ready_.notify_one();
    return true;
  }

  // The next call; nothing once the queue is closed and empty, or once a stop is requested.
  std::optional<nlohmann::json> pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return stopped_ || closed_ || !calls_.empty(); });
    if (stopped_ || calls_.empty()) return std::nullopt;
    nlohmann::json message = std::move(calls_.front());
    calls_.pop_front();
    return message;
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ready_.notify_all();
  }

  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    ready_.notify_all();
  }

 private:
  size_t capacity_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<nlohmann::json> calls_;
  bool closed_ = false;
  bool stopped_ = false;
};

class Serving {
 public:
  Serving(const Server& server, const ServeOptions& options)
      : server_(server),
        options_(options),
        output_(options.outputFd),
        queue_(options.queueCapacity) {}

  Status run() {
    std::vector<std::thread> workers;
    for (size_t i = 0; i < options_.workers; ++i) workers.emplace_back([this] { work(); });
    Status result = readLoop();
    if (result.ok()) {
      queue_.close();
    } else {
      queue_.stop();
    }
    for (std::thread& t : workers) t.join();
    return result;
  }

 private:
  void work() {
    while (std::optional<nlohmann::json> message = queue_.pop()) {
      Status written = answer(std::move(*message));
      if (!written.ok())
        logLine(options_.logFd, "Error writing tool response: " + written.error().message());
    }
  }

  Status answer(nlohmann::json message) {
    try {
      std::optional<Reply> reply = server_.dispatch(std::move(message));
      if (!reply) return Status::success();
      return output_.write(*reply);
    } catch (const std::exception& e) {
      return Error(e.what());
    }
  }

  Status readLoop() {
    std::string line;
    bool discarding = false;
    char chunk[kReadChunkBytes];
    while (true) {
      if (stopRequested()) return canceled();
      Result<size_t> got = readChunk(chunk, sizeof chunk);
      if (!got.ok()) {
        if (stop_) return got.error();
        logLine(options_.logFd, "Error reading input: " + got.error().message());
        return got.error();
      }
      if (got.value() == 0) return Status::success();  // bytes after the last line feed drop
      std::string_view data(chunk, got.value());
      while (!data.empty()) {
        size_t end = data.find('\n');
        std::string_view piece =
            data.substr(0, end == std::string_view::npos ? data.size() : end + 1);
        data.remove_prefix(piece.size());
        if (!discarding) line.append(piece);
        if (line.size() > options_.maxLineBytes) {
          discarding = true;
          line.clear();
          line.shrink_to_fit();
        }
        if (end == std::string_view::npos) break;
        Status handled = discarding ? writeReply(parseErrorReply()) : handleLine(line);
        discarding = false;
        line.clear();
        if (!handled.ok()) {
          logLine(options_.logFd, "Error handling message: " + handled.error().message());
          return handled;
        }
      }
    }
  }

  // Waits for input or a stop; 0 bytes at the end of the input.
  Result<size_t> readChunk(char* buffer, size_t size) {
    while (true) {
      pollfd fds[2] = {{options_.inputFd, POLLIN, 0}, {options_.stopFd, POLLIN, 0}};
      int count = options_.stopFd >= 0 ? 2 : 1;
      int rc = ::poll(fds, static_cast<nfds_t>(count), -1);
      if (rc < 0 && errno != EINTR) return systemError("poll", kStdinName, errno);
      if (count == 2 && fds[1].revents != 0) {
        stop_ = true;
        return canceled();
      }
      if (rc <= 0) continue;
      ssize_t n = ::read(options_.inputFd, buffer, size);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR || errno == EAGAIN) continue;
      return systemError("read", kStdinName, errno);
    }
  }

  bool stopRequested() {
    if (!stop_ && readable(options_.stopFd, 0)) stop_ = true;
    return stop_;
  }

  Status writeReply(const Reply& reply) { return output_.write(reply); }

  Status handleLine(const std::string& line) {
    try {
      Result<nlohmann::json> message = parseMessage(line);
      if (!message.ok()) return writeReply(parseErrorReply());
      if (isToolCall(message.value())) {
        // tryPush moves the message only when it takes it.
        if (queue_.tryPush(std::move(message.value()))) return Status::success();
        logLine(options_.logFd, "Tool call queue full, processing synchronously");
        Status written = answer(std::move(message.value()));
        if (!written.ok()) return written;
        if (stopRequested()) return canceled();
        return Status::success();
      }
      std::optional<Reply> reply = server_.dispatch(std::move(message.value()));
      if (!reply) return Status::success();
      Status written = writeReply(*reply);
      if (!written.ok()) return wrap("failed to write response", written.error());
      return Status::success();
    } catch (const std::exception& e) {
      return Error(e.what());
    }
  }

  const Server& server_;
  const ServeOptions& options_;
  OutputChannel output_;
  CallQueue queue_;
  bool stop_ = false;  // read by the reading loop only
};

}  // namespace

void logLine(int fd, std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  size_t length = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, length);
  line.append(text);
  line.push_back('\n');
  (void)writeAll(fd, line);  // nowhere left to report a failure to log
}

Status OutputChannel::write(const Reply& reply) {
  std::lock_guard lock(mutex_);
  if (!reply.toolResult) {
    std::string line = reply.head;
    line.push_back('\n');
    return writeAll(fd_, line);
  }
  std::string buffer = reply.head;
  Status status;
  EmbeddedTextSink sink(buffer, kOutputChunkBytes, [&](std::string& pending) {
    if (status.ok()) status = writeAll(fd_, pending);
    pending.clear();
  });
  reply.toolResult->writeText(sink);
  buffer.append(toolResultTail(*reply.toolResult));
  buffer.push_back('\n');
  if (status.ok()) status = writeAll(fd_, buffer);
  return status;
}

Status serve(const Server& server, const ServeOptions& options) {
  Serving serving(server, options);
  return serving.run();
}

}  // namespace tabulon::server
