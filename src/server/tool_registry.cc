/*
 * Keeps each tool's definition and handler in a map ordered by name bytes, behind a shared mutex:
 * add() takes it exclusively, while find() and writeListing() share it. A listing resumes after a
 * given name and writes each tool through writeToolDefinition(), which writes object members in
 * ascending key order.
 */
#include "server/tool_registry.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace tabulon::server {

void ToolRegistry::add(ToolDefinition definition, ToolHandler handler) {
  std::unique_lock lock(mutex_);
  // The key is copied out first because the definition is moved into the Entry in the same call.
  std::string name = definition.name;
  tools_.insert_or_assign(std::move(name), Entry{std::move(definition), std::move(handler)});
}

std::optional<ToolHandler> ToolRegistry::find(std::string_view name) const {
  std::shared_lock lock(mutex_);
  auto it = tools_.find(name);
  if (it == tools_.end()) return std::nullopt;
  // A copy of the handler is returned, so the caller can run it after the shared lock is released.
  return it->second.handler;
}

void ToolRegistry::writeListing(JsonWriter& writer, std::string_view after) const {
  std::shared_lock lock(mutex_);
  writer.beginArray();
  // upper_bound leaves out a tool named exactly `after`, so a listing resumes just past it.
  for (auto it = tools_.upper_bound(after); it != tools_.end(); ++it) {
    writeToolDefinition(writer, it->second.definition);
  }
  writer.endArray();
}

void writeToolDefinition(JsonWriter& writer, const ToolDefinition& definition) {
  // Members in ascending byte order of their keys, except the hints, which keep their own order.
  writer.beginObject();
  writer.key("annotations");
  writer.beginObject();
  writer.key("readOnlyHint");
  writer.boolean(definition.readOnly);
  writer.key("destructiveHint");
  // Here destructiveHint is the opposite of readOnly, and idempotentHint equals it.
  writer.boolean(!definition.readOnly);
  writer.key("idempotentHint");
  writer.boolean(definition.readOnly);
  writer.key("openWorldHint");
  writer.boolean(true);
  writer.endObject();
  writer.key("description");
  writer.string(definition.description);
  writer.key("inputSchema");
  writer.beginObject();
  writer.key("properties");
  writer.beginObject();
  // Pointers are sorted so that parameters keeps its declaration order, which the "required" array
  // below follows.
  std::vector<const Parameter*> byName;
  for (const Parameter& p : definition.parameters) byName.push_back(&p);
  std::stable_sort(byName.begin(), byName.end(),
                   [](const Parameter* a, const Parameter* b) { return a->name < b->name; });
  for (const Parameter* p : byName) {
    writer.key(p->name);
    writer.beginObject();
    writer.key("description");
    writer.string(p->description);
    writer.key("type");
    // Any type other than kBoolean is announced as "string".
    writer.string(p->type == ParameterType::kBoolean ? "boolean" : "string");
    writer.endObject();
  }
  writer.endObject();
  writer.key("required");
  writer.beginArray();
  for (const Parameter& p : definition.parameters) {
    if (p.required) writer.string(p.name);
  }
  writer.endArray();
  writer.key("type");
  writer.string("object");
  writer.endObject();
  writer.key("name");
  writer.string(definition.name);
  writer.endObject();
}

}  // namespace tabulon::server
