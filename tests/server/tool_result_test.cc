/*
 * Checks how tool results produce their text. An error result's text is its message unchanged, and
 * a JSON result's text is indented. A JSON result embedded under a range of keep bounds is written
 * by writeReplyLine between a head and a tail, split at several flush sizes, and every combination
 * must give the same line.
 */
#include "server/tool_result.h"

#include <gtest/gtest.h>

#include "server/dispatch.h"
#include "server/json_writer.h"

namespace tabulon::server {
namespace {

TEST(ToolResultTest, ErrorTextIsTheMessageAndJsonTextIsIndented) {
  ToolResult error = errorResult("sheet \"x\" <not> found\n");
  EXPECT_TRUE(error.isError());
  EXPECT_EQ(error.text(), "sheet \"x\" <not> found\n");

  ToolResult value = jsonResult([](JsonWriter& w) {
    w.beginObject();
    w.key("name");
    w.string("A&B");
    w.endObject();
  });
  EXPECT_FALSE(value.isError());
  EXPECT_EQ(value.text(), "{\n  \"name\": \"A\\u0026B\"\n}");
}

// The text measured once and kept is the text the line carries; one past the keep bound is only
// counted, and the line then produces it again, the same.
TEST(ToolResultTest, EmbeddedTextIsKeptUpToTheBoundAndWrittenTheSame) {
  JsonProducer produce = [](JsonWriter& w) {
    w.beginArray();
    // Each string mixes quotes, angle brackets, a line feed, an invalid byte \xff and U+2028, so
    // escaping is exercised on every element.
    for (int i = 0; i < 40; ++i) w.string("A" + std::to_string(i) + " \"<x>\" \n \xff \u2028");
    w.endArray();
  };
  std::string escaped;
  appendJsonEscaped(escaped, jsonResult(produce).text());
  const uint64_t size = escaped.size();
  // The keep bounds sit around the escaped size: embed returns the size whatever the bound, and
  // the text is kept only when size <= keep.
  const uint64_t keepBounds[] = {0, 1, size - 1, size, size + 1, uint64_t{1} << 20, UINT64_MAX};
  const size_t flushSizes[] = {1, 7, 64, 1 << 20, SIZE_MAX};
  for (uint64_t keep : keepBounds) {
    SCOPED_TRACE(keep);
    ToolResult result = jsonResult(produce);
    EXPECT_EQ(result.embed(keep), size);
    ASSERT_EQ(result.embeddedText() != nullptr, size <= keep);
    if (result.embeddedText() != nullptr) {
      EXPECT_EQ(*result.embeddedText(), escaped);
    }
    Reply reply{"<head>", std::move(result), "<tail>"};
    for (size_t flushBytes : flushSizes) {
      SCOPED_TRACE(flushBytes);
      std::string line;
      writeReplyLine(reply, flushBytes, [&](std::string& piece) {
        // Each piece handed over is at least flushBytes long or ends the line.
        EXPECT_TRUE(piece.size() >= flushBytes || piece.back() == '\n');
        line += piece;
        piece.clear();
      });
      EXPECT_EQ(line, "<head>" + escaped + "<tail>\n");
    }
  }
}

}  // namespace
}  // namespace tabulon::server
