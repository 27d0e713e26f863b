/*
 * End-to-end tests that start the server as a child process through ServerProcess, write JSON-RPC
 * lines to its input and compare each answer line to exact expected text. They cover the
 * handshake, replies to malformed or unsupported lines, argument checks on tool calls, the tool
 * listing and its cursor, limits on line size and nesting, end of input and stop signals. Each
 * test starts its own server, and some start one per case, so no state carries between tests.
 * Stderr must hold only kBanner, plus one error line when a stop signal ends the run. Workbooks
 * come from PackageBuilder in a TempDir or are copied from the corpus.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/package_builder.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace tabulon::testing {
namespace {

using nlohmann::ordered_json;

// The whole of stderr in a normal run; tests compare stderrText to it exactly, so any extra logged
// line fails them.
constexpr char kBanner[] = "Tabulon Server running on stdio\n";

// Messages other than tool calls are answered in arrival order, so each request line is
// followed by its answer (or, for a notification, by nothing before the next answer).
TEST(ProtocolTest, AnswersEachRequestLineExactly) {
  // A null response means the server must write nothing for that request. The first five cases
  // show the reply's protocolVersion echoing the two known requested versions, and a fixed one
  // otherwise, with an unknown version answered differently from an absent or empty one. An empty
  // line and a lone CR are parse errors with a null id, while an array or a batch gets a different
  // message. A wrong jsonrpc version keeps the request's id, an id of 7.0 comes back as 7, invalid
  // UTF-8 is replaced by U+FFFD, and a trailing CR is dropped.
  const struct {
    const char* request;
    const char* response;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{"listChanged":true}},"serverInfo":{"name":"tabulon","version":"0.1.7"}}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})",
       R"({"jsonrpc":"2.0","id":2,"result":{"protocolVersion":"2024-11-05","capabilities":{"tools":{"listChanged":true}},"serverInfo":{"name":"tabulon","version":"0.1.7"}}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":{"protocolVersion":"1999-01-01"}})",
       R"({"jsonrpc":"2.0","id":3,"result":{"protocolVersion":"2025-11-25","capabilities":{"tools":{"listChanged":true}},"serverInfo":{"name":"tabulon","version":"0.1.7"}}})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"initialize","params":{}})",
       R"({"jsonrpc":"2.0","id":4,"result":{"protocolVersion":"2025-03-26","capabilities":{"tools":{"listChanged":true}},"serverInfo":{"name":"tabulon","version":"0.1.7"}}})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"initialize","params":{"protocolVersion":""}})",
       R"({"jsonrpc":"2.0","id":5,"result":{"protocolVersion":"2025-03-26","capabilities":{"tools":{"listChanged":true}},"serverInfo":{"name":"tabulon","version":"0.1.7"}}})"},
      {"", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {"[]",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Failed to parse message"}})"},
      {R"([{"jsonrpc":"2.0","id":6,"method":"ping"}])",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Failed to parse message"}})"},
      {R"({"jsonrpc":"1.0","id":3,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,"message":"Invalid JSON-RPC version"}})"},
      {R"({"jsonrpc":"2.0","id":"abc","method":"ping"})",
       R"({"jsonrpc":"2.0","id":"abc","result":{}})"},
      {R"({"jsonrpc":"2.0","id":7.0,"method":"ping"})", R"({"jsonrpc":"2.0","id":7,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":8,"method":"resources/list"})",
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32601,"message":"resources not supported"}})"},
      {R"({"jsonrpc":"2.0","id":9,"method":"foo"})",
       R"({"jsonrpc":"2.0","id":9,"error":{"code":-32601,"message":"Method foo not found"}})"},
      {"{\"jsonrpc\":\"2.0\",\"id\":\"i\xff\",\"method\":\"f\xc3\"}",
       "{\"jsonrpc\":\"2.0\",\"id\":\"i\xef\xbf\xbd\",\"error\":{\"code\":-32601,\"message\":"
       "\"Method "
       "f\xef\xbf\xbd not found\"}}"},
      {"\r", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {R"({"jsonrpc":"2.0","id":10,"method":"ping"})"
       "\r",
       R"({"jsonrpc":"2.0","id":10,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":11,"method":"tools/list","params":{"cursor":"%%%"}})",
       R"({"jsonrpc":"2.0","id":11,"error":{"code":-32602,"message":"invalid Base64: length is not a multiple of 4"}})"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", nullptr},
      {R"({"jsonrpc":"2.0","method":"foo","params":{}})", nullptr},
      {R"({"jsonrpc":"2.0","id":12,"result":{}})", nullptr},
      {R"({"jsonrpc":"2.0","id":13,"method":"ping"})", R"({"jsonrpc":"2.0","id":13,"result":{}})"},
  };
  // One server serves every case, so the repeated initialize calls all go to the same connection
  // and the order of the cases matters.
  ServerProcess server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    server.send(c.request);
    // If the server answered a notification or a client response anyway, that line would be read
    // as the next case's answer and fail there. The final ping shows nothing was left queued.
    if (c.response == nullptr) continue;
    EXPECT_EQ(server.readLine(), c.response);
  }
  // Closing input must end the server: no further line within 5 seconds, exit status 0 and nothing
  // but the banner on stderr.
  server.closeInput();
  EXPECT_EQ(server.readLine(std::chrono::seconds(5)), std::nullopt);
  EXPECT_EQ(server.wait(), 0);
  EXPECT_EQ(server.stderrText(), kBanner);
}

// Each case gets a fresh server that never saw initialize, so tools/call has to work without the
// handshake. An unknown name, matched case-sensitively as LIST_SHEETS shows, and absent params are
// JSON-RPC errors (-32602). Argument problems are tool results with isError true instead.
// Arguments given as an array count as absent, arguments are checked in turn with path first, and
// an extra argument is ignored.
TEST(ProtocolTest, ToolCallsAreRoutedBeforeAnyInitialize) {
  // The expected text comes from missingFileError and is JSON-encoded with dump, so quotes and
  // escapes match the server's encoding of the same text.
  const std::string missing =
      R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":)" +
      nlohmann::json(missingFileError("/nonexistent/dir/a.xlsx")).dump() + R"(}],"isError":true}})";
  const struct {
    const char* params;
    std::string response;
  } cases[] = {
      {R"({"name":"no_such_tool","arguments":{}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"tool 'no_such_tool' not found: tool not found"}})"},
      {R"({"name":"LIST_SHEETS"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"tool 'LIST_SHEETS' not found: tool not found"}})"},
      {nullptr,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"tool '' not found: tool not found"}})"},
      {R"({"name":"list_sheets"})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"required argument \"path\" not found"}],"isError":true}})"},
      {R"({"name":"list_sheets","arguments":["path"]})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"required argument \"path\" not found"}],"isError":true}})"},
      {R"({"name":"list_sheets","arguments":{"path":5}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"argument \"path\" is not a string"}],"isError":true}})"},
      {R"({"name":"list_sheets","arguments":{"path":null}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"argument \"path\" is not a string"}],"isError":true}})"},
      {R"({"name":"read_excel_range","arguments":{"path":"a.xlsx"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"required argument \"sheetName\" not found"}],"isError":true}})"},
      {R"({"name":"read_excel_range","arguments":{"path":1}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"argument \"path\" is not a string"}],"isError":true}})"},
      {R"({"name":"get_cell_formula","arguments":{"path":"a","sheetName":"S","cell":false}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"argument \"cell\" is not a string"}],"isError":true}})"},
      {R"({"name":"add_named_range","arguments":{"path":"a","name":"N","comment":"c"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"required argument \"ref\" not found"}],"isError":true}})"},
      {R"({"name":"edit_named_range","arguments":{"path":"a","newName":"N"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"required argument \"name\" not found"}],"isError":true}})"},
      {R"({"name":"remove_named_range","arguments":{"name":"N"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"required argument \"path\" not found"}],"isError":true}})"},
      {R"({"name":"list_data_validations","arguments":{"path":"a","sheetName":{}}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"argument \"sheetName\" is not a string"}],"isError":true}})"},
      {R"({"name":"list_sheets","arguments":{"path":"/nonexistent/dir/a.xlsx","extra":1}})",
       missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params == nullptr ? "no params" : c.params);
    ServerProcess server;
    std::string line = R"({"jsonrpc":"2.0","id":1,"method":"tools/call")";
    // A null params entry leaves the key out entirely, which yields the "tool '' not found" reply.
    if (c.params != nullptr) line += std::string(R"(,"params":)") + c.params;
    line += "}";
    EXPECT_EQ(server.request(line, "1"), c.response);
    server.closeInput();
    EXPECT_EQ(server.wait(), 0);
    EXPECT_EQ(server.stderrText(), kBanner);  // nothing about a tool call is logged
  }
}

// One property of a tool's inputSchema as the listing must show it.
struct ExpectedParameter {
  const char* name;
  const char* type;
  const char* description;
};

// One tool as tools/list must return it; expectTool checks every field against the server's JSON.
struct ExpectedTool {
  const char* name;
  const char* description;
  // Compared in order against the listing's keys, which is why the entries below are sorted by
  // name.
  std::vector<ExpectedParameter> properties;  // in the listing's order
  // Compared in this order, which is not alphabetical: it follows the tool's own list.
  std::vector<std::string> required;
  // Chooses which of the two fixed annotation sets in expectTool the tool must carry.
  bool readOnly = false;
};

// The eight tools in the order the listing must give them, alphabetical by name. The
// function-local static is built once and shared by every caller.
const std::vector<ExpectedTool>& catalogue() {
  static const std::vector<ExpectedTool> tools = {
      {"add_named_range",
       "Add or update a named range (defined name) in an Excel file",
       {{"comment", "string", "Optional comment for the named range"},
        {"name", "string", "Name for the named range"},
        {"path", "string", "Path to the Excel file"},
        {"ref", "string", "Reference for the named range (e.g., \"Sheet1!A1:B2\")"}},
       {"path", "name", "ref"}},
      {"edit_named_range",
       "Edit an existing named range (defined name) in an Excel file. Errors if the range does "
       "not exist. All fields except path and name are optional.",
       {{"clearComment", "boolean", "Set to true to remove the comment entirely"},
        {"name", "string", "Current name of the named range to edit"},
        {"newComment", "string", "New comment for the named range (omit to keep current comment)"},
        {"newName", "string", "New name for the named range (omit to keep current name)"},
        {"newRef", "string",
         "New reference for the named range (e.g., \"Sheet1!A1:B2\"; omit to keep current "
         "reference)"},
        {"path", "string", "Path to the Excel file"}},
       {"path", "name"}},
      {"get_cell_formula",
       "Get the formula for a single cell in an Excel sheet",
       {{"cell", "string", "Cell reference to inspect (e.g., \"C5\")"},
        {"path", "string", "Path to the Excel file"},
        {"sheetName", "string", "Name of the sheet containing the cell"}},
       {"path", "sheetName", "cell"},
       true},
      {"list_data_validations",
       "List all data validations in a worksheet",
       {{"path", "string", "Path to the Excel file"},
        {"sheetName", "string", "Name of the worksheet to inspect"}},
       {"path", "sheetName"},
       true},
      {"list_named_ranges",
       "List all named ranges (defined names) in an Excel file",
       {{"path", "string", "Path to the Excel file"}},
       {"path"},
       true},
      {"list_sheets",
       "List all sheet names in an Excel file",
       {{"path", "string", "Path to the Excel file"}},
       {"path"},
       true},
      {"read_excel_range",
       "Read a specific range from an Excel sheet and return as JSON",
       {{"path", "string", "Path to the Excel file"},
        {"range", "string", "Excel range to read (e.g., \"B6:D13\")"},
        {"sheetName", "string", "Name of the sheet to read"}},
       {"path", "sheetName", "range"},
       true},
      {"remove_named_range",
       "Remove a named range (defined name) from an Excel file",
       {{"name", "string", "Name of the named range to remove"},
        {"path", "string", "Path to the Excel file"}},
       {"path", "name"}},
  };
  return tools;
}

// ordered_json keeps insertion order, so this returns keys in the server's order, and tests that
// compare it also check key order.
std::vector<std::string> keys(const ordered_json& object) {
  std::vector<std::string> names;
  for (const auto& item : object.items()) names.push_back(item.key());
  return names;
}

// Checks key order and exact text at every level: the tool's four keys, the schema's three, and
// two keys per property.
void expectTool(const ordered_json& tool, const ExpectedTool& expected) {
  SCOPED_TRACE(expected.name);
  EXPECT_EQ(keys(tool),
            (std::vector<std::string>{"annotations", "description", "inputSchema", "name"}));
  // Comparing the dump as a string makes all four hints and their key order part of the check.
  EXPECT_EQ(
      tool["annotations"].dump(),
      expected.readOnly
          ? R"({"readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":true})"
          : R"({"readOnlyHint":false,"destructiveHint":true,"idempotentHint":false,"openWorldHint":true})");
  EXPECT_EQ(tool["description"], expected.description);
  EXPECT_EQ(tool["name"], expected.name);
  const ordered_json& schema = tool["inputSchema"];
  EXPECT_EQ(keys(schema), (std::vector<std::string>{"properties", "required", "type"}));
  EXPECT_EQ(schema["type"], "object");
  EXPECT_EQ(schema["required"].get<std::vector<std::string>>(), expected.required);
  std::vector<std::string> names;
  for (const ExpectedParameter& p : expected.properties) names.push_back(p.name);
  // ASSERT stops here so the loop below never looks up a property the listing lacks.
  ASSERT_EQ(keys(schema["properties"]), names);
  for (const ExpectedParameter& p : expected.properties) {
    const ordered_json& property = schema["properties"][p.name];
    EXPECT_EQ(keys(property), (std::vector<std::string>{"description", "type"}));
    EXPECT_EQ(property["description"], p.description);
    EXPECT_EQ(property["type"], p.type);
  }
}

// An empty params object must return the whole catalogue in one result, with no key besides tools.
TEST(ProtocolTest, ListsTheEightToolsInTheCommonForm) {
  ServerProcess server;
  ordered_json response = ordered_json::parse(
      server.request(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{}})", "1"));
  EXPECT_EQ(keys(response), (std::vector<std::string>{"jsonrpc", "id", "result"}));
  EXPECT_EQ(keys(response["result"]), (std::vector<std::string>{"tools"}));
  const ordered_json& tools = response["result"]["tools"];
  ASSERT_EQ(tools.size(), catalogue().size());
  for (size_t i = 0; i < tools.size(); ++i) expectTool(tools[i], catalogue()[i]);
}

// The cursor is Base64 and decodes to a name. Tools whose names sort at or before it are skipped,
// so a name no tool has still works: the "a" cursor keeps all eight and the "zzz" cursor keeps
// none. No page ever carries nextCursor.
TEST(ProtocolTest, CursorSkipsToolsUpToTheDecodedName) {
  const struct {
    const char* params;
    std::vector<std::string> names;
  } cases[] = {
      {R"({"cursor":"bGlzdF9zaGVldHM="})",
       {"read_excel_range", "remove_named_range"}},  // list_sheets
      {R"({"cursor":"YQ=="})",                       // "a"
       {"add_named_range", "edit_named_range", "get_cell_formula", "list_data_validations",
        "list_named_ranges", "list_sheets", "read_excel_range", "remove_named_range"}},
      {R"({"cursor":"enp6"})", {}},  // "zzz"
      {R"({"cursor":""})",
       {"add_named_range", "edit_named_range", "get_cell_formula", "list_data_validations",
        "list_named_ranges", "list_sheets", "read_excel_range", "remove_named_range"}},
  };
  // All cases reuse id 1 on one server, which works because each request is read back before the
  // next is sent.
  ServerProcess server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    nlohmann::json response = nlohmann::json::parse(server.request(
        std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":)") + c.params + "}",
        "1"));
    std::vector<std::string> names;
    for (const auto& tool : response["result"]["tools"]) names.push_back(tool["name"]);
    EXPECT_EQ(names, c.names);
    EXPECT_FALSE(response["result"].contains("nextCursor"));
  }
}

// On failure a result holds content then isError, with one item of type then text. On success
// isError is left out entirely rather than set to false.
TEST(ProtocolTest, ToolResultsCarryOneTextItemAndIsErrorOnlyOnFailure) {
  TABULON_NEED_CORPUS();
  TempDir dir;
  std::string path = copyCorpusFile("calamine__date.xlsx", dir);
  ServerProcess server;
  ordered_json failed = ordered_json::parse(server.callTool("list_sheets", R"({"path":""})"));
  EXPECT_EQ(keys(failed["result"]), (std::vector<std::string>{"content", "isError"}));
  EXPECT_EQ(failed["result"]["isError"], true);
  ASSERT_EQ(failed["result"]["content"].size(), 1u);
  EXPECT_EQ(keys(failed["result"]["content"][0]), (std::vector<std::string>{"type", "text"}));

  ordered_json listed =
      ordered_json::parse(server.callTool("list_sheets", nlohmann::json({{"path", path}}).dump()));
  ASSERT_FALSE(listed["result"].contains("isError")) << listed.dump();
  EXPECT_EQ(keys(listed["result"]), (std::vector<std::string>{"content"}));
  ASSERT_EQ(listed["result"]["content"].size(), 1u);
  std::string text = listed["result"]["content"][0]["text"];
  // The success text is a JSON array pretty-printed with a two-space indent, which the "\n  \""
  // search checks.
  EXPECT_EQ(text.front(), '[');
  EXPECT_EQ(text.back(), ']');
  EXPECT_NE(text.find("\n  \""), std::string::npos);
}

TEST(ProtocolTest, SheetNamesWithMarkupTravelEscapedTwice) {
  TempDir dir;
  std::string path = dir.file("markup.xlsx");
  PackageBuilder().sheet("a<b>&c").sheet("q\"uote").writeTo(path);
  ServerProcess server;
  std::string line = server.callTool("list_sheets", nlohmann::json({{"path", path}}).dump());
  ASSERT_FALSE(toolIsError(line)) << toolText(line);
  EXPECT_NE(line.find(R"(\"a\\u003cb\\u003e\\u0026c\")"), std::string::npos) << line;
  EXPECT_EQ(toolText(line), "[\n  \"a\\u003cb\\u003e\\u0026c\",\n  \"q\\\"uote\"\n]");
}

TEST(ProtocolTest, FiftyMegabyteLineIsAnswered) {
  ServerProcess server;
  // 50u << 20 is 52,428,800 bytes of padding, well under the 64 MiB line limit tested further
  // down.
  std::string big(50u << 20, 'x');
  std::string line =
      R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"_meta":{"pad":")" + big + "\"}}}";
  // Generous deadlines: parsing 50 MB twice is slow under the sanitizers.
  EXPECT_EQ(server.request(line, "1", std::chrono::minutes(5)),
            R"({"jsonrpc":"2.0","id":1,"result":{}})");
  // The padding sits among the tool's arguments, is ignored, and the path type check still
  // produces the answer.
  std::string call =
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"list_sheets","arguments":{"path":5,"pad":")" +
      big + "\"}}}";
  EXPECT_EQ(toolText(server.request(call, "2", std::chrono::minutes(5))),
            R"(argument "path" is not a string)");
}

// A request line costs memory in proportion to its size or is refused: one longer than the line
// limit, and one whose parsed form would take more than 16 times its size (20 MiB of empty
// objects would take about 540 MiB, 40 MiB of empty arrays about 750 MiB), get an error and
// nothing else, and the next request is answered. 20 MiB of zeros, at 8 times, is served.
TEST(ProtocolTest, HugeLinesAreRefusedOrServedInProportionToTheirSize) {
  // Builds "[item,item,...]" until it reaches at least the given number of bytes, so it overshoots
  // by less than one item plus a comma. The reserve leaves room for that overshoot and the wrapper
  // text.
  auto padded = [](const std::string& item, size_t bytes) {
    std::string pad = "[" + item;
    pad.reserve(bytes + 100);
    while (pad.size() < bytes) pad += "," + item;
    return R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"_meta":{"pad":)" + pad + "]}}}";
  };
  const std::string ok = R"({"jsonrpc":"2.0","id":1,"result":{}})";
  // The first line is one byte over 64 MiB (67,108,865 spaces) and is refused by size alone. The
  // next two are refused by their estimated parsed size.
  const struct {
    std::string line;
    std::string response;
  } cases[] = {
      {std::string((64u << 20) + 1, ' '),
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Request too large: the line is longer than 64 MiB"}})"},
      // Objects each holding an empty array: about 21 times the line with libc++ (the zig
      // builds) and 27 with libstdc++; a line of bare "{}" costs 16 times with libc++, within
      // the bound there.
      {padded(R"({"":[]})", 20u << 20),
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Request too large: parsing it would take more than 16 times its size in memory"}})"},
      {padded("[]", 40u << 20),
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Request too large: parsing it would take more than 16 times its size in memory"}})"},
      {padded("0", 20u << 20), ok},
  };
  ServerProcess server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.response);
    server.send(c.line);
    EXPECT_EQ(server.readLine(std::chrono::minutes(5)), c.response);
    // The ping after each large line must still be answered, so a refused or costly line leaves
    // the server running.
    EXPECT_EQ(server.request(R"({"jsonrpc":"2.0","id":2,"method":"ping"})", "2"),
              R"({"jsonrpc":"2.0","id":2,"result":{}})");
  }
}

TEST(ProtocolTest, DeeplyNestedMessageIsAParseError) {
  ServerProcess server;
  // 100,000 nested arrays, then 100,000 nested one-key objects, each closed with as many brackets.
  // Both must get a parse error with a null id rather than crash the server.
  for (const std::string& open : {std::string("["), std::string("{\"a\":")}) {
    std::string line;
    for (int i = 0; i < 100000; ++i) line += open;
    server.send(line + std::string(100000, open == "[" ? ']' : '}'));
    EXPECT_EQ(server.readLine(),
              R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
  }
  // Nesting just inside the limit reaches the handler, which only looks at the top level.
  std::string arguments = R"({"path":)" + std::string(9990, '[') + std::string(9990, ']') + "}";
  EXPECT_EQ(toolText(server.callTool("list_sheets", arguments)),
            R"(argument "path" is not a string)");
  // The ping shows the server is still serving after those refusals.
  EXPECT_EQ(server.request(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "1"),
            R"({"jsonrpc":"2.0","id":1,"result":{}})");
}

// The second request has no line feed before input closes, so only id 1 gets an answer, and the
// server then exits 0 without writing more.
TEST(ProtocolTest, FinalLineWithoutLineFeedIsNotProcessed) {
  ServerProcess server;
  server.sendRaw(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                 "\n"
                 R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  server.closeInput();
  EXPECT_EQ(server.readLine(), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  EXPECT_EQ(server.readLine(std::chrono::seconds(5)), std::nullopt);
  EXPECT_EQ(server.wait(), 0);
}

// Forty tool calls go out in one write and input closes at once. Answers may come in any order,
// but each id must appear exactly once with its own missing-file text before the process exits 0.
TEST(ProtocolTest, EndOfInputAnswersQueuedCallsThenExitsZero) {
  ServerProcess server;
  std::string lines;
  for (int id = 1; id <= 40; ++id) {
    lines +=
        R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
        R"(,"method":"tools/call","params":{"name":"list_sheets","arguments":{"path":"/nonexistent/)" +
        std::to_string(id) +
        R"(.xlsx"}}})"
        "\n";
  }
  server.sendRaw(lines);
  server.closeInput();
  // Sized 41 so ids 1 to 40 index it directly; entry 0 is never used.
  std::vector<bool> answered(41, false);
  for (int i = 0; i < 40; ++i) {
    std::optional<std::string> line = server.readLine();
    ASSERT_TRUE(line.has_value()) << "after " << i << " answers";
    int id = std::stoi(responseId(*line));
    EXPECT_FALSE(answered[id]);
    answered[id] = true;
    EXPECT_EQ(toolText(*line), missingFileError("/nonexistent/" + std::to_string(id) + ".xlsx"));
  }
  EXPECT_EQ(server.wait(), 0);
  EXPECT_EQ(server.stderrText(), kBanner);
}

TEST(ProtocolTest, StopSignalWhileWaitingForInputEndsWithContextCanceled) {
  // The ping round trip first shows the server is up and reading. Each stop signal must then end
  // it with status 1 and one error line after the banner.
  for (int sig : stopSignals()) {
    SCOPED_TRACE(sig);
    ServerProcess server;
    EXPECT_EQ(server.request(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "1"),
              R"({"jsonrpc":"2.0","id":1,"result":{}})");
    server.signal(sig);
    EXPECT_EQ(server.wait(), 1);
    EXPECT_EQ(server.stderrText(), std::string(kBanner) + "Server error: context canceled\n");
  }
}

// A range read big enough to take a while: 200 columns by 2,000 rows of numbers.
std::string bigSheetData() {
  std::string data;
  for (int row = 1; row <= 2000; ++row) {
    data += "<row r=\"" + std::to_string(row) + "\">";
    for (int col = 0; col < 200; ++col) {
      std::string name;
      // Bijective base-26 column name: index 0 gives c=1, so "A". Index 26 gives c=27, so 'A' and
      // then c=1 prepends 'A', so "AA". Index 199 gives c=200, so 'R', then c=7 gives 'G', so
      // "GR", the last column of the range read below.
      for (int c = col + 1; c > 0; c = (c - 1) / 26) name.insert(name.begin(), 'A' + (c - 1) % 26);
      data += "<c r=\"" + name + std::to_string(row) + "\"><v>" + std::to_string(row * col) +
              "</v></c>";
    }
    data += "</row>";
  }
  return data;
}

TEST(ProtocolTest, PingOvertakesSlowToolCalls) {
  TempDir dir;
  std::string path = dir.file("big.xlsx");
  PackageBuilder().sheet("Data", bigSheetData()).writeTo(path);
  ServerProcess server;
  std::string arguments =
      nlohmann::json({{"path", path}, {"sheetName", "Data"}, {"range", "A1:GR600"}}).dump();
  // The probe checks the read succeeds and records its answer text for comparison with the two
  // slow reads.
  std::string probe = server.callTool("read_excel_range", arguments);
  ASSERT_FALSE(toolIsError(probe)) << "read_excel_range: " << toolText(probe);
  for (int id : {1, 2}) {
    server.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                R"(,"method":"tools/call","params":{"name":"read_excel_range","arguments":)" +
                arguments + "}}");
  }
  // The ping is sent after both slow reads but must be answered first, so tool calls cannot block
  // the loop that answers other messages.
  server.send(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
  EXPECT_EQ(server.readLine(std::chrono::seconds(60)), R"({"jsonrpc":"2.0","id":3,"result":{}})");
  for (int i = 0; i < 2; ++i) {
    std::optional<std::string> line = server.readLine(std::chrono::seconds(60));
    ASSERT_TRUE(line.has_value());
    // Both reads must still finish with the same text as the probe.
    EXPECT_EQ(toolText(*line), toolText(probe));
  }
}

// A stop that comes while a long answer is being written lets that line finish: what the server
// leaves on its output is whole lines, and it ends as any stop does. The client reads nothing
// until a while after the stop, so that the answer is stuck in a full pipe when it comes.
TEST(ProtocolTest, StopDuringALongAnswerLeavesNoHalfLine) {
  TempDir dir;
  std::string path = dir.file("big.xlsx");
  PackageBuilder().sheet("Data", bigSheetData()).writeTo(path);
  std::string arguments =
      nlohmann::json({{"path", path}, {"sheetName", "Data"}, {"range", "A1:GR600"}}).dump();
  for (int sig : stopSignals()) {
    SCOPED_TRACE(sig);
    // A fresh server for each signal, since each one ends the process.
    ServerProcess server;
    server.send(
        R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"read_excel_range","arguments":)" +
        arguments + "}}");
    // Time to start the answer; a stop before it starts leaves no line, which passes too.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    server.signal(sig);
    // A client busy elsewhere for a moment: it reads only after the server's grace period.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    std::vector<std::string> lines;
    while (std::optional<std::string> line = server.readLine()) lines.push_back(*line);
    // Bytes after the last line feed would be a half-written answer.
    EXPECT_EQ(server.unfinishedOutput().size(), 0u) << "a line without its line feed";
    // Zero lines is allowed, since the stop may land before the answer starts. One line must be
    // the id 7 read, complete and successful.
    ASSERT_LE(lines.size(), 1u);
    if (!lines.empty()) {
      EXPECT_EQ(responseId(lines[0]), "7");
      EXPECT_FALSE(toolIsError(lines[0])) << toolText(lines[0]);
    }
    // Even when the answer was written in full, the process ends as any stop does, with status 1
    // and the context-canceled line.
    EXPECT_EQ(server.wait(), 1);
    EXPECT_EQ(server.stderrText(), std::string(kBanner) + "Server error: context canceled\n");
  }
}

}  // namespace
}  // namespace tabulon::testing
