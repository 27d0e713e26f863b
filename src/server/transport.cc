#include "server/transport.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <exception>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/local_time.h"
#include "workbook/file_lock.h"

namespace tabulon::server {

namespace {

const char kStdoutName[] = "/dev/stdout";
const char kStdinName[] = "/dev/stdin";
const char kStderrName[] = "/dev/stderr";

Error canceled() { return Error("context canceled"); }

// Tool calls of the stateless revision that are queued or running: a "notifications/cancelled"
// naming one drops its answer. Calls of the initialize era are not kept here.
class PendingCalls {
 public:
  // Starts keeping the call with this id; returns its ticket (never 0).
  uint64_t add(const nlohmann::json& id) {
    std::lock_guard lock(mutex_);
    calls_.push_back({++lastTicket_, id, false});
    return lastTicket_;
  }

  void cancel(const nlohmann::json& id) {
    std::lock_guard lock(mutex_);
    for (Call& call : calls_) {
      if (call.id == id) call.cancelled = true;
    }
  }

  bool cancelled(uint64_t ticket) {
    std::lock_guard lock(mutex_);
    for (const Call& call : calls_) {
      if (call.ticket == ticket) return call.cancelled;
    }
    return false;
  }

  // Stops keeping the call; true when it may be answered, false when it was cancelled. A
  // cancellation that arrives later finds nothing and is ignored.
  bool finish(uint64_t ticket) {
    std::lock_guard lock(mutex_);
    for (auto it = calls_.begin(); it != calls_.end(); ++it) {
      if (it->ticket != ticket) continue;
      bool answer = !it->cancelled;
      calls_.erase(it);
      return answer;
    }
    return true;
  }

 private:
  struct Call {
    uint64_t ticket;
    nlohmann::json id;
    bool cancelled;
  };
  std::mutex mutex_;
  std::vector<Call> calls_;  // at most the queue's capacity plus the workers
  uint64_t lastTicket_ = 0;
};

// A tool call waiting for a worker, with its PendingCalls ticket (0 when it has none).
struct QueuedCall {
  nlohmann::json message;
  uint64_t ticket = 0;
};

// Runs tool calls on up to `workers` threads at once, holding up to `capacity` more in a queue.
// A call that has to wait for its workbook (another program has it locked) gives up its place
// while it waits, and another thread takes the next call: waiting calls never hold up the
// others. Up to `capacity` calls may wait at once, so that the threads stay bounded by
// workers + capacity; a call that would have to wait beyond that waits in place, and only for
// another call of this process.
class WorkerPool : public workbook::LockWaitHost {
 public:
  WorkerPool(size_t workers, size_t capacity, std::function<void(QueuedCall)> run)
      : workers_(std::max<size_t>(workers, 1)), capacity_(capacity), run_(std::move(run)) {}

  void start(size_t threads) {
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < threads; ++i) spawnLocked();
  }

  bool tryPush(nlohmann::json&& message, uint64_t ticket) {
    std::lock_guard lock(mutex_);
    if (calls_.size() >= capacity_) return false;
    calls_.push_back({std::move(message), ticket});
    if (idle_ == 0 && running_ < workers_) spawnLocked();
    ready_.notify_all();
    return true;
  }

  // No more calls come; the threads end once the queue is empty.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ready_.notify_all();
  }

