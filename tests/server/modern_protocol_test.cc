/*
 * Checks how the server handles the stateless protocol revision, in which each request names its
 * protocol version and client capabilities in "_meta". It compares the exact reply lines from
 * dispatchLine for discovery, paged listing, tool calls, version and "_meta" errors, removed
 * methods and notifications, and requests that name no version. It also checks which notifications
 * yield a cancelled request id, and that the response size bound counts the revision's longer
 * reply tail. Through a PipeServer with one worker, it checks that cancellation drops the answers
 * of stateless calls, running or queued, and leaves calls without a version alone.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "server/arguments.h"
#include "server/dispatch.h"
#include "server/pipe_server.h"
#include "server/test_server.h"
#include "server/transport.h"

namespace tabulon::server {
namespace {

using testing::dispatchLine;
using testing::PipeServer;
using testing::testServer;

// The "_meta" a request of the stateless revision carries.
constexpr char kMeta[] = R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
                         R"("io.modelcontextprotocol/clientInfo":{"name":"t","version":"1"},)"
                         R"("io.modelcontextprotocol/clientCapabilities":{}})";
// Every expected stateless result ends with this member, so it must match the name and version the
// tested Server is built with ("tabulon", "0.1.7").
constexpr char kServerInfo[] =
    R"("_meta":{"io.modelcontextprotocol/serverInfo":{"name":"tabulon","version":"0.1.7"}})";

// The id is spliced in raw, so string ids must be passed with their quotes: request(R"("d")", ...)
// gives "id":"d", while request("2", ...) gives "id":2. kMeta always comes first in params.
std::string request(std::string_view id, std::string_view method, std::string_view params = "") {
  std::string line = R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":")" +
                     std::string(method) + R"(","params":{)" + kMeta;
  // With no params text, params holds only "_meta".
  if (!params.empty()) line += "," + std::string(params);
  return line + "}}";
}

// The tools array as the server writes testServer's two tools, echo then fail. The stateless and
// the older listing both embed it unchanged.
constexpr char kListing[] =
    R"([{"annotations":{"readOnlyHint":false,"destructiveHint":true,"idempotentHint":false,)"
    R"("openWorldHint":true},"description":"Echo","inputSchema":{"properties":{"text":{)"
    R"("description":"Text","type":"string"}},"required":["text"],"type":"object"},"name":"echo"},)"
    R"({"annotations":{"readOnlyHint":false,"destructiveHint":true,"idempotentHint":false,)"
    R"("openWorldHint":true},"description":"Fail","inputSchema":{"properties":{},"required":[],)"
    R"("type":"object"},"name":"fail"}])";

// One server answers a table of single lines, and each reply must match byte for byte, so member
// order and escaping are part of what is checked.
TEST(StatelessDispatchTest, AnswersEachRequestExactly) {
  // A stateless result adds "resultType", "ttlMs", "cacheScope" and the serverInfo "_meta" around
  // the listing; the older reply of case 22 has only "tools".
  const std::string listed =
      std::string(R"({"jsonrpc":"2.0","id":2,"result":{"resultType":"complete","tools":)") +
      kListing + R"(,"ttlMs":3600000,"cacheScope":"public",)" + kServerInfo + "}}";
  // In the cursor case the expected tools start at kListing's second entry: find looks for
  // "{\"annotations\"" from offset 10, which skips the first entry at offset 1. An invalid cursor
  // is a -32602 error, not an empty page. A named version other than 2026-07-28 gets -32022 with
  // the supported list. A non-string version gets -32602, while a null or absent version falls
  // back to the older handling, where ping still answers and server/discover is unknown.
  const struct {
    std::string request;
    std::string response;  // "" for no answer
  } cases[] = {
      {request(R"("d")", "server/discover"),
       std::string(R"({"jsonrpc":"2.0","id":"d","result":{"resultType":"complete",)"
                   R"("supportedVersions":["2026-07-28"],"capabilities":{"tools":{}},)") +
           kServerInfo +
           R"(,"instructions":"Tools to inspect and edit Excel workbooks (.xlsx) on this )"
           R"(machine: list sheets, read cell ranges as JSON, read a cell's formula, list data )"
           R"(validations, and list, add, edit or remove named ranges. Give every workbook path )"
           R"(as an absolute path.","ttlMs":3600000,"cacheScope":"public"}})"},
      {request("2", "tools/list"), listed},
      {request("3", "tools/list", R"("cursor":"ZWNobw==")"),  // "echo"
       std::string(R"({"jsonrpc":"2.0","id":3,"result":{"resultType":"complete","tools":[)") +
           std::string(kListing).substr(std::string(kListing).find(R"({"annotations")", 10)) +
           R"(,"ttlMs":3600000,"cacheScope":"public",)" + kServerInfo + "}}"},
      {request("4", "tools/list", R"("cursor":"%")"),
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"invalid Base64: length is not a multiple of 4"}})"},
      {request("5", "tools/call", R"("name":"echo","arguments":{"text":"a\"b"})"),
       std::string(
           R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"type":"text","text":"\"a\\\"b\""}],)") +
           R"("resultType":"complete",)" + kServerInfo + "}}"},
      {request("6", "tools/call", R"("name":"fail")"),
       std::string(
           R"({"jsonrpc":"2.0","id":6,"result":{"content":[{"type":"text","text":"it failed: \"why\""}],)") +
           R"("isError":true,"resultType":"complete",)" + kServerInfo + "}}"},
      {request("7", "tools/call", R"("name":"nope")"),
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"tool 'nope' not found: tool not found"}})"},
      {request("8", "tools/call", R"("name":5)"),
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32602,"message":"invalid tools/call params: params member \"name\" must be a string"}})"},
      // Versions: only 2026-07-28 is named per request; earlier ones go through initialize.
      {R"({"jsonrpc":"2.0","id":9,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2025-11-25","io.modelcontextprotocol/clientCapabilities":{}}}})",
       R"({"jsonrpc":"2.0","id":9,"error":{"code":-32022,"message":"Unsupported protocol version","data":{"supported":["2026-07-28"],"requested":"2025-11-25"}}})"},
      {R"({"jsonrpc":"2.0","id":10,"method":"server/discover","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"1900-01-01"}}})",
       R"({"jsonrpc":"2.0","id":10,"error":{"code":-32022,"message":"Unsupported protocol version","data":{"supported":["2026-07-28"],"requested":"1900-01-01"}}})"},
      {R"({"jsonrpc":"2.0","id":11,"method":"server/discover","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":20260728}}})",
       R"({"jsonrpc":"2.0","id":11,"error":{"code":-32602,"message":"_meta member \"io.modelcontextprotocol/protocolVersion\" must be a string"}})"},
      // Required and typed _meta members.
      {R"({"jsonrpc":"2.0","id":12,"method":"server/discover","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})",
       R"({"jsonrpc":"2.0","id":12,"error":{"code":-32602,"message":"_meta member \"io.modelcontextprotocol/clientCapabilities\" is required"}})"},
      {R"({"jsonrpc":"2.0","id":13,"method":"tools/call","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":[]},"name":"echo"}})",
       R"({"jsonrpc":"2.0","id":13,"error":{"code":-32602,"message":"_meta member \"io.modelcontextprotocol/clientCapabilities\" must be an object"}})"},
      {R"({"jsonrpc":"2.0","id":14,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{},"io.modelcontextprotocol/clientInfo":"t"}}})",
       R"({"jsonrpc":"2.0","id":14,"error":{"code":-32602,"message":"_meta member \"io.modelcontextprotocol/clientInfo\" must be an object"}})"},
      // Removed and unknown methods.
      {request("15", "ping"),
       R"({"jsonrpc":"2.0","id":15,"error":{"code":-32601,"message":"Method ping not found"}})"},
      {request("16", "initialize", R"("protocolVersion":"2025-11-25")"),
       R"({"jsonrpc":"2.0","id":16,"error":{"code":-32601,"message":"Method initialize not found"}})"},
      {request("17", "resources/list"),
       R"({"jsonrpc":"2.0","id":17,"error":{"code":-32601,"message":"Method resources/list not found"}})"},
      // Notifications are never answered.
      {std::string(
           R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3,)") +
           kMeta + "}}",
       ""},
      // Without the protocol version in "_meta" a request is answered as before.
      {R"({"jsonrpc":"2.0","id":18,"method":"server/discover","params":{}})",
       R"({"jsonrpc":"2.0","id":18,"error":{"code":-32601,"message":"Method server/discover not found"}})"},
      {R"({"jsonrpc":"2.0","id":19,"method":"ping","params":{"_meta":{"io.modelcontextprotocol/clientCapabilities":{}}}})",
       R"({"jsonrpc":"2.0","id":19,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":20,"method":"ping","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":null}}})",
       R"({"jsonrpc":"2.0","id":20,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":21,"method":"tools/call","params":{"name":"fail"}})",
       R"({"jsonrpc":"2.0","id":21,"result":{"content":[{"type":"text","text":"it failed: \"why\""}],"isError":true}})"},
      {R"({"jsonrpc":"2.0","id":22,"method":"tools/list","params":{}})",
       std::string(R"({"jsonrpc":"2.0","id":22,"result":{"tools":)") + kListing + "}}"},
  };
  // The same server answers all cases in order.
  auto server = testServer();
  for (const auto& c : cases) {
    // All cases share one loop, so the trace names the request whose reply differed.
    SCOPED_TRACE(c.request);
    // An empty expected string means no reply: dispatchLine returns "" when dispatch yields none,
    // as for the cancellation notification.
    EXPECT_EQ(dispatchLine(*server, c.request), c.response);
  }
}

// A cancelled id comes only from a notifications/cancelled message without its own "id" whose
// requestId is a number or string. A null or array requestId, a missing one, a message carrying
// "id", or another method all give none.
TEST(StatelessDispatchTest, FindsCancelledRequestIds) {
  const struct {
    const char* message;
    const char* id;  // nullptr for none
  } cases[] = {
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7}})", "7"},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"a","reason":"x"}})",
       R"("a")"},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":null}})",
       nullptr},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":[1]}})",
       nullptr},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{}})", nullptr},
      {R"({"jsonrpc":"2.0","id":1,"method":"notifications/cancelled","params":{"requestId":7}})",
       nullptr},
      {R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"requestId":7}})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::optional<nlohmann::json> id = cancelledRequestId(nlohmann::json::parse(c.message));
    if (c.id == nullptr) {
      EXPECT_EQ(id, std::nullopt);
    } else {
      ASSERT_TRUE(id.has_value());
      // dump() writes compact JSON, so a string id compares with its quotes, as "a" does against
      // R"("a")".
      EXPECT_EQ(id->dump(), c.id);
    }
  }
}

// The response bound counts the longer tail of the stateless revision.
TEST(StatelessDispatchTest, ResponseBoundCountsTheWholeLine) {
  // A server of its own with only "sized", named as kServerInfo expects.
  auto server = std::make_unique<Server>("tabulon", "0.1.7");
  server->registry().add(
      {"sized", "Sized", {{"bytes", ParameterType::kString, "Bytes", true}}},
      [](const ToolCall& call) {
        // The byte count arrives as a decimal string. The result is that many 'a' characters,
        // which need no escaping, so each requested byte adds exactly one byte to the line.
        size_t bytes = std::stoul(requiredString(call.arguments, "bytes").value());
        return jsonResult([bytes](JsonWriter& w) { w.string(std::string(bytes, 'a')); });
      });
  auto call = [&](size_t bytes) {
    return dispatchLine(*server, request("1", "tools/call",
                                         R"("name":"sized","arguments":{"bytes":")" +
                                             std::to_string(bytes) + R"("})"));
  };
  // call(1) carries one payload byte. Adding the line feed the transport writes and subtracting
  // that byte leaves the fixed overhead. If call(1) were 300 bytes, overhead would be 300, and
  // call(largest) would be 299 + largest bytes, which with the line feed is exactly
  // kMaxResponseLineBytes.
  size_t overhead = call(1).size() + 1 - 1;
  size_t largest = kMaxResponseLineBytes - overhead;
  std::string atBound = call(largest);
  EXPECT_EQ(atBound.size() + 1, kMaxResponseLineBytes);
  // Exactly at the bound the call is still answered as a normal result.
  EXPECT_EQ(atBound.find("isError"), std::string::npos);
  // One byte more and the answer becomes an error result, yet it still carries the stateless tail,
  // so the bound counts the whole line and not just the content.
  EXPECT_EQ(call(largest + 1),
            std::string(
                R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"the answer )"
                R"(would be 8.0 MiB, more than the 8 MiB one call may return"}],"isError":true,)"
                R"("resultType":"complete",)") +
                kServerInfo + "}}");
}

// One worker, held by a call to "hold" until released: a second call waits in the queue.
struct HeldServer {
  // released is built from release in the initializer list, which works because release is
  // declared before released. The tool captures this, so the HeldServer must outlive every call
  // the server makes to it.
  HeldServer() : server(testServer()), released(release.get_future().share()) {
    server->registry().add({"hold", "Hold", {}}, [this](const ToolCall&) {
      // Counts how many hold calls actually ran, so a queued call that was dropped leaves it
      // unchanged.
      ++started;
      // Blocks the calling thread, here the only worker, until the test calls release.set_value().
      released.wait();
      // The text "held" lets the older-form test recognise this call's answer.
      return errorResult("held");
    });
  }
  // Polls up to 2000 times at 5 ms, about 10 s, for the first hold call to begin. An ASSERT
  // failure here returns only from this helper.
  void waitForStart() {
    for (int i = 0; i < 2000 && started == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(started, 1);
  }

  std::unique_ptr<Server> server;
  std::promise<void> release;
  std::shared_future<void> released;
  std::atomic<int> started{0};
};

// With one worker, a second call queues behind a held one instead of running.
ServeOptions oneWorker() {
  ServeOptions options;
  options.workers = 1;
  return options;
}

TEST(StatelessCancellationTest, DropsTheAnswerOfACallRunningOrQueued) {
  // held is declared before pipe, so the pipe is destroyed first and its destructor's finish()
  // ends serving while the server still exists.
  HeldServer held;
  PipeServer pipe(*held.server, oneWorker());
  pipe.sendLine(request(R"("running")", "tools/call", R"("name":"hold")"));
  // Waiting here ensures "queued" goes into the queue behind a running call rather than racing for
  // the worker.
  held.waitForStart();
  pipe.sendLine(request(R"("queued")", "tools/call", R"("name":"hold")"));
  // The notification carries no _meta: the cancelled request's own decides.
  pipe.sendLine(
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"queued"}})");
  pipe.sendLine(
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"running","reason":"no longer needed"}})");
  // Answered by the reading loop, so both notifications have been taken in once it arrives.
  pipe.sendLine(request("1", "server/discover"));
  // The line comes from the reading loop, after both notifications were read, so both
  // cancellations are in effect before the release.
  std::optional<std::string> discovered = pipe.readLine();
  ASSERT_TRUE(discovered.has_value());
  // rfind from position 0 is a prefix test: the reply must begin as a stateless discover result.
  EXPECT_EQ(discovered->rfind(R"({"jsonrpc":"2.0","id":1,"result":{"resultType":"complete")", 0),
            0u)
      << *discovered;
  // The running call now returns, but its answer is dropped, so the next line read must be id 2's.
  held.release.set_value();
  pipe.sendLine(request("2", "tools/call", R"("name":"fail")"));
  EXPECT_EQ(
      pipe.readLine(),
      std::string(
          R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"it failed: \"why\""}],)") +
          R"("isError":true,"resultType":"complete",)" + kServerInfo + "}}");
  EXPECT_TRUE(pipe.finish().ok());
  // After finish no dropped answer turns up late.
  EXPECT_EQ(pipe.readLine(), std::nullopt);
  EXPECT_EQ(held.started, 1);  // the queued call never ran
}

// Calls sent without "_meta" are in the older form, and a cancellation names them to no effect.
TEST(StatelessCancellationTest, LeavesInitializeEraCallsAndLaterRequestsAlone) {
  HeldServer held;
  PipeServer pipe(*held.server, oneWorker());
  // "a" holds the only worker, so "b" waits in the queue.
  pipe.sendLine(R"({"jsonrpc":"2.0","id":"a","method":"tools/call","params":{"name":"hold"}})");
  held.waitForStart();
  pipe.sendLine(
      R"({"jsonrpc":"2.0","id":"b","method":"tools/call","params":{"name":"echo","arguments":{"text":"b"}}})");
  pipe.sendLine(
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"a"}})");
  pipe.sendLine(
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"b"}})");
  // A cancellation naming a request that has been answered is ignored, and does not reach a
  // later request that reuses the id.
  pipe.sendLine(request("1", "server/discover"));
  // Reading the discover answer shows that both cancellations were taken in before the release.
  ASSERT_TRUE(pipe.readLine().has_value());
  pipe.sendLine(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})");
  pipe.sendLine(request("3", "tools/call", R"("name":"echo","arguments":{"text":"c"})"));
  held.release.set_value();
  // "a" is still answered, in the older form without resultType or serverInfo.
  EXPECT_EQ(
      pipe.readLine(),
      R"({"jsonrpc":"2.0","id":"a","result":{"content":[{"type":"text","text":"held"}],"isError":true}})");
  // echo returns its text as a JSON string, so the content text is "\"b\"".
  EXPECT_EQ(pipe.readLine(),
            R"({"jsonrpc":"2.0","id":"b","result":{"content":[{"type":"text","text":"\"b\""}]}})");
  // Id 3 ran after "b" on the same worker and is answered in the stateless form.
  EXPECT_EQ(
      pipe.readLine(),
      std::string(
          R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"\"c\""}],)") +
          R"("resultType":"complete",)" + kServerInfo + "}}");
  EXPECT_TRUE(pipe.finish().ok());
}

}  // namespace
}  // namespace tabulon::server
