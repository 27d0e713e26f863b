#include "server/dispatch.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <exception>
#include <new>
#include <utility>
#include <vector>

#include "base/path.h"
#include "base/utf8.h"

namespace tabulon::server {

namespace {

constexpr std::string_view kDefaultProtocolVersion = "2025-03-26";
constexpr std::string_view kLatestProtocolVersion = "2025-11-25";
constexpr std::array<std::string_view, 4> kProtocolVersions = {"2025-11-25", "2025-06-18",
                                                               "2025-03-26", "2024-11-05"};

// Methods of capabilities this server does not have, with the capability's word.
struct UnsupportedMethod {
  std::string_view method;
  std::string_view capability;
};
constexpr std::array<UnsupportedMethod, 11> kUnsupportedMethods = {{
    {"resources/list", "resources"},
    {"resources/read", "resources"},
    {"resources/templates/list", "resources"},
    {"prompts/list", "prompts"},
    {"prompts/get", "prompts"},
    {"logging/setLevel", "logging"},
    {"completion/complete", "completions"},
    {"tasks/get", "tasks"},
    {"tasks/list", "tasks"},
    {"tasks/result", "tasks"},
    {"tasks/cancel", "tasks"},
}};

const nlohmann::json kNullId = nullptr;

constexpr std::string_view kProtocolVersionKey = "io.modelcontextprotocol/protocolVersion";
constexpr std::string_view kClientCapabilitiesKey = "io.modelcontextprotocol/clientCapabilities";
constexpr std::string_view kClientInfoKey = "io.modelcontextprotocol/clientInfo";
constexpr std::string_view kServerInfoKey = "io.modelcontextprotocol/serverInfo";
// How long a client may keep the discovery answer and the tool listing: the tools are fixed for
// the life of the binary.
constexpr long long kListingTtlMs = 3600000;
constexpr std::string_view kInstructions =
    "Tools to inspect and edit Excel workbooks (.xlsx) on this machine: list sheets, read cell "
    "ranges as JSON, read a cell's formula, list data validations, and list, add, edit or remove "
    "named ranges. Give every workbook path as an absolute path.";

// An id goes back as the client can match it: a string as the same string, an integer with
// exactly its digits (a client that keeps 64-bit ids would not recognise a rounded one), any
// other number in the shortest form that reads back as the same double (7.0 comes back 7).
void appendId(std::string& out, const nlohmann::json& id) {
  if (id.is_string()) {
    appendJsonString(out, id.get_ref<const std::string&>());
  } else if (id.is_number_unsigned()) {
    out.append(std::to_string(id.get<uint64_t>()));
  } else if (id.is_number_integer()) {
    out.append(std::to_string(id.get<int64_t>()));
  } else if (id.is_number()) {
    appendJsonNumber(out, id.get<double>());
  } else {
    out.append("null");
  }
}

std::string envelopeHead(const nlohmann::json& id) {
  std::string head = R"({"jsonrpc":"2.0","id":)";
  appendId(head, id);
  return head;
}

Reply errorReply(const nlohmann::json& id, JsonRpcCode code, std::string_view message) {
  std::string line = envelopeHead(id);
  line.append(R"(,"error":{"code":)");
  line.append(std::to_string(static_cast<int>(code)));
  line.append(R"(,"message":)");
  appendJsonString(line, message);
  line.append("}}");
  return Reply{std::move(line), std::nullopt, {}};
}

template <typename WriteResult>
Reply resultReply(const nlohmann::json& id, WriteResult writeResult) {
  std::string line = envelopeHead(id);
  line.append(R"(,"result":)");
  StringSink sink(line);
  JsonWriter writer(sink, JsonLayout::kCompact);
  writeResult(writer);
  line.push_back('}');
  return Reply{std::move(line), std::nullopt, {}};
}

// A member that is absent or null reads as absent.
const nlohmann::json* member(const nlohmann::json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// The "_meta" object of a message's "params", if there is one.
const nlohmann::json* requestMeta(const nlohmann::json& message) {
  const nlohmann::json* params = member(message, "params");
  if (params == nullptr) return nullptr;
  const nlohmann::json* meta = member(*params, "_meta");
  return meta != nullptr && meta->is_object() ? meta : nullptr;
}

Reply unsupportedVersionReply(const nlohmann::json& id, std::string_view requested) {
  std::string line = envelopeHead(id);
  line.append(R"(,"error":{"code":)");
  line.append(std::to_string(static_cast<int>(JsonRpcCode::kUnsupportedProtocolVersion)));
  line.append(R"(,"message":"Unsupported protocol version","data":{"supported":[)");
  appendJsonString(line, kStatelessProtocolVersion);
  line.append(R"(],"requested":)");
  appendJsonString(line, requested);
  line.append("}}}");
  return Reply{std::move(line), std::nullopt, {}};
}

// Checks that "params" is an object (or absent) and that the named members, when present, are
// strings. Returns the decoder's complaint, if any.
std::optional<std::string> checkParams(const nlohmann::json* params,
                                       std::initializer_list<std::string_view> stringMembers,
                                       std::initializer_list<std::string_view> objectMembers) {
  if (params == nullptr) return std::nullopt;
  if (!params->is_object()) return "params must be an object";
  for (std::string_view name : stringMembers) {
    const nlohmann::json* value = member(*params, name);
    if (value != nullptr && !value->is_string()) {
      return "params member " + quote(name) + " must be a string";
    }
  }
  for (std::string_view name : objectMembers) {
    const nlohmann::json* value = member(*params, name);
    if (value != nullptr && !value->is_object()) {
      return "params member " + quote(name) + " must be an object";
    }
  }
  return std::nullopt;
}

std::string stringMember(const nlohmann::json* object, std::string_view name) {
  if (object == nullptr) return "";
  const nlohmann::json* value = member(*object, name);
  return value == nullptr ? "" : value->get<std::string>();
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Counts nesting without parsing, so that a hostile message cannot drive the parser or any
// later recursive walk too deep.
bool nestedDeeperThan(std::string_view text, size_t limit) {
  size_t depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

// The text with every byte that is not part of valid UTF-8 replaced by `replacement` (U+FFFD),
// or nothing when the text is valid as it is.
std::optional<std::string> replaceInvalidUtf8(std::string_view text,
                                              uint32_t replacement = 0xFFFD) {
  size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    utf8::Decoded d = utf8::decode(text.substr(i));
    if (!d.valid) break;
    i += d.length;
  }
  if (i == text.size()) return std::nullopt;
  std::string out(text.substr(0, i));
  while (i < text.size()) {
    utf8::Decoded d = utf8::decode(text.substr(i));
    if (d.valid) {
      out.append(text.substr(i, d.length));
    } else {
      utf8::append(out, replacement);
    }
    i += d.length;
  }
  return out;
}

// The code unit of the six-character escape (backslash, "u", four hex digits) at `at`, or -1.
int escapedUnit(std::string_view text, size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int unit = 0;
  for (size_t i = at + 2; i < at + 6; ++i) {
    char c = text[i];
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

// The text with every escape of a UTF-16 surrogate (D800 to DFFF) that is not half of a pair (a
// high one, then a low one) replaced by `replacement`, the escape of U+FFFD or another of the same
// length, as invalid UTF-8 is; or nothing when there is none. An escaped backslash is passed over
// whole, so that a backslash written as an escape and followed by "ud800" stays text.
std::optional<std::string> replaceLoneSurrogates(std::string_view text,
                                                 std::string_view replacement = "\\uFFFD") {
  std::optional<std::string> out;
  size_t at = text.find('\\');
  while (at != std::string_view::npos && at + 1 < text.size()) {
    int unit = escapedUnit(text, at);
    size_t next = at + 2;
    if (unit >= 0xD800 && unit <= 0xDBFF && escapedUnit(text, at + 6) >= 0xDC00 &&
        escapedUnit(text, at + 6) <= 0xDFFF) {
      next = at + 12;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      if (!out) out.emplace(text);
      out->replace(at, 6, replacement);
      next = at + 6;
    } else if (unit >= 0) {
      next = at + 6;
    }
    at = text.find('\\', next);
  }
  return out;
}

// What glibc's allocator takes for a block of `bytes`: a header word, rounded up to 16 bytes,
// at least 32. Other allocators are close to it.
using ObjectMap = nlohmann::json::object_t;
using ArrayVector = nlohmann::json::array_t;

constexpr size_t heapBytes(size_t bytes) {
  return std::max<size_t>(32, (bytes + 8 + 15) & ~size_t{15});
}

// What the parsed form of a message takes, counted without building it: every value's slot,
// each container's and long string's own block, each object member's node. It also notes how
// many elements each array has, in the order the arrays start, so that the building pass can
// give each array exactly its room. Stops the parse as soon as the count passes the budget.
class MeasuringHandler : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit MeasuringHandler(size_t budget) : budget_(budget) {}

  bool overBudget() const { return bytes_ > budget_; }
  std::vector<uint32_t> takeArraySizes() { return std::move(arraySizes_); }

  bool null() override { return value(0); }
  bool boolean(bool) override { return value(0); }
  bool number_integer(number_integer_t) override { return value(0); }
  bool number_unsigned(number_unsigned_t) override { return value(0); }
  bool number_float(number_float_t, const string_t&) override { return value(0); }
  bool string(string_t& text) override { return value(stringBytes(text)); }
  bool binary(binary_t&) override { return value(heapBytes(sizeof(binary_t))); }
  bool start_object(std::size_t) override {
    if (!value(heapBytes(sizeof(ObjectMap)))) return false;
    open_.push_back(kObject);
    return true;
  }
  bool key(string_t& name) override {
    // A member is a node of the map: its links, its key and its value.
    return add(heapBytes(4 * sizeof(void*) + sizeof(ObjectMap::value_type)) +
               (name.size() < sizeof(string_t) / 2 ? 0 : heapBytes(name.size() + 1)));
  }
  bool end_object() override {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    // The array's block, and its size as noted here (with the room a growing vector keeps).
    if (!value(heapBytes(sizeof(ArrayVector)) + 2 * sizeof(uint32_t))) return false;
    open_.push_back(arraySizes_.size());
    arraySizes_.push_back(0);
    return true;
  }
  bool end_array() override {
    const uint32_t size = arraySizes_[open_.back()];
    open_.pop_back();
    return size == 0 || add(heapBytes(size_t{size} * sizeof(nlohmann::json)));
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  static constexpr size_t kObject = SIZE_MAX;

  static size_t stringBytes(const string_t& text) {
    // Short strings live inside the string object itself.
    return heapBytes(sizeof(string_t)) +
           (text.size() < sizeof(string_t) / 2 ? 0 : heapBytes(text.size() + 1));
  }

  // A value with its own blocks: its slot is an array element (counted with the array), a map
  // node's (counted with the key) or, at the top, a slot of its own.
  bool value(size_t ownBytes) {
    if (open_.empty()) ownBytes += sizeof(nlohmann::json);
    if (!open_.empty() && open_.back() != kObject) {
      if (++arraySizes_[open_.back()] == UINT32_MAX) return false;
    }
    return add(ownBytes);
  }

  bool add(size_t bytes) {
    bytes_ += bytes;
    return bytes_ <= budget_;
  }

  size_t budget_;
  size_t bytes_ = 0;
  std::vector<size_t> open_;  // the open containers: an index into arraySizes_, or kObject
  std::vector<uint32_t> arraySizes_;
};

// Builds the parsed form, giving each array the room MeasuringHandler found for it, so that no
// array grows by doubling and none keeps unused room.
class BuildingHandler : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit BuildingHandler(std::vector<uint32_t> arraySizes) : arraySizes_(std::move(arraySizes)) {}

  nlohmann::json take() { return std::move(root_); }

  bool null() override { return place(nullptr) != nullptr; }
  bool boolean(bool value) override { return place(value) != nullptr; }
  bool number_integer(number_integer_t value) override { return place(value) != nullptr; }
  bool number_unsigned(number_unsigned_t value) override { return place(value) != nullptr; }
  bool number_float(number_float_t value, const string_t&) override {
    return place(value) != nullptr;
  }
  bool string(string_t& text) override { return place(std::move(text)) != nullptr; }
  bool binary(binary_t& bytes) override {
    return place(nlohmann::json::binary(std::move(bytes))) != nullptr;
  }
  bool start_object(std::size_t) override {
    nlohmann::json* object = place(nlohmann::json::value_t::object);
    if (object == nullptr) return false;
    open_.push_back(object);
    return true;
  }
  // A repeated key keeps its last value, as nlohmann::json::parse does.
  bool key(string_t& name) override {
    member_ = &(*open_.back())[name];
    return true;
  }
  bool end_object() override {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    nlohmann::json* array = place(nlohmann::json::value_t::array);
    if (array == nullptr || nextArray_ >= arraySizes_.size()) return false;
    array->get_ref<ArrayVector&>().reserve(arraySizes_[nextArray_++]);
    open_.push_back(array);
    return true;
  }
  bool end_array() override {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // The new value's place: the top, the next element of the open array, or the member whose key
  // came last. A container's address stays valid while it is open: only the innermost open
  // container grows.
  template <typename Value>
  nlohmann::json* place(Value&& value) {
    if (open_.empty()) {
      root_ = nlohmann::json(std::forward<Value>(value));
      return &root_;
    }
    nlohmann::json* parent = open_.back();
    if (parent->is_array()) {
      ArrayVector& elements = parent->get_ref<ArrayVector&>();
      elements.emplace_back(std::forward<Value>(value));
      return &elements.back();
    }
    *member_ = nlohmann::json(std::forward<Value>(value));
    return member_;
  }

  std::vector<uint32_t> arraySizes_;
  size_t nextArray_ = 0;
  nlohmann::json root_;
  std::vector<nlohmann::json*> open_;
  nlohmann::json* member_ = nullptr;
};

// Frees a parsed message one value at a time, from the back of each container. nlohmann::json's
// own destructor first moves every element of a container into a stack of its own, which for a
// long array takes as much memory again as the array: a request's peak would double on its way
// out.
void dismantle(nlohmann::json& root) {
  std::vector<nlohmann::json> open;  // at most the nesting depth
  open.push_back(std::move(root));
  while (!open.empty()) {
    nlohmann::json next;
    nlohmann::json& top = open.back();
    if (top.is_array() && !top.empty()) {
      ArrayVector& elements = top.get_ref<ArrayVector&>();
      next = std::move(elements.back());
      elements.pop_back();
    } else if (top.is_object() && !top.empty()) {
      ObjectMap& members = top.get_ref<ObjectMap&>();
      auto last = std::prev(members.end());
      next = std::move(last->second);
      members.erase(last);
    } else {
      open.pop_back();
      continue;
    }
    if (next.is_structured() && !next.empty()) open.push_back(std::move(next));
  }
}

// Dismantles a message's parsed form when it goes out of scope.
class Dismantling {
 public:
  explicit Dismantling(nlohmann::json& value) : value_(value) {}
  ~Dismantling() { dismantle(value_); }
  Dismantling(const Dismantling&) = delete;
  Dismantling& operator=(const Dismantling&) = delete;

 private:
  nlohmann::json& value_;
};

// Reads a message's "params"."arguments"."path" string without building the message: the last
// such member, as the parsed form keeps it.
class PathReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  const std::optional<std::string>& path() const { return path_; }

  bool null() override { return value(nullptr); }
  bool boolean(bool) override { return value(nullptr); }
  bool number_integer(number_integer_t) override { return value(nullptr); }
  bool number_unsigned(number_unsigned_t) override { return value(nullptr); }
  bool number_float(number_float_t, const string_t&) override { return value(nullptr); }
  bool string(string_t& text) override { return value(&text); }
  bool binary(binary_t&) override { return value(nullptr); }
  bool start_object(std::size_t) override {
    value(nullptr);
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& name) override {
    keys_.back() = keys_.size() <= 3 ? name : std::string();
    return true;
  }
  bool end_object() override {
    keys_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    value(nullptr);
    keys_.emplace_back(kInArray);
    return true;
  }
  bool end_array() override {
    keys_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  static constexpr std::string_view kInArray = "\n[";  // no key of the three is this

  bool value(const std::string* text) {
    if (keys_.size() == 3 && keys_[0] == "params" && keys_[1] == "arguments" &&
        keys_[2] == "path") {
      path_ = text != nullptr ? std::optional<std::string>(*text) : std::nullopt;
    }
    return true;
  }

  std::vector<std::string> keys_;  // the key of each open object; kInArray for an array
  std::optional<std::string> path_;
};

// A stand-in for what the repair above replaces, other than U+FFFD: U+FDD0 is a noncharacter.
constexpr uint32_t kStandIn = 0xFDD0;
constexpr std::string_view kStandInEscape = "\\uFDD0";
constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

// The "path" argument of a tool call, when it is a string.
nlohmann::json* toolCallPath(nlohmann::json& message) {
  if (!isToolCall(message)) return nullptr;
  auto params = message.find("params");
  if (params == message.end() || !params->is_object()) return nullptr;
  auto arguments = params->find("arguments");
  if (arguments == params->end() || !arguments->is_object()) return nullptr;
  auto path = arguments->find("path");
  if (path == arguments->end() || !path->is_string()) return nullptr;
  return &*path;
}

// A path that held a byte that is not UTF-8, or an unpaired surrogate, reads as U+FFFD there and
// so names another file than the one meant. When the repaired line's tool call has a path with
// U+FFFD in it, the line is read again with another stand-in: a path that reads differently then
// came from the repair, not from a U+FFFD the client sent, and becomes a binary value (which no
// JSON text can give), so that the call refuses it.
void markRepairedPath(nlohmann::json& message, std::string_view line) {
  nlohmann::json* path = toolCallPath(message);
  if (path == nullptr ||
      path->get_ref<const std::string&>().find(kReplacementUtf8) == std::string::npos) {
    return;
  }
  std::optional<std::string> replaced = replaceInvalidUtf8(line, kStandIn);
  std::string_view text = replaced ? std::string_view(*replaced) : line;
  std::optional<std::string> paired = replaceLoneSurrogates(text, kStandInEscape);
  if (paired) text = *paired;
  PathReader other;
  nlohmann::json::sax_parse(text, &other);
  if (other.path() && *other.path() == path->get_ref<const std::string&>()) return;
  const std::string& repaired = path->get_ref<const std::string&>();
  *path = nlohmann::json::binary(std::vector<uint8_t>(repaired.begin(), repaired.end()));
}

}  // namespace

std::optional<std::string> repairedPathMessage(const nlohmann::json& arguments) {
  if (!arguments.is_object()) return std::nullopt;
  auto path = arguments.find("path");
  if (path == arguments.end() || !path->is_binary()) return std::nullopt;
  const std::vector<uint8_t>& bytes = path->get_binary();
  const std::string shown = normalizeFilePath(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return "failed to open file: the path " + quote(shown) +
         " held a byte that is not UTF-8 or an unpaired UTF-16 surrogate (shown here as "
         "U+FFFD), so it names no file exactly; send the path as valid UTF-8";
}

void writeReplyLine(const Reply& reply, size_t flushBytes,
                    const std::function<void(std::string&)>& flush) {
  std::string buffer = reply.head;
  if (reply.toolResult) {
    if (const std::string* text = reply.toolResult->embeddedText()) {
      std::string_view rest = *text;
      while (!rest.empty()) {
        size_t room = buffer.size() < flushBytes ? flushBytes - buffer.size() : rest.size();
        size_t take = std::min(rest.size(), room);
        buffer.append(rest.substr(0, take));
        rest.remove_prefix(take);
        if (buffer.size() >= flushBytes) flush(buffer);
      }
    } else {
      EmbeddedTextSink sink(buffer, flushBytes, flush);
      reply.toolResult->writeText(sink);
    }
    buffer.append(reply.tail);
  }
  buffer.push_back('\n');
  flush(buffer);
}

std::string replyLine(const Reply& reply) {
  std::string line;
  writeReplyLine(reply, SIZE_MAX, [&line](std::string& piece) {
    line.append(piece);
    piece.clear();
  });
  line.pop_back();
  return line;
}

std::string_view toolResultTail(const ToolResult& result) {
  return result.isError() ? R"("}],"isError":true}})" : R"("}]}})";
}

bool hasProtocolVersionMeta(const nlohmann::json& message) {
  const nlohmann::json* meta = requestMeta(message);
  return meta != nullptr && member(*meta, kProtocolVersionKey) != nullptr;
}

std::optional<nlohmann::json> cancelledRequestId(const nlohmann::json& message) {
  const nlohmann::json* method = member(message, "method");
  if (method == nullptr || *method != "notifications/cancelled" || message.contains("id")) {
    return std::nullopt;
  }
  const nlohmann::json* params = member(message, "params");
  if (params == nullptr) return std::nullopt;
  const nlohmann::json* requestId = member(*params, "requestId");
  if (requestId == nullptr || !(requestId->is_string() || requestId->is_number())) {
    return std::nullopt;
  }
  return *requestId;
}

Reply parseErrorReply(std::string_view message) {
  return errorReply(kNullId, JsonRpcCode::kParseError, message);
}

Result<nlohmann::json> parseMessage(std::string_view line) {
  const Error invalid("Parse error");
  if (nestedDeeperThan(line, kMaxJsonDepth)) return invalid;
  try {
    std::optional<std::string> replaced = replaceInvalidUtf8(line);
    std::string_view text = replaced ? std::string_view(*replaced) : line;
    std::optional<std::string> paired = replaceLoneSurrogates(text);
    if (paired) text = *paired;
    const size_t budget = kParsedBytesPerLineByte * line.size() + kParsedAllowanceBytes;
    MeasuringHandler measure(budget);
    if (!nlohmann::json::sax_parse(text, &measure)) {
      if (!measure.overBudget()) return invalid;
      return Error("Request too large: parsing it would take more than " +
                   std::to_string(kParsedBytesPerLineByte) + " times its size in memory");
    }
    BuildingHandler build(measure.takeArraySizes());
    if (!nlohmann::json::sax_parse(text, &build)) return invalid;
    nlohmann::json message = build.take();
    if (replaced || paired) markRepairedPath(message, line);
    return message;
  } catch (const std::bad_alloc&) {
    return Error("Request too large: not enough memory to parse it");
  } catch (const std::exception&) {
    return invalid;
  }
}

bool isToolCall(const nlohmann::json& message) {
  const nlohmann::json* method = member(message, "method");
  return method != nullptr && method->is_string() &&
         method->get_ref<const std::string&>() == "tools/call";
}

Result<std::string> decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return Error("invalid Base64: length is not a multiple of 4");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int v[4];
    int padding = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++padding;
        continue;
      }
      v[k] = base64Value(c);
      if (v[k] < 0 || padding > 0) {
        return Error("invalid Base64: unexpected character at byte " + std::to_string(i + k));
      }
    }
    uint32_t bits = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12) |
                    (static_cast<uint32_t>(v[2]) << 6) | static_cast<uint32_t>(v[3]);
    out.push_back(static_cast<char>(bits >> 16));
    if (padding < 2) out.push_back(static_cast<char>((bits >> 8) & 0xFF));
    if (padding < 1) out.push_back(static_cast<char>(bits & 0xFF));
  }
  return out;
}