  // The threads end after their current call; queued calls are dropped.
  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    ready_.notify_all();
  }

  // After close() or stop(): waits for every thread, those started meanwhile included.
  void join() {
    for (size_t i = 0;; ++i) {
      std::thread next;
      {
        std::lock_guard lock(mutex_);
        if (i == threads_.size()) return;
        next = std::move(threads_[i]);
      }
      if (next.joinable()) next.join();
    }
  }

  bool beginWait() override {
    std::lock_guard lock(mutex_);
    if (waiting_ >= capacity_) return false;
    ++waiting_;
    --running_;
    if (idle_ == 0 && !calls_.empty()) spawnLocked();
    ready_.notify_all();
    return true;
  }

  // The thread runs on at once, even when that makes more than `workers` run for a while: it may
  // hold a workbook's turn that calls waiting in place, on the places it would wait for, need.
  void endWait() override {
    std::lock_guard lock(mutex_);
    --waiting_;
    ++running_;
  }

 private:
  void work() {
    workbook::LockWaitScope host(this);
    std::unique_lock lock(mutex_);
    while (true) {
      ++idle_;
      ready_.wait(lock, [&] {
        return stopped_ || (closed_ && calls_.empty()) || (!calls_.empty() && running_ < workers_);
      });
      --idle_;
      if (stopped_ || calls_.empty()) return;
      QueuedCall call = std::move(calls_.front());
      calls_.pop_front();
      ++running_;
      lock.unlock();
      run_(std::move(call));
      lock.lock();
      --running_;
      ready_.notify_all();
    }
  }

  // A thread more, while there is room; without one, the calls wait for the threads there are.
  void spawnLocked() {
    if (threads_.size() >= workers_ + capacity_) return;
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::exception&) {
    }
  }

  const size_t workers_;
  const size_t capacity_;
  const std::function<void(QueuedCall)> run_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<QueuedCall> calls_;
  std::vector<std::thread> threads_;
  size_t running_ = 0;  // threads running a call that are not waiting
  size_t idle_ = 0;     // threads waiting for a call
  size_t waiting_ = 0;  // threads whose call waits for its workbook
  bool closed_ = false;
  bool stopped_ = false;
};

// The reading loop runs a call itself only when the queue is full; such a call waits only for
// another call of this process that changes the same file, never for another program, so that
// the loop soon goes on reading.
class NoWaiting : public workbook::LockWaitHost {
 public:
  bool beginWait() override { return false; }
  void endWait() override {}
};

class Serving {
 public:
  Serving(const Server& server, const ServeOptions& options)
      : server_(server),
        options_(options),
        ownOutput_(options.output),
        output_(options.channel != nullptr ? *options.channel : ownOutput_),
        pool_(options.workers, options.queueCapacity, [this](QueuedCall call) { work(call); }) {}

  Status run() {
    pool_.start(options_.workers);
    Status result;
    {
      workbook::LockWaitScope host(&noWaiting_);
      result = readLoop();
    }
    if (result.ok()) {
      pool_.close();
    } else {
      pool_.stop();
    }
    pool_.join();
    return result;
  }

 private:
  void work(QueuedCall& call) {
    // A call cancelled while it waited is dropped without running.
    if (call.ticket != 0 && pending_.cancelled(call.ticket)) {
      pending_.finish(call.ticket);
      return;
    }
    Status written = answer(std::move(call.message), call.ticket);
    if (!written.ok())
      logLine(options_.log, "Error writing tool response: " + written.error().message());
  }

  Status answer(nlohmann::json message, uint64_t ticket = 0) {
    try {
      std::optional<Reply> reply = server_.dispatch(std::move(message));
      // A call cancelled while it ran finishes, but its answer is not sent.
      if (ticket != 0 && !pending_.finish(ticket)) return Status::success();
      if (!reply) return Status::success();
      return output_.write(*reply);
    } catch (const std::exception& e) {
      if (ticket != 0) pending_.finish(ticket);
      return Error(e.what());
    }
  }

  Status readLoop() {
    std::string line;
    // Why the line being read is refused, once it is: it is then discarded up to its line feed.
    std::optional<std::string> refusal;
    char chunk[kReadChunkBytes];
    while (true) {
      if (stopRequested()) return canceled();
      Result<size_t> got = readChunk(chunk, sizeof chunk);
      if (!got.ok()) {
        if (stop_) return got.error();
        logLine(options_.log, "Error reading input: " + got.error().message());
        return got.error();
      }
      if (got.value() == 0) return Status::success();  // bytes after the last line feed drop
      std::string_view data(chunk, got.value());
      while (!data.empty()) {
        size_t end = data.find('\n');
        std::string_view piece =
            data.substr(0, end == std::string_view::npos ? data.size() : end + 1);
        data.remove_prefix(piece.size());
        if (!refusal) {
          try {
            // Checked before the append, so that the buffer never grows past the limit.
            if (line.size() + piece.size() - (end == std::string_view::npos ? 0 : 1) >
                options_.maxLineBytes) {
              refusal = tooLongMessage();
            } else {
              line.append(piece);
            }
          } catch (const std::bad_alloc&) {
            refusal = "Request too large: not enough memory to read it";
          }
          if (refusal) {
            line.clear();
            line.shrink_to_fit();
          }
        }
        if (end == std::string_view::npos) break;
        Status handled = refusal ? writeReply(parseErrorReply(*refusal)) : handleLine(line);
        refusal.reset();
        line.clear();
        if (!handled.ok()) {
          logLine(options_.log, "Error handling message: " + handled.error().message());
          return handled;
        }
      }
    }
  }

