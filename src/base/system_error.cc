/*
 * Joins the operation, path and system text into one message with no quoting, so the path appears
 * exactly as passed.
 */
#include "base/system_error.h"

#include <string>
#include <utility>

namespace tabulon {

Error systemError(std::string_view op, std::string_view path, std::string_view text) {
  std::string message(op);
  message.push_back(' ');
  message.append(path);
  message.append(": ");
  message.append(text);
  return Error(std::move(message));
}

}  // namespace tabulon