Server::Server(std::string name, std::string version)
    : name_(std::move(name)), version_(std::move(version)) {}

std::optional<Reply> Server::dispatch(nlohmann::json message) const {
  Dismantling freed(message);
  // The envelope: an object whose "jsonrpc" and "method" are strings when present and whose
  // "id" is a string, a number or null.
  if (!message.is_object()) {
    return errorReply(kNullId, JsonRpcCode::kParseError, "Failed to parse message");
  }
  const nlohmann::json* jsonrpc = member(message, "jsonrpc");
  const nlohmann::json* method = member(message, "method");
  const nlohmann::json* id = member(message, "id");
  if ((jsonrpc != nullptr && !jsonrpc->is_string()) ||
      (method != nullptr && !method->is_string()) ||
      (id != nullptr && !id->is_string() && !id->is_number())) {
    return errorReply(kNullId, JsonRpcCode::kParseError, "Failed to parse message");
  }
  const nlohmann::json& replyId = id != nullptr ? *id : kNullId;
  if (jsonrpc == nullptr || jsonrpc->get_ref<const std::string&>() != "2.0") {
    return errorReply(replyId, JsonRpcCode::kInvalidRequest, "Invalid JSON-RPC version");
  }
  const nlohmann::json* params = member(message, "params");
  if (id == nullptr) {
    if (params != nullptr && !params->is_object()) {
      return errorReply(kNullId, JsonRpcCode::kParseError, "Failed to parse notification");
    }
    return std::nullopt;
  }
  if (message.contains("result")) return std::nullopt;
  if (hasProtocolVersionMeta(message)) return dispatchStateless(replyId, message);

  const std::string methodName = method != nullptr ? method->get<std::string>() : "";
  auto unparsable = [&](const std::string& problem) {
    return errorReply(replyId, JsonRpcCode::kInvalidRequest,
                      "unparsable " + methodName + " request: " + problem);
  };
  if (methodName == "initialize") {
    if (auto problem = checkParams(params, {"protocolVersion"}, {"capabilities", "clientInfo"})) {
      return unparsable(*problem);
    }
    return initialize(replyId, params != nullptr ? *params : kNullId);
  }
  if (methodName == "ping") {
    if (auto problem = checkParams(params, {}, {})) return unparsable(*problem);
    return resultReply(replyId, [](JsonWriter& w) {
      w.beginObject();
      w.endObject();
    });
  }
  if (methodName == "tools/list") {
    if (auto problem = checkParams(params, {"cursor"}, {})) return unparsable(*problem);
    return listTools(replyId, params != nullptr ? *params : kNullId, false);
  }
  if (methodName == "tools/call") {
    if (auto problem = checkParams(params, {"name"}, {})) return unparsable(*problem);
    // The arguments move out of the message: a deeply nested value is never copied.
    ToolCall call;
    call.name = stringMember(params, "name");
    if (params != nullptr && params->contains("arguments")) {
      call.arguments = std::move(message["params"]["arguments"]);
    }
    return callTool(replyId, std::move(call), false);
  }
  for (const UnsupportedMethod& m : kUnsupportedMethods) {
    if (m.method == methodName) {
      return errorReply(replyId, JsonRpcCode::kMethodNotFound,
                        std::string(m.capability) + " not supported");
    }
  }
  return errorReply(replyId, JsonRpcCode::kMethodNotFound, "Method " + methodName + " not found");
}

