/*
 * Tests the helpers that read tool arguments out of a parsed JSON value. requiredString fails with
 * a message naming the key. optionalString gives an empty string unless the member is a string.
 * optionalBool accepts booleans, numbers and a fixed set of spellings. Each case is parsed from
 * JSON text first, so inputs that are not objects, such as null, arrays and bare strings, are
 * covered as well.
 */
#include "server/arguments.h"

#include <gtest/gtest.h>

namespace tabulon::server {
namespace {

// nlohmann::json::parse throws on malformed text; every literal handed to it here is well-formed
// JSON.
nlohmann::json parseJson(const char* text) { return nlohmann::json::parse(text); }

TEST(ArgumentsTest, RequiredStringReportsMissingAndMistypedArguments) {
  const struct {
    const char* arguments;
    const char* message;
  } cases[] = {
      {R"({})", R"(required argument "path" not found)"},
      {R"(null)", R"(required argument "path" not found)"},
      {R"([])", R"(required argument "path" not found)"},
      {R"(["path"])", R"(required argument "path" not found)"},
      {R"("path")", R"(required argument "path" not found)"},
      {R"({"Path": "a.xlsx"})", R"(required argument "path" not found)"},
      {R"({"path": 5})", R"(argument "path" is not a string)"},
      {R"({"path": null})", R"(argument "path" is not a string)"},
      {R"({"path": true})", R"(argument "path" is not a string)"},
      {R"({"path": ["a"]})", R"(argument "path" is not a string)"},
      {R"({"path": {}})", R"(argument "path" is not a string)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    // An argument value that is not an object, or a key that differs only in case, counts as
    // missing. A key that is present with any non-string type, null included, gets the "is not a
    // string" message instead.
    Result<std::string> path = requiredString(parseJson(c.arguments), "path");
    ASSERT_FALSE(path.ok());
    EXPECT_EQ(path.error().message(), c.message);
  }
}

TEST(ArgumentsTest, RequiredStringKeepsTheValueExactly) {
  // Empty, space-padded and non-ASCII values with a line feed come back unchanged, with no
  // trimming or normalising, and the unrelated "other" member is ignored.
  for (const char* value : {"", " a.xlsx ", "dir/\u00e9\n.xlsx"}) {
    nlohmann::json arguments = {{"path", value}, {"other", 1}};
    Result<std::string> path = requiredString(arguments, "path");
    ASSERT_TRUE(path.ok());
    EXPECT_EQ(path.value(), value);
  }
  Result<std::string> quoted = requiredString(parseJson("{}"), "odd\"name");
  ASSERT_FALSE(quoted.ok());
  // The key appears in the message with its quote escaped, the way JSON would write it.
  EXPECT_EQ(quoted.error().message(), R"(required argument "odd\"name" not found)");
}

TEST(ArgumentsTest, OptionalStringIsEmptyUnlessAString) {
  const struct {
    const char* arguments;
    const char* value;
  } cases[] = {
      {R"({"comment": "note"})", "note"},
      {R"({"comment": ""})", ""},
      {R"({})", ""},
      {R"({"comment": 5})", ""},
      {R"({"comment": null})", ""},
      {R"({"comment": ["x"]})", ""},
      {R"(["comment"])", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    EXPECT_EQ(optionalString(parseJson(c.arguments), "comment"), c.value);
  }
}

TEST(ArgumentsTest, OptionalBoolReadsEveryKind) {
  const struct {
    const char* arguments;
    bool value;
  } cases[] = {
      {R"({})", false},
      {R"({"clearComment": true})", true},
      {R"({"clearComment": false})", false},
      {R"({"clearComment": 1})", true},
      {R"({"clearComment": -0.5})", true},
      {R"({"clearComment": 0})", false},
      {R"({"clearComment": 0.0})", false},
      {R"({"clearComment": "1"})", true},
      {R"({"clearComment": "t"})", true},
      {R"({"clearComment": "T"})", true},
      {R"({"clearComment": "TRUE"})", true},
      {R"({"clearComment": "true"})", true},
      {R"({"clearComment": "True"})", true},
      {R"({"clearComment": "tRUE"})", false},
      {R"({"clearComment": "yes"})", false},
      {R"({"clearComment": " true"})", false},
      {R"({"clearComment": "0"})", false},
      {R"({"clearComment": "false"})", false},
      {R"({"clearComment": ""})", false},
      {R"({"clearComment": null})", false},
      {R"({"clearComment": [true]})", false},
      {R"({"clearComment": {"a": true}})", false},
      {R"([true])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    // A number is true when it is nonzero, so -0.5 is true and 0.0 is false. A string is true only
    // on an exact listed spelling, so tRUE, yes and " true" are false. Null, arrays, objects and a
    // non-object argument value all give false.
    EXPECT_EQ(optionalBool(parseJson(c.arguments), "clearComment"), c.value);
  }
}

}  // namespace
}  // namespace tabulon::server
