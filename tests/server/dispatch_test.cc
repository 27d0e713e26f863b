/*
 * Sends single request lines through the JSON-RPC dispatcher and checks the exact response text.
 * It then tests the pieces behind it: the message parser's depth and memory limits, its agreement
 * with nlohmann::json::parse, the Base64 decoder used for tools/list cursors, and the bound on a
 * response line's size. All dispatch cases go through one test server, which provides the echo and
 * fail tools and the listing. Responses are compared as whole strings, so key order, escaping and
 * the way numbers are spelled are all checked.
 */
#include "server/dispatch.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "server/arguments.h"
#include "server/test_server.h"

namespace tabulon::server {
namespace {

using testing::dispatchLine;
using testing::testServer;

// Envelope failures come first. Text that is not JSON gives "Parse error". JSON that is not a
// request object, or has a non-string jsonrpc or method, or a boolean or object id, gives "Failed
// to parse message". Both carry a null id because no usable id was read. A wrong or missing
// version is -32600, but a readable id is kept.
TEST(DispatchTest, AnswersEveryKindOfMessage) {
  const struct {
    // The request text is sent exactly as written. It may be empty, cut short or hold invalid
    // UTF-8 bytes, and such bytes come back in ids and method names as U+FFFD.
    const char* request;
    const char* response;  // "" for no answer
  } cases[] = {
      // Envelope errors.
      {"", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {"{\"jsonrpc\":\"2.0\",",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {"[]",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Failed to parse message"}})"},
      {"5",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Failed to parse message"}})"},
      {R"({"jsonrpc":2,"id":1,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Failed to parse message"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":7})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Failed to parse message"}})"},
      {R"({"jsonrpc":"2.0","id":true,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Failed to parse message"}})"},
      {R"({"jsonrpc":"2.0","id":{},"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Failed to parse message"}})"},
      {R"({"jsonrpc":"1.0","id":3,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,"message":"Invalid JSON-RPC version"}})"},
      {R"({"id":"x","method":"ping"})",
       R"({"jsonrpc":"2.0","id":"x","error":{"code":-32600,"message":"Invalid JSON-RPC version"}})"},
      {R"({"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid JSON-RPC version"}})"},
      // Notifications and the client's responses get no answer.
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"echo"}})", ""},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", ""},
      {R"({"jsonrpc":"2.0","method":"x","params":5})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Failed to parse notification"}})"},
      {R"({"jsonrpc":"2.0","id":4,"result":{}})", ""},
      {R"({"jsonrpc":"2.0","id":4,"result":null})", ""},
      // Ids come back as sent; numbers in their shortest form.
      {R"({"jsonrpc":"2.0","id":"abc","method":"ping"})",
       R"({"jsonrpc":"2.0","id":"abc","result":{}})"},
      {R"({"jsonrpc":"2.0","id":7.0,"method":"ping"})", R"({"jsonrpc":"2.0","id":7,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":-1.25,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":-1.25,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":1000000,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":1000000,"result":{}})"},
      // Integers keep every digit, also past what a double holds exactly; one beyond 64 bits is
      // read as a double.
      {R"({"jsonrpc":"2.0","id":12345678901234567890,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":12345678901234567890,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":1297809387829382470,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":1297809387829382470,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":-9223372036854775808,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":-9223372036854775808,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":123456789012345678901234,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":1.2345678901234569e+23,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":1e3,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":1000,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":"<&>","method":"ping"})",
       R"({"jsonrpc":"2.0","id":"\u003c\u0026\u003e","result":{}})"},
      {"{\"jsonrpc\":\"2.0\",\"id\":\"a\xff\",\"method\":\"ping\"}",
       "{\"jsonrpc\":\"2.0\",\"id\":\"a\xef\xbf\xbd\",\"result\":{}}"},
      // Methods.
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"_meta":{}}})",
       R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":[1]})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"unparsable ping request: params must be an object"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/list"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"resources not supported"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/templates/list"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"resources not supported"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"prompts/get"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"prompts not supported"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"logging/setLevel"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"logging not supported"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"completion/complete"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"completions not supported"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tasks/cancel"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"tasks not supported"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"foo"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method foo not found"}})"},
      {R"({"jsonrpc":"2.0","id":1})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method  not found"}})"},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"f\xc3\"}",
       "{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":-32601,\"message\":\"Method "
       "f\xef\xbf\xbd not found\"}}"},
      // Initialize and version negotiation.
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"c","version":"1"}}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2024-11-05","capabilities":{"tools":{"listChanged":true}},"serverInfo":{"name":"tabulon","version":"0.1.7"}}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"1999-01-01"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-11-25","capabilities":{"tools":{"listChanged":true}},"serverInfo":{"name":"tabulon","version":"0.1.7"}}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":""}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-03-26","capabilities":{"tools":{"listChanged":true}},"serverInfo":{"name":"tabulon","version":"0.1.7"}}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize"})",
       R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-03-26","capabilities":{"tools":{"listChanged":true}},"serverInfo":{"name":"tabulon","version":"0.1.7"}}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":5}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"unparsable initialize request: params member \"protocolVersion\" must be a string"}})"},
      // Tool listing and cursors.
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"ZWNobw=="}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"annotations":{"readOnlyHint":false,"destructiveHint":true,"idempotentHint":false,"openWorldHint":true},"description":"Fail","inputSchema":{"properties":{},"required":[],"type":"object"},"name":"fail"}]}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"ZmFpbA=="}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"tools":[]}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"not base64!"}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"invalid Base64: length is not a multiple of 4"}})"},
      // Tool calls.
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"text":"a\"<b>\n"}}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"\"a\\\"\\u003cb\\u003e\\n\""}]}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":[]}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"required argument \"text\" not found"}],"isError":true}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"fail","task":{"ttl":1}}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"it failed: \"why\""}],"isError":true}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"Echo"}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"tool 'Echo' not found: tool not found"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"tool '' not found: tool not found"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":3}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"unparsable tools/call request: params member \"name\" must be a string"}})"},
  };
  // One server answers every case in turn, so any state a case leaves behind is seen by the cases
  // after it.
  std::unique_ptr<Server> server = testServer();
  // Initialize answers a supported protocolVersion with that same version. An unknown version gets
  // one fixed version back, an empty or absent one gets another, and a non-string one is an
  // invalid request. Resource, prompt, logging, completion and task methods give -32601 with a
  // message naming the feature. A tool that fails still answers with a result carrying isError,
  // while an unknown tool name is -32602.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    // Each request goes in as one line ending in a line feed. The answer is compared without a
    // line feed.
    EXPECT_EQ(dispatchLine(*server, std::string(c.request) + "\n"), c.response);
  }
}

