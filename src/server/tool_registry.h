#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "server/json_writer.h"
#include "server/tool_result.h"

namespace tabulon::server {

enum class ParameterType { kString, kBoolean };

struct Parameter {
  std::string name;
  ParameterType type = ParameterType::kString;
  std::string description;
  bool required = false;
};

struct ToolDefinition {
  std::string name;
  std::string description;
  std::vector<Parameter> parameters;  // in declaration order
  // A tool that only reads is announced as such, so that hosts may run it without asking.
  bool readOnly = false;
};

// What a handler sees of a call: the tool name and the "arguments" parameter (null if absent).
struct ToolCall {
  std::string name;
  nlohmann::json arguments;
};

// Always yields a result: argument and operation errors are error results.
using ToolHandler = std::function<ToolResult(const ToolCall&)>;

// The tools by name, filled before serving and read afterwards by the listing and every call.
class ToolRegistry {
 public:
  // Adding a name that is already present replaces the earlier tool.
  void add(ToolDefinition definition, ToolHandler handler);

  // The handler of the tool named exactly `name`.
  std::optional<ToolHandler> find(std::string_view name) const;

  // Writes the tools whose names sort after `after` (all for ""), in ascending byte order of
  // their names, as the array of the tool listing.
  void writeListing(JsonWriter& writer, std::string_view after) const;

 private:
  struct Entry {
    ToolDefinition definition;
    ToolHandler handler;
  };
  mutable std::shared_mutex mutex_;
  std::map<std::string, Entry, std::less<>> tools_;  // std::string order is byte order
};

// Writes one tool in the form the listing announces it.
void writeToolDefinition(JsonWriter& writer, const ToolDefinition& definition);

}  // namespace tabulon::server
