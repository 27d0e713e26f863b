#include "server/tool_result.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tabulon::server