std::optional<Reply> Server::dispatchStateless(const nlohmann::json& id,
                                               nlohmann::json& message) const {
  const nlohmann::json& meta = *requestMeta(message);
  auto invalid = [&](std::string_view key, std::string_view problem) {
    return errorReply(id, JsonRpcCode::kInvalidParams,
                      "_meta member " + quote(key) + " " + std::string(problem));
  };
  const nlohmann::json& version = *member(meta, kProtocolVersionKey);
  if (!version.is_string()) return invalid(kProtocolVersionKey, "must be a string");
  // Earlier revisions are reached through initialize, never named per request.
  if (version != kStatelessProtocolVersion) {
    return unsupportedVersionReply(id, version.get_ref<const std::string&>());
  }
  const nlohmann::json* capabilities = member(meta, kClientCapabilitiesKey);
  if (capabilities == nullptr) return invalid(kClientCapabilitiesKey, "is required");
  if (!capabilities->is_object()) return invalid(kClientCapabilitiesKey, "must be an object");
  const nlohmann::json* clientInfo = member(meta, kClientInfoKey);
  if (clientInfo != nullptr && !clientInfo->is_object()) {
    return invalid(kClientInfoKey, "must be an object");
  }

  const nlohmann::json& params = message["params"];
  const nlohmann::json* method = member(message, "method");
  const std::string methodName = method != nullptr ? method->get<std::string>() : "";
  auto badParams = [&](const std::string& problem) {
    return errorReply(id, JsonRpcCode::kInvalidParams,
                      "invalid " + methodName + " params: " + problem);
  };
  if (methodName == "server/discover") return discover(id);
  if (methodName == "tools/list") {
    if (auto problem = checkParams(&params, {"cursor"}, {})) return badParams(*problem);
    return listTools(id, params, true);
  }
  if (methodName == "tools/call") {
    if (auto problem = checkParams(&params, {"name"}, {})) return badParams(*problem);
    ToolCall call;
    call.name = stringMember(&params, "name");
    if (params.contains("arguments")) call.arguments = std::move(message["params"]["arguments"]);
    return callTool(id, std::move(call), true);
  }
  // initialize and ping belong to the earlier revisions; the other capabilities are not served.
  return errorReply(id, JsonRpcCode::kMethodNotFound, "Method " + methodName + " not found");
}

