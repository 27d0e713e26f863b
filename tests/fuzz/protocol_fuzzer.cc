// One input line through the server's message handling: parse, dispatch, and the response as
// it is written. Tool calls are pointed below a directory that does not exist, so that no file
// is read or written whatever the input names.
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "server/dispatch.h"
#include "server/tools.h"

namespace {

using tabulon::server::Reply;

constexpr std::string_view kMissingDirectory = "/nonexistent-tabulon-fuzz/";

void redirectPath(nlohmann::json& message) {
  if (!message.is_object()) return;
  auto params = message.find("params");
  if (params == message.end() || !params->is_object()) return;
  auto arguments = params->find("arguments");
  if (arguments == params->end() || !arguments->is_object()) return;
  auto path = arguments->find("path");
  if (path == arguments->end() || !path->is_string()) return;
  *path = std::string(kMissingDirectory) + path->get<std::string>();
}

std::string render(const Reply& reply) {
  std::string line = reply.head;
  if (reply.toolResult) {
    std::string text = reply.toolResult->text();
    // The head ends inside the text item's string; the text goes in escaped, as the output
    // channel writes it.
    std::string escaped =
        nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    line += escaped.substr(1, escaped.size() - 2);
    line += reply.tail;
  }
  return line;
}

// Every response is one line of JSON: a JSON-RPC 2.0 object answering the request's id.
void checkReply(const Reply& reply, const nlohmann::json* request) {
  std::string line = render(reply);
  FUZZ_CHECK(line.find('\n') == std::string::npos);
  nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
  FUZZ_CHECK(!parsed.is_discarded());
  FUZZ_CHECK(parsed.is_object());
  FUZZ_CHECK(parsed.value("jsonrpc", "") == "2.0");
  FUZZ_CHECK(parsed.contains("result") != parsed.contains("error"));
  FUZZ_CHECK(parsed.contains("id"));
  // A message that is no request object (a wrongly typed member included) is answered with a
  // null id; anything else carries the request's own id.
  bool notAMessage = parsed.contains("error") && parsed["error"].value("code", 0) == -32700;
  if (notAMessage || request == nullptr) {
    FUZZ_CHECK(parsed["id"].is_null());
  } else if (request->contains("id")) {
    FUZZ_CHECK(parsed["id"] == (*request)["id"]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::unique_ptr<tabulon::server::Server> server = tabulon::server::newMCPServer();
  std::string_view line(reinterpret_cast<const char*>(data), size);
  tabulon::Result<nlohmann::json> message = tabulon::server::parseMessage(line);
  if (!message.ok()) {
    checkReply(tabulon::server::parseErrorReply(message.error().message()), nullptr);
    return 0;
  }
  // The message is built by the server's own two passes: it must be what the library's parser
  // builds from the same text.
  nlohmann::json library = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!library.is_discarded()) FUZZ_CHECK(library == message.value());
  nlohmann::json request = std::move(message.value());
  redirectPath(request);
  nlohmann::json copy = request;
  std::optional<Reply> reply = server->dispatch(std::move(request));
  if (reply) checkReply(*reply, &copy);
  return 0;
}
