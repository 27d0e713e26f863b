#include "server/tool_result.h"

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tabulon::server {

namespace {

// A text that is not kept is counted in pieces of at least this size.
constexpr size_t kCountChunkBytes = size_t{1} << 16;

// The memory of answers already sent, kept for the next ones: a long answer written into fresh
// memory spends much of its time faulting pages in and copying itself as it grows. A few
// buffers of at most the largest answer kept are held, cleared.
class SpareBuffers {
 public:
  std::string take() {
    std::lock_guard lock(mutex_);
    if (spare_.empty()) return {};
    std::string buffer = std::move(spare_.back());
    spare_.pop_back();
    return buffer;
  }

  void give(std::string& buffer) {
    if (buffer.capacity() < kCountChunkBytes || buffer.capacity() > kMaxSpareBytes) return;
    buffer.clear();
    std::lock_guard lock(mutex_);
    if (spare_.size() < kMaxSpare) spare_.push_back(std::move(buffer));
  }

 private:
  // An answer's own, one written apart by a second thread (see tools.cc), and the answer before.
  static constexpr size_t kMaxSpare = 3;
  // Twice the bound of an answer, as a buffer grown to it by doubling may be.
  static constexpr size_t kMaxSpareBytes = size_t{2} * kMaxResponseLineBytes + kCountChunkBytes;
  std::mutex mutex_;
  std::vector<std::string> spare_;
};

SpareBuffers& spareBuffers() {
  static SpareBuffers* buffers = new SpareBuffers;  // never destroyed: answers may outlive main
  return *buffers;
}

}  // namespace

std::string takeSpareBuffer() { return spareBuffers().take(); }

void giveSpareBuffer(std::string& buffer) { spareBuffers().give(buffer); }

ToolResult::~ToolResult() {
  if (embedded_) spareBuffers().give(*embedded_);
}

void ToolResult::writeText(TextSink& sink) const {
  if (isError_) {
    sink.text(message_);
    return;
  }
  JsonWriter writer(sink, JsonLayout::kIndented);
  producer_(writer);
}

std::string ToolResult::text() const {
  std::string out;
  StringSink sink(out);
  writeText(sink);
  return out;
}

uint64_t ToolResult::embed(uint64_t keepBytes) {
  if (embedded_) spareBuffers().give(*embedded_);
  embedded_.reset();
  // The buffer is handed on only once it holds more than may be kept; from then on the text is
  // counted and dropped.
  uint64_t dropped = 0;
  std::string buffer = spareBuffers().take();
  size_t flushBytes = keepBytes < kCountChunkBytes ? kCountChunkBytes
                      : keepBytes >= SIZE_MAX      ? SIZE_MAX
                                                   : static_cast<size_t>(keepBytes) + 1;
  EmbeddedTextSink sink(buffer, flushBytes, [&dropped](std::string& pending) {
    dropped += pending.size();
    pending.clear();
  });
  writeText(sink);
  uint64_t total = dropped + buffer.size();
  if (total <= keepBytes) {
    embedded_ = std::move(buffer);
  } else {
    spareBuffers().give(buffer);
  }
  return total;
}

ToolResult ToolResult::oversized(uint64_t lineBytes, uint64_t textBudget) const {
  if (oversize_) return errorResult(oversize_(lineBytes, textBudget));
  return errorResult(oversizeMessage(lineBytes, kMaxResponseLineBytes));
}

ToolResult errorResult(std::string message) {
  ToolResult result;
  result.isError_ = true;
  result.message_ = std::move(message);
  return result;
}

ToolResult jsonResult(JsonProducer producer, OversizeMessage oversize) {
  ToolResult result;
  result.producer_ = std::move(producer);
  result.oversize_ = std::move(oversize);
  return result;
}

std::string mebibytes(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / 1048576.0);
  return text;
}

std::string oversizeMessage(uint64_t lineBytes, uint64_t boundBytes) {
  return "the answer would be " + mebibytes(lineBytes) + ", more than the " +
         std::to_string(boundBytes >> 20) + " MiB one call may return";
}

}  // namespace tabulon::server
