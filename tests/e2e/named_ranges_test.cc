#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "support/package_builder.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace tabulon::testing {
namespace {

struct Answer {
  bool isError;
  std::string text;
};

Answer listNamedRanges(ServerProcess& server, const std::string& path) {
  std::string response =
      server.callTool("list_named_ranges", nlohmann::json{{"path", path}}.dump());
  return {toolIsError(response), toolText(response)};
}

std::string bookWithNames(const TempDir& dir, const std::vector<std::string>& sheets,
                          const std::string& definedNames) {
  PackageBuilder builder;
  for (const std::string& sheet : sheets) builder.sheet(sheet);
  if (!definedNames.empty())
    builder.workbookExtra("<definedNames>" + definedNames + "</definedNames>");
  std::string path = dir.file("names.xlsx");
  builder.writeTo(path);
  return path;
}

TEST(ListNamedRangesTest, WorkbookWithoutNamesGivesAnEmptyArray) {
  TempDir dir;
  ServerProcess server;
  for (const std::string& names : {std::string(), std::string(" ")}) {
    Answer answer = listNamedRanges(server, bookWithNames(dir, {"Sheet1"}, names));
    EXPECT_FALSE(answer.isError);
    EXPECT_EQ(answer.text, "[]");
  }
}

TEST(ListNamedRangesTest, WorkbookScopedNameHasOnlyNameAndRef) {
  TempDir dir;
  ServerProcess server;
  Answer answer = listNamedRanges(
      server,
      bookWithNames(dir, {"Sheet1"},
                    "<definedName name=\"Total\" comment=\"\">Sheet1!$A$1:$B$2</definedName>"));
  EXPECT_FALSE(answer.isError);
  EXPECT_EQ(answer.text,
            "[\n  {\n    \"name\": \"Total\",\n    \"ref\": \"Sheet1!$A$1:$B$2\"\n  }\n]");
}

TEST(ListNamedRangesTest, ScopeBecomesASheetPositionOnlyForARealSheetName) {
  const struct {
    const char* label;
    std::vector<std::string> sheets;
    std::string definedNames;
    std::string expected;  // the result as compact JSON
  } cases[] = {
      {"ids 0 and 2",
       {"A", "B", "C"},
       "<definedName name=\"x\" localSheetId=\"2\">C!$A$1</definedName>"
       "<definedName name=\"y\" localSheetId=\"0\">A!$A$1</definedName>",
       R"([{"name":"x","ref":"C!$A$1","sheet":2},{"name":"y","ref":"A!$A$1","sheet":0}])"},
      {"id past the sheets, negative id",
       {"A", "B", "C"},
       "<definedName name=\"far\" localSheetId=\"5\">A!$A$1</definedName>"
       "<definedName name=\"neg\" localSheetId=\"-1\">A!$A$1</definedName>",
       R"([{"name":"far","ref":"A!$A$1"},{"name":"neg","ref":"A!$A$1"}])"},
      {"a sheet named Workbook",
       {"Workbook", "workbook"},
       "<definedName name=\"w\" localSheetId=\"0\">Workbook!$A$1</definedName>"
       "<definedName name=\"l\" localSheetId=\"1\">workbook!$A$1</definedName>",
       R"([{"name":"w","ref":"Workbook!$A$1"},{"name":"l","ref":"workbook!$A$1","sheet":1}])"},
      {"duplicate sheet names resolve to the first",
       {"Same", "Same"},
       "<definedName name=\"d\" localSheetId=\"1\">Same!$A$1</definedName>",
       R"([{"name":"d","ref":"Same!$A$1","sheet":0}])"},
      {"hidden name and the same name in two scopes, in stored order",
       {"A", "B"},
       "<definedName name=\"n\" localSheetId=\"1\" hidden=\"1\">B!$A$1</definedName>"
       "<definedName name=\"n\">A!$A$1</definedName>"
       "<definedName name=\"_xlnm._FilterDatabase\" localSheetId=\"0\" "
       "hidden=\"1\">A!$A$1:$C$9</definedName>",
       R"([{"name":"n","ref":"B!$A$1","sheet":1},{"name":"n","ref":"A!$A$1"},)"
       R"({"name":"_xlnm._FilterDatabase","ref":"A!$A$1:$C$9","sheet":0}])"},
      {"comments only when non-empty",
       {"A"},
       "<definedName name=\"c\" comment=\"Budget &amp; plan\">A!$B$2</definedName>"
       "<definedName name=\"e\" comment=\"\">A!$B$3</definedName>",
       R"([{"name":"c","ref":"A!$B$2","comment":"Budget & plan"},{"name":"e","ref":"A!$B$3"}])"},
      {"refers-to texts verbatim",
       {"My Sheet"},
       "<definedName name=\"q\">'My Sheet'!$A$1:A$2</definedName>"
       "<definedName name=\"k\">\"text\"</definedName>"
       "<definedName name=\"f\">=SUM('My Sheet'!A1:A3)*2</definedName>"
       "<definedName name=\"s\"> 1 </definedName>"
       "<definedName name=\"bad\">#REF!</definedName>",
       R"([{"name":"q","ref":"'My Sheet'!$A$1:A$2"},{"name":"k","ref":"\"text\""},)"
       R"({"name":"f","ref":"=SUM('My Sheet'!A1:A3)*2"},{"name":"s","ref":" 1 "},)"
       R"({"name":"bad","ref":"#REF!"}])"},
  };
  TempDir dir;
  ServerProcess server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Answer answer = listNamedRanges(server, bookWithNames(dir, c.sheets, c.definedNames));
    ASSERT_FALSE(answer.isError) << answer.text;
    EXPECT_EQ(nlohmann::ordered_json::parse(answer.text).dump(), c.expected);
  }
}

TEST(ListNamedRangesTest, OpenFailureIsAnErrorResult) {
  TempDir dir;
  writeFile(dir.file("data.xlsx"), "a,b\n");
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {dir.file("missing.xlsx"),
       "failed to open file: open " + dir.file("missing.xlsx") + ": no such file or directory"},
      {dir.file("data.xlsx"), "failed to open file: zip: not a valid zip file"},
  };
  ServerProcess server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Answer answer = listNamedRanges(server, c.path);
    EXPECT_TRUE(answer.isError);
    EXPECT_EQ(answer.text, c.message);
  }
}

}  // namespace
}  // namespace tabulon::testing
