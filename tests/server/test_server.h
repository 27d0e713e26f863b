#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/arguments.h"
#include "server/dispatch.h"

namespace tabulon::server::testing {

// A server with two small tools: "echo" returns its "text" argument as a JSON string, "fail"
// returns an error result.
inline std::unique_ptr<Server> testServer() {
  auto server = std::make_unique<Server>("tabulon", "0.1.7");
  server->registry().add(
      {"echo", "Echo", {{"text", ParameterType::kString, "Text", true}}}, [](const ToolCall& call) {
        Result<std::string> text = requiredString(call.arguments, "text");
        if (!text.ok()) return errorResult(text.error().message());
        return jsonResult([value = text.value()](JsonWriter& w) { w.string(value); });
      });
  server->registry().add({"fail", "Fail", {}},
                         [](const ToolCall&) { return errorResult("it failed: \"why\""); });
  return server;
}

// The line the server answers one input line with, without its line feed; "" for none.
inline std::string dispatchLine(const Server& server, std::string_view line) {
  Result<nlohmann::json> message = parseMessage(line);
  if (!message.ok()) return replyLine(parseErrorReply(message.error().message()));
  std::optional<Reply> reply = server.dispatch(message.value());
  return reply ? replyLine(*reply) : "";
}

}  // namespace tabulon::server::testing
