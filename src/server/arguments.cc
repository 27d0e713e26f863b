/*
 * Reads named arguments of a tool call from its JSON, each one through findArgument. findArgument
 * treats anything but an object as having no arguments, so a null or an array never reaches find.
 */
#include "server/arguments.h"

#include <array>

namespace tabulon::server {

namespace {

const nlohmann::json* findArgument(const nlohmann::json& arguments, std::string_view name) {
  if (!arguments.is_object()) return nullptr;
  auto it = arguments.find(name);
  return it == arguments.end() ? nullptr : &*it;
}

}  // namespace

Result<std::string> requiredString(const nlohmann::json& arguments, std::string_view name) {
  const nlohmann::json* value = findArgument(arguments, name);
  // A JSON null counts as present here, so it gets the "is not a string" error rather than "not
  // found".
  if (value == nullptr) return Error("required argument " + quote(name) + " not found");
  if (!value->is_string()) return Error("argument " + quote(name) + " is not a string");
  return value->get<std::string>();
}

std::string optionalString(const nlohmann::json& arguments, std::string_view name) {
  const nlohmann::json* value = findArgument(arguments, name);
  if (value == nullptr || !value->is_string()) return "";
  return value->get<std::string>();
}

bool optionalBool(const nlohmann::json& arguments, std::string_view name) {
  static constexpr std::array<std::string_view, 6> kTrueTexts = {"1",    "t",    "T",
                                                                 "TRUE", "true", "True"};
  const nlohmann::json* value = findArgument(arguments, name);
  if (value == nullptr) return false;
  if (value->is_boolean()) return value->get<bool>();
  // Any number counts, fractions too: 0.5 is true, 0 and -0.0 are false.
  if (value->is_number()) return value->get<double>() != 0;
  if (value->is_string()) {
    const std::string& text = value->get_ref<const std::string&>();
    // Matching is exact and case-sensitive: "yes", "tRUE" and " true" are all false.
    for (std::string_view t : kTrueTexts) {
      if (text == t) return true;
    }
  }
  return false;
}

}  // namespace tabulon::server