void Server::writeServerInfoMeta(JsonWriter& w) const {
  w.key("_meta");
  w.beginObject();
  w.key(kServerInfoKey);
  writeServerInfo(w);
  w.endObject();
}

void Server::writeServerInfo(JsonWriter& w) const {
  w.beginObject();
  w.key("name");
  w.string(name_);
  w.key("version");
  w.string(version_);
  w.endObject();
}

void Server::setInstructions(std::string instructions, bool privateScope) {
  instructions_ = std::move(instructions);
  privateDiscovery_ = privateScope;
}

Reply Server::discover(const nlohmann::json& id) const {
  return resultReply(id, [&](JsonWriter& w) {
    w.beginObject();
    w.key("resultType");
    w.string("complete");
    w.key("supportedVersions");
    w.beginArray();
    w.string(kStatelessProtocolVersion);
    w.endArray();
    w.key("capabilities");
    w.beginObject();
    w.key("tools");
    w.beginObject();
    w.endObject();
    w.endObject();
    writeServerInfoMeta(w);
    w.key("instructions");
    w.string(instructions_ ? std::string_view(*instructions_) : kInstructions);
    w.key("ttlMs");
    w.integer(kListingTtlMs);
    w.key("cacheScope");
    w.string(privateDiscovery_ ? "private" : "public");
    w.endObject();
  });
}

