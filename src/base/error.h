#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tabulon {

// An error is a message in its final words. Context is added by wrapping: wrap("failed to open
// file", e) gives "failed to open file: " + e.message().
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// Either a value or an Error. g++ 12 has no std::expected, so this is ours.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}      // NOLINT: implicit
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT: implicit

  bool ok() const { return state_.index() == 0; }
  T& value() & {
    assert(ok());
    return std::get<0>(state_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(state_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(state_));
  }
  const Error& error() const {
    assert(!ok());
    return std::get<1>(state_);
  }

 private:
  std::variant<T, Error> state_;
};

// Success or an Error, for work that yields no value.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)) {}  // NOLINT: implicit
  static Status success() { return Status(); }

  bool ok() const { return !error_.has_value(); }
  const Error& error() const {
    assert(!ok());
    return *error_;
  }

 private:
  std::optional<Error> error_;
};

// "context: cause".
Error wrap(std::string_view context, const Error& cause);

// The text in double quotes with backslash escapes: `"` and `\` escaped, \a \b \f \n \r \t \v
// for those controls, other characters that do not print as \xHH (below U+0080), \uHHHH or
// \UHHHHHHHH, printable UTF-8 kept as it is, and each byte that is not valid UTF-8 as \xHH.
std::string quote(std::string_view text);

}  // namespace tabulon