TEST(DispatchTest, ParseMessageRefusesDeepNestingWithoutRecursing) {
  // A line of 100000 opening brackets must be refused without recursing once per level, which
  // could use up the stack. Brackets inside a string value do not count as nesting. The limit is
  // inclusive: kMaxJsonDepth nested arrays parse, and one more level fails.
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  EXPECT_FALSE(parseMessage(deep).ok());
  std::string deepInString = "{\"a\":\"" + std::string(100000, '[') + "\"}";
  EXPECT_TRUE(parseMessage(deepInString).ok());
  std::string limit = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  EXPECT_TRUE(parseMessage(limit).ok());
  std::string beyond = "[" + limit + "]";
  EXPECT_FALSE(parseMessage(beyond).ok());
}

// The message is built in two passes of its own (measured, then built with each array's exact
// room): it must come out as nlohmann::json::parse builds it, repeated keys and all.
TEST(DispatchTest, ParseMessageBuildsWhatTheLibraryParserBuilds) {
  // Covers a repeated key, integers at the unsigned and signed 64-bit ends, a double near the top
  // of the range and one that underflows (1e-400), surrogate-pair escapes, short and long keys and
  // strings, a bare top-level string, and spaces around the value.
  const char* const lines[] = {
      R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
      R"({"a":1,"a":2,"b":{"b":[1,-2,3.5e300,18446744073709551615,-9223372036854775808]}})",
      R"([[],{},[[]],[{}],"",null,true,false,0,-0,1e-400])",
      R"({"k":"\u00e9\ud83d\ude00\n\"","long key over fifteen bytes":"a string longer than sixteen"})",
      R"("top-level string")",
      R"(  [1, [2, [3, [4]]], {"x": [5, {"y": []}]}]  )",
  };
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    Result<nlohmann::json> parsed = parseMessage(line);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    EXPECT_EQ(parsed.value(), nlohmann::json::parse(line));
    // Comparing the dumps as well catches differences that == lets pass, since nlohmann::json
    // compares an integer and a float of equal value as equal while dump spells them differently.
    EXPECT_EQ(parsed.value().dump(), nlohmann::json::parse(line).dump());
  }
  // Every malformed line gets the same plain message. The lines are: an empty one, a trailing
  // comma, a key with no value, a second value after the first, a cut-off literal and an unclosed
  // object.
  for (const char* bad : {"", "[1,]", "{\"a\"}", "[1] [2]", "nul", "{\"a\":1"}) {
    SCOPED_TRACE(bad);
    Result<nlohmann::json> parsed = parseMessage(bad);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().message(), "Parse error");
  }
}

