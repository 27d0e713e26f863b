#include "server/tool_result.h"

#include <cstdint>
#include <cstdio>
#include <utility>

namespace tabulon::server {

namespace {

// A text that is not kept is counted in pieces of at least this size.
constexpr size_t kCountChunkBytes = size_t{1} << 16;

}  // namespace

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
  embedded_.reset();
  // The buffer is handed on only once it holds more than may be kept; from then on the text is
  // counted and dropped.
  uint64_t dropped = 0;
  std::string buffer;
  size_t flushBytes = keepBytes < kCountChunkBytes ? kCountChunkBytes
                      : keepBytes >= SIZE_MAX      ? SIZE_MAX
                                                   : static_cast<size_t>(keepBytes) + 1;
  EmbeddedTextSink sink(buffer, flushBytes, [&dropped](std::string& pending) {
    dropped += pending.size();
    pending.clear();
  });
  writeText(sink);
  uint64_t total = dropped + buffer.size();
  if (total <= keepBytes) embedded_ = std::move(buffer);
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
