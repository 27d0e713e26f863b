#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tabulon::server {

// The "arguments" of a tool call. Anything but a JSON object means the call has no arguments.

// A string argument that must be present: `required argument "path" not found` when missing,
// `argument "path" is not a string` when of another kind. The empty string is a value.
Result<std::string> requiredString(const nlohmann::json& arguments, std::string_view name);

// The argument's value if it is a string, otherwise the empty string.
std::string optionalString(const nlohmann::json& arguments, std::string_view name);

// A boolean that never fails: true or false as sent; a number is true unless 0; the strings
// "1", "t", "T", "TRUE", "true", "True" are true; everything else is false.
bool optionalBool(const nlohmann::json& arguments, std::string_view name);

}  // namespace tabulon::server