// A line whose parsed form would take more than kParsedBytesPerLineByte times its size (past the
// allowance) is refused before anything of it is built; one of numbers, at 8 times, is not.
TEST(DispatchTest, ParseMessageRefusesLinesThatWouldTakeTooMuchMemory) {
  const size_t count = kParsedAllowanceBytes / 8;  // well past the allowance at 27 bytes each
  std::string objects = "[";
  // Each element adds three bytes of text, the braces and a comma, so the line stays small while
  // the objects it would build pass the allowance.
  for (size_t i = 0; i < count; ++i) objects += i == 0 ? "{}" : ",{}";
  objects += "]";
  Result<nlohmann::json> refused = parseMessage(objects);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "Request too large: parsing it would take more than 16 times its size in memory");
  std::string zeros = "[";
  // The same count of zeros takes two bytes each with its comma and is accepted, keeping every
  // element.
  for (size_t i = 0; i < count; ++i) zeros += i == 0 ? "0" : ",0";
  zeros += "]";
  Result<nlohmann::json> parsed = parseMessage(zeros);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_EQ(parsed.value().size(), count);
}

TEST(DispatchTest, DecodesStandardBase64) {
  const struct {
    const char* text;
    const char* decoded;  // nullptr: fails
  } cases[] = {
      {"bGlzdF9zaGVldHM=", "list_sheets"},
      {"", ""},
      {"YQ==", "a"},
      {"YWI=", "ab"},
      {"YWJj", "abc"},
      {"+/+/", "\xfb\xff\xbf"},
      {"YQ", nullptr},
      {"YQ=a", nullptr},
      {"Y===", nullptr},
      {"-_-_", nullptr},
      {"YQ==YQ==", nullptr},
      {"YW Jj", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Only the standard alphabet with = padding is accepted, in whole groups of four characters
    // with padding only at the very end. Unpadded text, padding in the wrong place or too much of
    // it, the URL-safe - and _, a second padded group and spaces all fail.
    Result<std::string> decoded = decodeBase64(c.text);
    if (c.decoded == nullptr) {
      EXPECT_FALSE(decoded.ok());
    } else {
      ASSERT_TRUE(decoded.ok()) << decoded.error().message();
      EXPECT_EQ(decoded.value(), c.decoded);
    }
  }
}

// A tool whose answer is `bytes` characters of "a" (escaped once in the text, once more in the
// line), and its response line's length when sent.
std::unique_ptr<Server> sizedServer() {
  auto server = std::make_unique<Server>("tabulon", "0.1.7");
  // This tool answers with as many 'a' characters as its bytes argument asks for. The argument is
  // sent as a string and read with std::stoul; the calls here always supply it.
  server->registry().add(
      {"sized", "Sized", {{"bytes", ParameterType::kString, "Bytes", true}}},
      [](const ToolCall& call) {
        size_t bytes = std::stoul(requiredString(call.arguments, "bytes").value());
        return jsonResult([bytes](JsonWriter& w) { w.string(std::string(bytes, 'a')); });
      });
  server->registry().add({"worded", "Worded", {}}, [](const ToolCall&) {
    // Always answers with 9 << 20 bytes, which is 9 MiB of 'b' and past the bound. The second
    // function receives the line's size and the room left, and words the refusal itself.
    return jsonResult([](JsonWriter& w) { w.string(std::string(9 << 20, 'b')); },
                      [](uint64_t lineBytes, uint64_t budget) {
                        return "line " + std::to_string(lineBytes) + ", room " +
                               std::to_string(budget);
                      });
  });
  return server;
}

// Builds a tools/call request with id 1. Its bytes argument is the decimal count inside a JSON
// string, matching the string parameter the tool declares.
std::string sizedCall(const std::string& tool, size_t bytes) {
  return R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + tool +
         R"(","arguments":{"bytes":")" + std::to_string(bytes) + R"("}}})";
}