Reply Server::initialize(const nlohmann::json& id, const nlohmann::json& params) const {
  std::string requested = stringMember(&params, "protocolVersion");
  std::string_view negotiated = kLatestProtocolVersion;
  if (requested.empty()) {
    negotiated = kDefaultProtocolVersion;
  } else {
    for (std::string_view v : kProtocolVersions) {
      if (requested == v) negotiated = v;
    }
  }
  return resultReply(id, [&](JsonWriter& w) {
    w.beginObject();
    w.key("protocolVersion");
    w.string(negotiated);
    w.key("capabilities");
    w.beginObject();
    w.key("tools");
    w.beginObject();
    w.key("listChanged");
    w.boolean(true);
    w.endObject();
    w.endObject();
    w.key("serverInfo");
    writeServerInfo(w);
    if (instructions_) {
      w.key("instructions");
      w.string(*instructions_);
    }
    w.endObject();
  });
}

Reply Server::listTools(const nlohmann::json& id, const nlohmann::json& params,
                        bool stateless) const {
  std::string after;
  std::string cursor = stringMember(&params, "cursor");
  if (!cursor.empty()) {
    Result<std::string> decoded = decodeBase64(cursor);
    if (!decoded.ok()) {
      return errorReply(id, JsonRpcCode::kInvalidParams, decoded.error().message());
    }
    after = std::move(decoded).value();
  }
  return resultReply(id, [&](JsonWriter& w) {
    w.beginObject();
    if (stateless) {
      w.key("resultType");
      w.string("complete");
    }
    w.key("tools");
    registry_.writeListing(w, after);
    if (stateless) {
      w.key("ttlMs");
      w.integer(kListingTtlMs);
      w.key("cacheScope");
      w.string("public");
      writeServerInfoMeta(w);
    }
    w.endObject();
  });
}

