#include "server/tool_result.h"

#include <utility>

namespace tabulon::server {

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

ToolResult errorResult(std::string message) {
  ToolResult result;
  result.isError_ = true;
  result.message_ = std::move(message);
  return result;
}

ToolResult jsonResult(JsonProducer producer) {
  ToolResult result;
  result.producer_ = std::move(producer);
  return result;
}

}  // namespace tabulon::server