TEST(ResponseBoundTest, AnswersUpToTheBoundAndRefusesBeyondIt) {
  auto server = sizedServer();
  // The line around the text: head, the text's two quotes escaped (\"), tail and line feed.
  std::string small = dispatchLine(*server, sizedCall("sized", 1));
  // The answer is counted without its line feed, so +1 adds that back and -1 removes the single
  // 'a'. What is left is every byte of the sent line except the text's own characters.
  size_t overhead = small.size() + 1 - 1;
  // Text of this length makes the sent line exactly kMaxResponseLineBytes long, which is the
  // largest answer allowed.
  size_t largest = kMaxResponseLineBytes - overhead;
  std::string atBound = dispatchLine(*server, sizedCall("sized", largest));
  EXPECT_EQ(atBound.size() + 1, kMaxResponseLineBytes);
  EXPECT_EQ(atBound.find("isError"), std::string::npos);

  // One byte more goes past the bound. The whole answer is then replaced by an isError result that
  // states the limit, rather than being cut short.
  std::string beyond = dispatchLine(*server, sizedCall("sized", largest + 1));
  EXPECT_EQ(beyond,
            R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"the answer )"
            R"(would be 8.0 MiB, more than the 8 MiB one call may return"}],"isError":true}})");
}

TEST(ResponseBoundTest, ATooLargeResultMayWordItsOwnRefusal) {
  auto server = sizedServer();
  std::string line = dispatchLine(
      *server, R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"worded"}})");
  std::string head = R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":")";
  std::string tail = R"("}]}})";
  // The sent line is head, the twice-escaped text and tail, plus a line feed. fixed counts
  // everything but the text, and the room handed to the wording function is the bound less these
  // fixed bytes.
  uint64_t fixed = head.size() + tail.size() + 1;
  uint64_t text = (9 << 20) + 4;  // the value and its quotes, escaped as \"
  // With 9 << 20 = 9437184, the reported line size is fixed + 9437188. The refusal text takes the
  // answer's place inside the same head, followed by an isError tail.
  EXPECT_EQ(line, head + "line " + std::to_string(fixed + text) + ", room " +
                      std::to_string(kMaxResponseLineBytes - fixed) + R"("}],"isError":true}})");
}

}  // namespace
}  // namespace tabulon::server
