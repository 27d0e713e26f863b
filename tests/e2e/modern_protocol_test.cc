/*
 * Checks end to end that one server process answers two protocol revisions on stdio. In the
 * stateless revision, each request carries the protocol version, client info and capabilities in
 * params._meta. In the legacy revision, state may be negotiated with initialize. The tests write
 * raw JSON-RPC lines through ServerProcess and compare the replies byte for byte, or compare their
 * member lists in stored order, so the order of keys and the exact numbers in the expected strings
 * are part of what is checked. stateless() builds the stateless request lines and keys() lists an
 * object's member names.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/package_builder.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace tabulon::testing {
namespace {

using nlohmann::ordered_json;

// The whole of stderr expected by the time the process exits, so any extra diagnostic line written
// there fails the first test.
constexpr char kBanner[] = "Tabulon Server running on stdio\n";
// Starts with the member name and closes its own object, so stateless() can append further params
// members after a comma.
constexpr char kMeta[] = R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
                         R"("io.modelcontextprotocol/clientInfo":{"name":"t","version":"1"},)"
                         R"("io.modelcontextprotocol/clientCapabilities":{}})";

// The id is spliced in unquoted, so callers pass R"("d")" for a string id and "3" for a number.
// For example, stateless("3", "ping") yields
// {"jsonrpc":"2.0","id":3,"method":"ping","params":{"_meta":{...}}}. An empty params appends
// nothing after the _meta object.
std::string stateless(std::string_view id, std::string_view method, std::string_view params = "") {
  std::string line = R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":")" +
                     std::string(method) + R"(","params":{)" + kMeta;
  if (!params.empty()) line += "," + std::string(params);
  // The first brace closes params and the second closes the request object.
  return line + "}}";
}

// ordered_json keeps members in the order they were parsed, so the vector mirrors the order in the
// server's text, and tests compare that order exactly.
std::vector<std::string> keys(const ordered_json& object) {
  std::vector<std::string> out;
  for (const auto& item : object.items()) out.push_back(item.key());
  return out;
}

// The discovery reply compared verbatim. Any change to the instructions text, the server version
// or the member order fails both discovery cases of the first test.
const std::string kDiscovered =
    R"({"jsonrpc":"2.0","id":"d","result":{"resultType":"complete","supportedVersions":["2026-07-28"],)"
    R"("capabilities":{"tools":{}},"_meta":{"io.modelcontextprotocol/serverInfo":{"name":"tabulon",)"
    R"("version":"0.1.7"}},"instructions":"Tools to inspect and edit Excel workbooks (.xlsx) on this )"
    R"(machine: list sheets, read cell ranges as JSON, read a cell's formula, list data validations, )"
    R"(and list, add, edit or remove named ranges. Give every workbook path as an absolute path.",)"
    R"("ttlMs":3600000,"cacheScope":"public"}})";

// Each request line of the stateless revision stands alone: the same answer before and after an
// initialize, whatever version that negotiated.
TEST(StatelessProtocolTest, AnswersEachRequestLineExactlyWithoutState) {
  const struct {
    std::string request;
    // An empty response marks a line that must produce no output, and the loop does not read for
    // it.
    std::string response;  // "" for a notification
  } cases[] = {
      {stateless(R"("d")", "server/discover"), kDiscovered},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{}}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{"listChanged":true}},"serverInfo":{"name":"tabulon","version":"0.1.7"}}})"},
      {stateless(R"("d")", "server/discover"), kDiscovered},
      {R"({"jsonrpc":"2.0","id":2,"method":"ping"})", R"({"jsonrpc":"2.0","id":2,"result":{}})"},
      {stateless("3", "ping"),
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"Method ping not found"}})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2025-06-18","io.modelcontextprotocol/clientCapabilities":{}}}})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32022,"message":"Unsupported protocol version","data":{"supported":["2026-07-28"],"requested":"2025-06-18"}}})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"server/discover","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"_meta member \"io.modelcontextprotocol/clientCapabilities\" is required"}})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"server/discover"})",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32601,"message":"Method server/discover not found"}})"},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"nobody"}})",
       ""},
      {stateless("7", "logging/setLevel", R"("level":"info")"),
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"Method logging/setLevel not found"}})"},
  };
  // One process answers every line in order, so an initialize that left state behind would change
  // the stateless lines that follow it.
  ServerProcess server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    server.send(c.request);
    // Reading here for a notification would swallow the reply meant for the next request and shift
    // every later comparison.
    if (c.response.empty()) continue;
    EXPECT_EQ(server.readLine(), c.response);
  }
  // After stdin closes, the process must write nothing more within five seconds, exit with status
  // 0 and leave only the banner on stderr.
  server.closeInput();
  EXPECT_EQ(server.readLine(std::chrono::seconds(5)), std::nullopt);
  EXPECT_EQ(server.wait(), 0);
  EXPECT_EQ(server.stderrText(), kBanner);
}

// Both revisions list the same tools and answer calls with the same text; only the members
// around them differ.
TEST(StatelessProtocolTest, ServesBothRevisionsInOneProcess) {
  TempDir dir;
  std::string path = dir.file("book.xlsx");
  // Two sheets give the list_sheets text a known two-element array to compare.
  PackageBuilder().sheet("First").sheet("Second").writeTo(path);
  // The same arguments object is reused verbatim by the legacy and the stateless calls, so their
  // texts can be compared directly.
  std::string arguments = nlohmann::json({{"path", path}}).dump();
  ServerProcess server;

  // The legacy listing sits between two stateless ones, and the final check that before equals
  // after shows it changed nothing they return.
  ordered_json before = ordered_json::parse(server.request(stateless("1", "tools/list"), "1"));
  ordered_json legacy = ordered_json::parse(
      server.request(R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}})", "2"));
  ordered_json after = ordered_json::parse(server.request(stateless("3", "tools/list"), "3"));
  // The legacy result holds only tools, while the stateless result adds resultType, ttlMs,
  // cacheScope and _meta in exactly that order around the same tools array.
  EXPECT_EQ(keys(legacy["result"]), (std::vector<std::string>{"tools"}));
  EXPECT_EQ(keys(before["result"]),
            (std::vector<std::string>{"resultType", "tools", "ttlMs", "cacheScope", "_meta"}));
  EXPECT_EQ(before["result"]["resultType"], "complete");
  EXPECT_EQ(before["result"]["ttlMs"], 3600000);
  EXPECT_EQ(before["result"]["cacheScope"], "public");
  EXPECT_EQ(before["result"]["_meta"].dump(),
            R"({"io.modelcontextprotocol/serverInfo":{"name":"tabulon","version":"0.1.7"}})");
  EXPECT_EQ(before["result"]["tools"].size(), 8u);
  EXPECT_EQ(before["result"]["tools"], legacy["result"]["tools"]);
  EXPECT_EQ(before["result"], after["result"]);

  std::string legacyCall = server.callTool("list_sheets", arguments);
  std::string statelessCall = server.request(
      stateless("4", "tools/call", R"("name":"list_sheets","arguments":)" + arguments), "4");
  // Asserting first stops the test before toolText is compared on an error answer.
  ASSERT_FALSE(toolIsError(statelessCall)) << statelessCall;
  EXPECT_EQ(toolText(statelessCall), "[\n  \"First\",\n  \"Second\"\n]");
  EXPECT_EQ(toolText(statelessCall), toolText(legacyCall));
  ordered_json listed = ordered_json::parse(statelessCall);
  // A successful stateless call carries no isError member; resultType and _meta follow content.
  EXPECT_EQ(keys(listed["result"]), (std::vector<std::string>{"content", "resultType", "_meta"}));

  // A missing path comes back as a tool result with isError set and the message in content, not as
  // a JSON-RPC error, and its _meta matches the listing's.
  ordered_json failed = ordered_json::parse(
      server.request(stateless("5", "tools/call", R"("name":"list_sheets","arguments":{})"), "5"));
  EXPECT_EQ(keys(failed["result"]),
            (std::vector<std::string>{"content", "isError", "resultType", "_meta"}));
  EXPECT_EQ(failed["result"]["content"][0]["text"], "required argument \"path\" not found");
  EXPECT_EQ(failed["result"]["_meta"], before["result"]["_meta"]);
}

// A changing tool called under the stateless revision keeps its per-file turn: calls on one file
// from both revisions all land.
TEST(StatelessProtocolTest, ChangingCallsFromBothRevisionsAllLand) {
  TempDir dir;
  std::string path = dir.file("book.xlsx");
  PackageBuilder().sheet("Sheet1").writeTo(path);
  ServerProcess server;
  // Even i go out as stateless lines and odd i as legacy lines. All ten are written before any
  // reply is read, so the changing calls on one file can overlap.
  const int kCalls = 10;
  for (int i = 0; i < kCalls; ++i) {
    std::string arguments =
        nlohmann::json({{"path", path}, {"name", "N" + std::to_string(i)}, {"ref", "Sheet1!$A$1"}})
            .dump();
    std::string params = R"("name":"add_named_range","arguments":)" + arguments;
    if (i % 2 == 0) {
      server.send(stateless(std::to_string(i), "tools/call", params));
    } else {
      server.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                  R"(,"method":"tools/call","params":{)" + params + "}}");
    }
  }
  for (int i = 0; i < kCalls; ++i) {
    // Replies are picked by id because they may arrive in any order; value() throws if none
    // arrives within 60 seconds.
    std::string line = server.responseWithId(std::to_string(i), std::chrono::seconds(60)).value();
    EXPECT_FALSE(toolIsError(line)) << line;
  }
  std::string listed = server.request(stateless("99", "tools/call",
                                                R"("name":"list_named_ranges","arguments":)" +
                                                    nlohmann::json({{"path", path}}).dump()),
                                      "99");
  // Ten distinct names listed means no add was lost when the calls overlapped.
  EXPECT_EQ(nlohmann::json::parse(toolText(listed)).size(), static_cast<size_t>(kCalls)) << listed;
}

}  // namespace
}  // namespace tabulon::testing
