#pragma once

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "server/tool_registry.h"
#include "server/tool_result.h"

namespace tabulon::server {

enum class JsonRpcCode {
  kParseError = -32700,
  kInvalidRequest = -32600,
  kMethodNotFound = -32601,
  kInvalidParams = -32602,
  kUnsupportedProtocolVersion = -32022,
};

// Messages nested deeper than this are refused before they are parsed.
inline constexpr size_t kMaxJsonDepth = 10000;
// A message's parsed form may take at most kParsedBytesPerLineByte bytes for each byte of its
// line, plus kParsedAllowanceBytes; a line whose parsed form would take more is refused before it
// is built. Arrays of numbers take 8 bytes per byte of text, short strings up to 16; floods of
// empty objects or arrays, which take up to 27, are what this refuses.
inline constexpr size_t kParsedBytesPerLineByte = 16;
inline constexpr size_t kParsedAllowanceBytes = size_t{64} << 20;

// One message to write, as compact JSON without its line feed. For a tool call's answer `head`
// ends inside the text item, where the result text goes (escaped as a string), followed by
// `tail`; otherwise `head` is the whole message.
struct Reply {
  std::string head;
  std::optional<ToolResult> toolResult;
  std::string tail;
};

// Writes a reply as its message line, line feed included: the head, then for a tool call's
// answer the result text escaped as a JSON string (the text its embed() kept, else produced on
// the way out) and the tail. The line is handed to `flush` in pieces of at least `flushBytes` and
// a last, shorter one; `flush` consumes each piece (and may clear it).
void writeReplyLine(const Reply& reply, size_t flushBytes,
                    const std::function<void(std::string&)>& flush);

// The whole message line of a reply, without its line feed.
std::string replyLine(const Reply& reply);

// What follows the text of a tool result in its response to a request without
// "io.modelcontextprotocol/protocolVersion" in its "_meta".
std::string_view toolResultTail(const ToolResult& result);

// The protocol revision a request whose "_meta" names its version is served under.
inline constexpr std::string_view kStatelessProtocolVersion = "2026-07-28";

// True for a message whose "params" has a "_meta" object holding
// "io.modelcontextprotocol/protocolVersion": it is served under kStatelessProtocolVersion, on its
// own, whatever came before it.
bool hasProtocolVersionMeta(const nlohmann::json& message);

// The "requestId" (a string or a number) of a "notifications/cancelled" notification.
std::optional<nlohmann::json> cancelledRequestId(const nlohmann::json& message);

// The answer to a line that could not be parsed: -32700 with the message, "id" null.
Reply parseErrorReply(std::string_view message = "Parse error");

// Parses one input line. Bytes that are not valid UTF-8, and escapes of unpaired UTF-16
// surrogates, read as U+FFFD; a tool call's "path" argument that held such a byte or escape
// becomes a binary value instead of a string, so that no call reaches the other file that U+FFFD
// would name. Fails with the message its -32700 answer carries: "Parse error" for a line that is
// not one JSON value or is nested deeper than kMaxJsonDepth; `Request too large: parsing it would
// take more than 16 times its size in memory` for one whose parsed form would pass the bound
// above, or `Request too large: not enough memory to parse it` when memory runs out on the way.
Result<nlohmann::json> parseMessage(std::string_view line);

// The error text for a tool call whose "path" held a byte that is not UTF-8 or an unpaired
// surrogate (see parseMessage), or nothing for any other call.
std::optional<std::string> repairedPathMessage(const nlohmann::json& arguments);

// True for a JSON object whose "method" is exactly "tools/call".
bool isToolCall(const nlohmann::json& message);

// Standard Base64 (RFC 4648 section 4), with padding.
Result<std::string> decodeBase64(std::string_view text);

// The protocol server: identity, tool capability and the tool registry.
class Server {
 public:
  Server(std::string name, std::string version);

  ToolRegistry& registry() { return registry_; }
  const ToolRegistry& registry() const { return registry_; }

  // Instructions in place of the default ones: initialize then carries them after "serverInfo"
  // and server/discover answers with them, its "cacheScope" "private" when `privateScope` (they
  // name this user's folders). Called before serving.
  void setInstructions(std::string instructions, bool privateScope);

  // Answers one parsed message; nothing for notifications and the client's own responses.
  // Safe to call from several threads at once once the registry is filled.
  std::optional<Reply> dispatch(nlohmann::json message) const;

 private:
  Reply initialize(const nlohmann::json& id, const nlohmann::json& params) const;
  Reply listTools(const nlohmann::json& id, const nlohmann::json& params, bool stateless) const;
  Reply callTool(const nlohmann::json& id, ToolCall call, bool stateless) const;
  std::optional<Reply> dispatchStateless(const nlohmann::json& id, nlohmann::json& message) const;
  Reply discover(const nlohmann::json& id) const;
  // Writes the "_meta" member that names this server in every stateless result.
  // The server's name and version as an object.
  void writeServerInfo(JsonWriter& w) const;
  void writeServerInfoMeta(JsonWriter& writer) const;

  std::string name_;
  std::string version_;
  std::optional<std::string> instructions_;
  bool privateDiscovery_ = false;
  ToolRegistry registry_;
};

}  // namespace tabulon::server
