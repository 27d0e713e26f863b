#pragma once

#include <cstddef>
#include <mutex>
#include <string_view>

#include "base/error.h"
#include "server/dispatch.h"

namespace tabulon::server {

inline constexpr size_t kToolWorkers = 5;
inline constexpr size_t kToolQueueCapacity = 100;
inline constexpr size_t kReadChunkBytes = 4096;
// A longer line is discarded up to its line feed and answered as a parse error, so that input
// without line feeds cannot grow memory without bound.
inline constexpr size_t kMaxLineBytes = size_t{128} << 20;
// Large tool results reach the output in pieces of about this size.
inline constexpr size_t kOutputChunkBytes = size_t{1} << 20;

struct ServeOptions {
  int inputFd = 0;
  int outputFd = 1;
  int logFd = 2;
  int stopFd = -1;  // becomes readable when a stop is requested; -1 for none
  size_t workers = kToolWorkers;
  size_t queueCapacity = kToolQueueCapacity;
  size_t maxLineBytes = kMaxLineBytes;
};

// Writes "YYYY/MM/DD HH:MM:SS <text>\n" (local time) to `fd` in one write.
void logLine(int fd, std::string_view text);

// Writes whole messages, one line each, one at a time.
class OutputChannel {
 public:
  explicit OutputChannel(int fd) : fd_(fd) {}
  // Writes the reply and its line feed while holding the lock; a tool result's text is produced
  // and escaped on the way out.
  Status write(const Reply& reply);

 private:
  int fd_;
  std::mutex mutex_;
};

// Serves one message per line from options.inputFd until the input ends (success) or a stop
// is requested ("context canceled") or reading or writing fails. Tool calls run on the workers;
// everything else is answered in arrival order by the reading loop.
Status serve(const Server& server, const ServeOptions& options);

}  // namespace tabulon::server