  std::string tooLongMessage() const {
    const size_t limit = options_.maxLineBytes;
    const size_t mib = size_t{1} << 20;
    return "Request too large: the line is longer than " +
           (limit % mib == 0 ? std::to_string(limit / mib) + " MiB"
                             : std::to_string(limit) + " bytes");
  }

  // Waits for input or a stop; 0 bytes at the end of the input.
  Result<size_t> readChunk(char* buffer, size_t size) {
    while (true) {
      Result<bool> ready = platform::waitForInput(options_.input, options_.stop, -1, kStdinName);
      if (!ready.ok()) return ready.error();
      if (!ready.value()) {
        stop_ = true;
        return canceled();
      }
      Result<std::optional<size_t>> got = options_.input.read(buffer, size, kStdinName);
      if (!got.ok()) return got.error();
      if (got.value()) return *got.value();
    }
  }

  bool stopRequested() {
    if (!stop_ && options_.stop != nullptr && options_.stop->isSet()) stop_ = true;
    return stop_;
  }

  Status writeReply(const Reply& reply) { return output_.write(reply); }

  Status handleLine(const std::string& line) {
    try {
      Result<nlohmann::json> message = parseMessage(line);
      if (!message.ok()) return writeReply(parseErrorReply(message.error().message()));
      if (isToolCall(message.value())) {
        uint64_t ticket = pendingTicket(message.value());
        // tryPush moves the message only when it takes it.
        if (pool_.tryPush(std::move(message.value()), ticket)) return Status::success();
        if (ticket != 0) pending_.finish(ticket);
        logLine(options_.log, "Tool call queue full, processing synchronously");
        Status written = answer(std::move(message.value()));
        if (!written.ok()) return written;
        if (stopRequested()) return canceled();
        return Status::success();
      }
      if (std::optional<nlohmann::json> id = cancelledRequestId(message.value())) {
        pending_.cancel(*id);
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

  // The ticket of a stateless tool call with an id, kept until it is answered; 0 for others.
  uint64_t pendingTicket(const nlohmann::json& message) {
    if (!hasProtocolVersionMeta(message)) return 0;
    auto id = message.find("id");
    if (id == message.end() || !(id->is_string() || id->is_number())) return 0;
    return pending_.add(*id);
  }

  const Server& server_;
  const ServeOptions& options_;
  OutputChannel ownOutput_;
  OutputChannel& output_;
  PendingCalls pending_;
  NoWaiting noWaiting_;
  WorkerPool pool_;
  bool stop_ = false;  // read by the reading loop only
};

}  // namespace

void logLine(const platform::Stream& log, std::string_view text) {
  const std::tm local =
      platform::localCalendarTime(static_cast<int64_t>(std::time(nullptr))).value_or(std::tm{});
  char stamp[32];
  size_t length = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, length);
  line.append(text);
  line.push_back('\n');
  (void)log.writeAll(line, kStderrName);  // nowhere left to report a failure to log
}

Status OutputChannel::write(const Reply& reply) {
  std::lock_guard lock(mutex_);
  if (closed_) return canceled();
  Status status;
  // A kept answer text goes out as it is, between the head and the tail, without being copied
  // into pieces first: it is up to 8 MiB.
  if (const std::string* text = reply.toolResult ? reply.toolResult->embeddedText() : nullptr) {
    std::string tail = reply.tail;
    tail.push_back('\n');
    for (std::string_view piece :
         {std::string_view(reply.head), std::string_view(*text), std::string_view(tail)}) {
      status = output_.writeAll(piece, kStdoutName);
      if (!status.ok()) break;
    }
    return status;
  }
  writeReplyLine(reply, kOutputChunkBytes, [&](std::string& piece) {
    if (status.ok()) status = output_.writeAll(piece, kStdoutName);
    piece.clear();
  });
  return status;
}

bool OutputChannel::close(std::chrono::milliseconds wait) {
  if (!mutex_.try_lock_for(wait)) return false;
  closed_ = true;
  mutex_.unlock();
  return true;
}

Status serve(const Server& server, const ServeOptions& options) {
  Serving serving(server, options);
  return serving.run();
}

}  // namespace tabulon::server