Reply Server::callTool(const nlohmann::json& id, ToolCall call, bool stateless) const {
  Dismantling freed(call.arguments);
  std::optional<ToolHandler> handler = registry_.find(call.name);
  if (!handler) {
    return errorReply(id, JsonRpcCode::kInvalidParams,
                      "tool '" + call.name + "' not found: tool not found");
  }
  std::optional<ToolResult> result;
  try {
    if (std::optional<std::string> refused = repairedPathMessage(call.arguments)) {
      result = errorResult(*refused);
    } else {
      result = (*handler)(call);
    }
  } catch (const std::exception& e) {
    // Handlers turn every failure into a result; this only guards against a library surprise.
    result = errorResult(std::string("internal error: ") + e.what());
  }
  std::string head = envelopeHead(id);
  head.append(R"(,"result":{"content":[{"type":"text","text":")");
  // The answer is measured before anything of it is written: one too large for a client to
  // take becomes an error result, and the connection stays usable.
  auto tail = [&] {
    if (!stateless) return std::string(toolResultTail(*result));
    std::string text = result->isError() ? R"("}],"isError":true,)" : R"("}],)";
    text.append(R"("resultType":"complete","_meta":{)");
    appendJsonString(text, kServerInfoKey);
    text.append(R"(:{"name":)");
    appendJsonString(text, name_);
    text.append(R"(,"version":)");
    appendJsonString(text, version_);
    text.append("}}}}");
    return text;
  };
  // The text is produced once here and kept for writing when it fits.
  uint64_t fixedBytes = head.size() + tail().size() + 1;
  uint64_t budget = fixedBytes < kMaxResponseLineBytes ? kMaxResponseLineBytes - fixedBytes : 0;
  uint64_t lineBytes = fixedBytes + result->embed(budget);
  if (lineBytes > kMaxResponseLineBytes) {
    result = result->oversized(lineBytes, budget);
  }
  std::string resultTail = tail();
  return Reply{std::move(head), std::move(result), std::move(resultTail)};
}

}  // namespace tabulon::server
