#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string_view>

#include "base/error.h"
#include "platform/streams.h"
#include "server/dispatch.h"

namespace tabulon::server {

inline constexpr size_t kToolWorkers = 5;
inline constexpr size_t kToolQueueCapacity = 100;
inline constexpr size_t kReadChunkBytes = 4096;
// A longer line is discarded up to its line feed and answered with -32700 "Request too large: the
// line is longer than 64 MiB", so that input without line feeds cannot grow memory without
// bound. A line within it costs at most about kParsedBytesPerLineByte + 2 times its size.
inline constexpr size_t kMaxLineBytes = size_t{64} << 20;
// Large tool results reach the output in pieces of about this size.
inline constexpr size_t kOutputChunkBytes = size_t{1} << 20;

class OutputChannel;

struct ServeOptions {
  platform::Stream input = platform::Stream::standardInput();
  platform::Stream output = platform::Stream::standardOutput();
  platform::Stream log = platform::Stream::standardError();
  const platform::Event* stop = nullptr;  // set when a stop is requested; null for none
  size_t workers = kToolWorkers;
  size_t queueCapacity = kToolQueueCapacity;
  size_t maxLineBytes = kMaxLineBytes;
  // Where the messages go: a channel the caller keeps, so that it can close() it when it ends
  // the process; null for one of serve()'s own on `output`.
  OutputChannel* channel = nullptr;
};

// Writes "YYYY/MM/DD HH:MM:SS <text>\n" (local time) to `log` in one write.
void logLine(const platform::Stream& log, std::string_view text);

// Writes whole messages, one line each, one at a time.
class OutputChannel {
 public:
  explicit OutputChannel(platform::Stream output) : output_(output) {}
  // Writes the reply and its line feed while holding the lock; a tool result's text is produced
  // and escaped on the way out. Once the channel is closed, writes nothing and fails with
  // "context canceled".
  Status write(const Reply& reply);

  // Lets the line being written finish, waiting up to `wait` for it, and starts no other: after
  // it, the output ends with a whole line unless that line could not finish in time (the reader
  // stopped reading). False in that case.
  bool close(std::chrono::milliseconds wait);

 private:
  platform::Stream output_;
  std::timed_mutex mutex_;
  bool closed_ = false;
};

// Serves one message per line from options.input until the input ends (success) or a stop
// is requested ("context canceled") or reading or writing fails. Tool calls run on the workers;
// everything else is answered in arrival order by the reading loop.
Status serve(const Server& server, const ServeOptions& options);

}  // namespace tabulon::server
