#pragma once

#include <functional>
#include <memory>
#include <string>

#include "server/json_writer.h"

namespace tabulon::server {

// Writes one JSON value, the value of a successful call.
using JsonProducer = std::function<void(JsonWriter&)>;

// What a tool call answers: one text item, marked as an error or not. The text of a JSON result
// is produced when the response is written, so a large value is never held as text.
class ToolResult {
 public:
  bool isError() const { return isError_; }

  // Writes the result text: the error message as it is, or the value laid out as indented JSON.
  void writeText(TextSink& sink) const;
  // The whole result text at once.
  std::string text() const;

 private:
  friend ToolResult errorResult(std::string message);
  friend ToolResult jsonResult(JsonProducer producer);
  ToolResult() = default;

  bool isError_ = false;
  std::string message_;
  JsonProducer producer_;
};

// An error result whose text is `message`.
ToolResult errorResult(std::string message);

// A successful result whose text is the value written by `producer`, laid out with two-space
// indentation. The producer may run on another thread, after the handler has returned, and must
// not fail.
ToolResult jsonResult(JsonProducer producer);

}  // namespace tabulon::server
