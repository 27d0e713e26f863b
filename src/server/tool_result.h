#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "server/json_writer.h"

namespace tabulon::server {

// The longest response line a tool call is answered with, its line feed included. Common clients
// drop the connection on a line over 10 MiB, so a larger answer is refused instead.
inline constexpr uint64_t kMaxResponseLineBytes = uint64_t{8} << 20;

// Writes one JSON value, the value of a successful call.
using JsonProducer = std::function<void(JsonWriter&)>;

// What a result too large to send says instead, given the bytes its response line would take and
// the bytes its text may take within the bound.
using OversizeMessage = std::function<std::string(uint64_t lineBytes, uint64_t textBudget)>;

// What a tool call answers: one text item, marked as an error or not. The text of a JSON result
// is produced once, when the answer is measured (embed), and kept as the response line carries it
// when it fits the line's bound; a larger one is only counted, a piece at a time, never held.
class ToolResult {
 public:
  ToolResult(const ToolResult&) = default;
  ToolResult(ToolResult&&) = default;
  ToolResult& operator=(const ToolResult&) = default;
  ToolResult& operator=(ToolResult&&) = default;
  // Hands the kept text's memory on to the next answer.
  ~ToolResult();

  bool isError() const { return isError_; }

  // Writes the result text: the error message as it is, or the value laid out as indented JSON.
  void writeText(TextSink& sink) const;
  // The whole result text at once.
  std::string text() const;
  // The bytes the text takes inside a response line, where it is escaped as a JSON string. The
  // text is produced once to count it and kept, escaped, when it takes at most `keepBytes`;
  // beyond that it is dropped as it is counted.
  uint64_t embed(uint64_t keepBytes);
  // The escaped text that embed() kept, or null.
  const std::string* embeddedText() const { return embedded_ ? &*embedded_ : nullptr; }
  // The error result that answers instead of this one when its response line would take
  // `lineBytes`, of which the text may take `textBudget`.
  ToolResult oversized(uint64_t lineBytes, uint64_t textBudget) const;

 private:
  friend ToolResult errorResult(std::string message);
  friend ToolResult jsonResult(JsonProducer producer, OversizeMessage oversize);
  ToolResult() = default;

  bool isError_ = false;
  std::string message_;
  JsonProducer producer_;
  OversizeMessage oversize_;
  std::optional<std::string> embedded_;
};

// Memory that long answers were written in, cleared, for the next to take; empty when there is
// none. A buffer given back is kept when it is of the size a long answer takes.
std::string takeSpareBuffer();
void giveSpareBuffer(std::string& buffer);

// An error result whose text is `message`.
ToolResult errorResult(std::string message);

// A successful result whose text is the value written by `producer`, laid out with two-space
// indentation. The producer may run on another thread, after the handler has returned, and must
// not fail. `oversize`, when given, words the error that replaces a result too large to send.
ToolResult jsonResult(JsonProducer producer, OversizeMessage oversize = {});

// A size in mebibytes with one decimal, as in "38.6 MiB".
std::string mebibytes(uint64_t bytes);

// The usual words for a result too large to send: "the answer would be 9.3 MiB, more than the
// 8 MiB one call may return".
std::string oversizeMessage(uint64_t lineBytes, uint64_t boundBytes);

}  // namespace tabulon::server
