/*
 * Checks end to end the named-range tools (list, add, edit, remove) and the way the server writes
 * a workbook back to disk. Each case builds a workbook with PackageBuilder, often from the shared
 * kStoredNames definitions, then calls a tool through a ServerProcess. The tool's text is turned
 * into compact JSON, or into "error: " plus the message, and compared with the expected result and
 * with a fresh listing read back from the file. Failing changes must leave the file byte for byte
 * as it was. Overlapping changes to one file must all be kept. The save tests also open the
 * written archive with python's zipfile and unzip -t.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/package_builder.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace tabulon::testing {
namespace {

// Returns the parsed tool answer, with isError and the text of its content, for list_named_ranges
// on path.
ToolAnswer listNamedRanges(ServerProcess& server, const std::string& path) {
  return callToolAnswer(server, "list_named_ranges", {{"path", path}});
}

// Every call writes dir/names.xlsx, so building a new workbook replaces the file left by the
// previous case. An empty definedNames writes no definedNames element at all, while any other
// text, even a single space, is wrapped in one.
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
  // The empty string omits the element, and " " writes an element holding only whitespace. Both
  // must list as an empty array.
  for (const std::string& names : {std::string(), std::string(" ")}) {
    ToolAnswer answer = listNamedRanges(server, bookWithNames(dir, {"Sheet1"}, names));
    EXPECT_FALSE(answer.isError);
    EXPECT_EQ(answer.text, "[]");
  }
}

TEST(ListNamedRangesTest, WorkbookScopedNameHasOnlyNameAndRef) {
  TempDir dir;
  ServerProcess server;
  // The empty comment attribute is dropped, and a name without localSheetId gets no sheet member.
  ToolAnswer answer = listNamedRanges(
      server,
      bookWithNames(dir, {"Sheet1"},
                    "<definedName name=\"Total\" comment=\"\">Sheet1!$A$1:$B$2</definedName>"));
  EXPECT_FALSE(answer.isError);
  // The tool text is pretty-printed with two-space indentation, and here it is compared as raw
  // text, not reparsed.
  EXPECT_EQ(answer.text,
            "[\n  {\n    \"name\": \"Total\",\n    \"ref\": \"Sheet1!$A$1:$B$2\"\n  }\n]");
}

// The expected rows show localSheetId resolved through the sheet's name. Ids 5 and -1 on three
// sheets drop the member. A sheet literally named Workbook drops it while one named workbook keeps
// it. With two sheets named Same, id 1 resolves to position 0.
TEST(ListNamedRangesTest, ScopeBecomesASheetPositionOnlyForARealSheetName) {
  const struct {
    const char* label;
    std::vector<std::string> sheets;
    std::string definedNames;
    // A dump of ordered_json keeps the tool's member order (name, ref, then sheet or comment), so
    // the order is checked as well as the values.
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
  // One server and one directory serve every case, and each case overwrites names.xlsx before
  // listing it.
  TempDir dir;
  ServerProcess server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ToolAnswer answer = listNamedRanges(server, bookWithNames(dir, c.sheets, c.definedNames));
    // Asserting stops the case before the error text would be parsed as JSON.
    ASSERT_FALSE(answer.isError) << answer.text;
    EXPECT_EQ(nlohmann::ordered_json::parse(answer.text).dump(), c.expected);
  }
}

TEST(ListNamedRangesTest, OpenFailureIsAnErrorResult) {
  TempDir dir;
  // A text file under an .xlsx-like name, so opening it fails at the archive level, not because
  // the file is missing.
  writeFile(dir.file("data.xlsx"), "a,b\n");
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {dir.file("missing.xlsx"), missingFileError(dir.file("missing.xlsx"))},
      {dir.file("data.xlsx"), "failed to open file: zip: not a valid zip file"},
  };
  ServerProcess server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Opening failures come back as tool results with isError set, not as protocol errors.
    ToolAnswer answer = listNamedRanges(server, c.path);
    EXPECT_TRUE(answer.isError);
    EXPECT_EQ(answer.text, c.message);
  }
}

// The listing as compact JSON.
std::string listing(ServerProcess& server, const std::string& path) {
  // A failure is recorded, and the raw text is returned so the caller's comparison also shows the
  // message.
  ToolAnswer answer = listNamedRanges(server, path);
  EXPECT_FALSE(answer.isError) << answer.text;
  // Reparsing and dumping makes the text compact JSON, so pretty-printing differences do not
  // affect comparisons.
  return answer.isError ? answer.text : nlohmann::ordered_json::parse(answer.text).dump();
}

// Folds either outcome into one string, so a case table can expect a result object or "error: "
// followed by the message.
std::string compact(const ToolAnswer& answer) {
  return answer.isError ? "error: " + answer.text
                        : nlohmann::ordered_json::parse(answer.text).dump();
}

// Runs a shell command; returns its standard output, and its exit status through `status`.
std::string run(const std::string& command, int* status = nullptr) {
  std::string out;
  // popen runs the command through the shell. If it cannot start, the function returns empty
  // output and leaves status untouched, which is why callers start status at 0.
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  // pclose gives the wait status, so 0 means the command exited normally with code 0.
  int rc = ::pclose(pipe);
  if (status != nullptr) *status = rc;
  return out;
}

// The starting definitions for the changing-tool tests, on sheets A and B. Total is
// workbook-scoped, hidden and commented. Local is on sheet 1. Both appears on sheet 0 and then at
// workbook scope. Far's localSheetId of 9 is past both sheets, so it lists without a sheet member.
const std::string kStoredNames =
    "<definedName name=\"Total\" comment=\"old\" hidden=\"1\">A!$A$1</definedName>"
    "<definedName name=\"Local\" localSheetId=\"1\">B!$B$1</definedName>"
    "<definedName name=\"Both\" localSheetId=\"0\">A!$C$1</definedName>"
    "<definedName name=\"Both\">A!$C$2</definedName>"
    "<definedName name=\"Far\" localSheetId=\"9\">A!$D$1</definedName>";

// The cases show that add replaces only a workbook-scoped name that matches the letter case
// exactly. The new or replaced entry moves to the end of the listing, and a comment that is not a
// string (7) is not written.
TEST(AddNamedRangeTest, AddsOrReplacesTheWorkbookScopedName) {
  const struct {
    const char* label;
    // Merged with "path" in the loop, so the table does not repeat the temporary path.
    nlohmann::json arguments;  // besides "path"
    std::string result;        // compact JSON, or "error: " and the message
    std::string listing;       // after the call
  } cases[] = {
      {"new name goes last",
       {{"name", "New"}, {"ref", "=B!$A$1:$B$2"}, {"comment", "fresh"}},
       R"({"name":"New","ref":"=B!$A$1:$B$2","comment":"fresh"})",
       R"([{"name":"Total","ref":"A!$A$1","comment":"old"},{"name":"Local","ref":"B!$B$1","sheet":1},)"
       R"({"name":"Both","ref":"A!$C$1","sheet":0},{"name":"Both","ref":"A!$C$2"},)"
       R"({"name":"Far","ref":"A!$D$1"},{"name":"New","ref":"=B!$A$1:$B$2","comment":"fresh"}])"},
      {"workbook-scoped name replaced, comment not carried over",
       {{"name", "Total"}, {"ref", "A!$A$9"}, {"comment", 7}},
       R"({"name":"Total","ref":"A!$A$9"})",
       R"([{"name":"Local","ref":"B!$B$1","sheet":1},{"name":"Both","ref":"A!$C$1","sheet":0},)"
       R"({"name":"Both","ref":"A!$C$2"},{"name":"Far","ref":"A!$D$1"},)"
       R"({"name":"Total","ref":"A!$A$9"}])"},
      {"sheet-scoped name left beside the new one",
       {{"name", "Local"}, {"ref", "A!$A$2"}},
       R"({"name":"Local","ref":"A!$A$2"})",
       R"([{"name":"Total","ref":"A!$A$1","comment":"old"},{"name":"Local","ref":"B!$B$1","sheet":1},)"
       R"({"name":"Both","ref":"A!$C$1","sheet":0},{"name":"Both","ref":"A!$C$2"},)"
       R"({"name":"Far","ref":"A!$D$1"},{"name":"Local","ref":"A!$A$2"}])"},
      {"other letter case is another name",
       {{"name", "total"}, {"ref", "1"}},
       R"({"name":"total","ref":"1"})",
       R"([{"name":"Total","ref":"A!$A$1","comment":"old"},{"name":"Local","ref":"B!$B$1","sheet":1},)"
       R"({"name":"Both","ref":"A!$C$1","sheet":0},{"name":"Both","ref":"A!$C$2"},)"
       R"({"name":"Far","ref":"A!$D$1"},{"name":"total","ref":"1"}])"},
      {"carriage returns and markup survive the save",
       {{"name", "Text"}, {"ref", "\"a\r\nb<&>\""}, {"comment", "x\ry"}},
       R"({"name":"Text","ref":"\"a\r\nb<&>\"","comment":"x\ry"})",
       R"([{"name":"Total","ref":"A!$A$1","comment":"old"},{"name":"Local","ref":"B!$B$1","sheet":1},)"
       R"({"name":"Both","ref":"A!$C$1","sheet":0},{"name":"Both","ref":"A!$C$2"},)"
       R"({"name":"Far","ref":"A!$D$1"},{"name":"Text","ref":"\"a\r\nb<&>\"","comment":"x\ry"}])"},
  };
  // Each case rebuilds the workbook from kStoredNames, so cases never see one another's changes.
  TempDir dir;
  ServerProcess server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string path = bookWithNames(dir, {"A", "B"}, kStoredNames);
    nlohmann::json arguments = c.arguments;
    arguments["path"] = path;
    // The call result is compared first, then a separate listing shows what the file now stores.
    EXPECT_EQ(compact(callToolAnswer(server, "add_named_range", arguments)), c.result);
    EXPECT_EQ(listing(server, path), c.listing);
  }
}

// Each case is a failing add, edit or remove on a fresh copy of kStoredNames, checked for its
// exact message and for an unchanged file.
TEST(ChangingToolsTest, FailuresLeaveTheFileByteForByte) {
  // The shared tail of the invalid-name message, appended to the quoted name in several cases.
  const std::string invalid =
      ", the name should be starts with a letter or underscore, can not include a space or "
      "character, and can not conflict with an existing name in the workbook";
  const struct {
    const char* tool;
    nlohmann::json arguments;  // besides "path"
    std::string message;
  } cases[] = {
      {"add_named_range",
       {{"name", ""}, {"ref", "A!$A$1"}},
       "failed to set defined name: parameter is invalid"},
      {"add_named_range",
       {{"name", "x"}, {"ref", ""}},
       "failed to set defined name: parameter is invalid"},
      {"add_named_range",
       {{"name", std::string(256, 'n')}, {"ref", "1"}},
       "failed to set defined name: the name length exceeds the 255 characters limit"},
      {"add_named_range",
       {{"name", "9lives"}, {"ref", "1"}},
       "failed to set defined name: invalid name \"9lives\"" + invalid},
      {"add_named_range",
       {{"name", "a b"}, {"ref", "1"}},
       "failed to set defined name: invalid name \"a b\"" + invalid},
      {"add_named_range",
       {{"name", "Far"}, {"ref", "1"}},
       "failed to set defined name: the same name already exists on the scope"},
      {"add_named_range", {{"ref", "1"}}, "required argument \"name\" not found"},
      {"remove_named_range", {{"name", "total"}}, "named range \"total\" not found"},
      {"remove_named_range",
       {{"name", "Far"}},
       "failed to delete defined name: no defined name on the scope"},
      {"edit_named_range", {{"name", "Nope"}, {"newName", "x"}}, "named range \"Nope\" not found"},
      {"edit_named_range",
       {{"name", "Far"}},
       "failed to delete existing defined name: no defined name on the scope"},
      {"edit_named_range",
       {{"name", "Total"}, {"newName", "Both"}},
       "failed to set defined name: the same name already exists on the scope"},
      {"edit_named_range",
       {{"name", "Local"}, {"newName", "has space"}},
       "failed to set defined name: invalid name \"has space\"" + invalid},
      {"edit_named_range",
       {{"name", "Total"}, {"newRef", "\x01"}},
       "failed to set defined name: the reference holds a character that a workbook file "
       "cannot store"},
  };
  TempDir dir;
  ServerProcess server;
  for (const auto& c : cases) {
    // The trace shows the tool and its arguments, so a failing row in the table can be found.
    SCOPED_TRACE(std::string(c.tool) + " " + c.arguments.dump());
    std::string path = bookWithNames(dir, {"A", "B"}, kStoredNames);
    // Taken before the call so the byte comparison at the end covers the whole file.
    std::string before = readFile(path);
    nlohmann::json arguments = c.arguments;
    arguments["path"] = path;
    ToolAnswer answer = callToolAnswer(server, c.tool, arguments);
    EXPECT_TRUE(answer.isError);
    EXPECT_EQ(answer.text, c.message);
    // Comparing with == inside EXPECT_TRUE reports only false on a mismatch instead of printing
    // both archives.
    EXPECT_TRUE(readFile(path) == before);
  }
}

// The cases show that editing rewrites the first stored definition of the name and moves it to the
// end. Hidden is dropped, clearComment wins over newComment, and empty strings count as no change.
// A sheet-scoped definition keeps its sheet in the file even though the call's result omits it.
TEST(EditNamedRangeTest, ReplacesTheFirstDefinitionInItsScope) {
  const struct {
    const char* label;
    nlohmann::json arguments;
    std::string result;
    std::string listing;
  } cases[] = {
      {"only the comment; a hidden name becomes ordinary and last",
       {{"name", "Total"}, {"newComment", "new"}},
       R"({"name":"Total","ref":"A!$A$1","comment":"new"})",
       R"([{"name":"Local","ref":"B!$B$1","sheet":1},{"name":"Both","ref":"A!$C$1","sheet":0},)"
       R"({"name":"Both","ref":"A!$C$2"},{"name":"Far","ref":"A!$D$1"},)"
       R"({"name":"Total","ref":"A!$A$1","comment":"new"}])"},
      {"clearComment wins over newComment",
       {{"name", "Total"}, {"newComment", "ignored"}, {"clearComment", true}},
       R"({"name":"Total","ref":"A!$A$1"})",
       R"([{"name":"Local","ref":"B!$B$1","sheet":1},{"name":"Both","ref":"A!$C$1","sheet":0},)"
       R"({"name":"Both","ref":"A!$C$2"},{"name":"Far","ref":"A!$D$1"},)"
       R"({"name":"Total","ref":"A!$A$1"}])"},
      {"empty options keep everything",
       {{"name", "Total"}, {"newName", ""}, {"newRef", ""}, {"newComment", ""}},
       R"({"name":"Total","ref":"A!$A$1","comment":"old"})",
       R"([{"name":"Local","ref":"B!$B$1","sheet":1},{"name":"Both","ref":"A!$C$1","sheet":0},)"
       R"({"name":"Both","ref":"A!$C$2"},{"name":"Far","ref":"A!$D$1"},)"
       R"({"name":"Total","ref":"A!$A$1","comment":"old"}])"},
      {"renaming a sheet-scoped name keeps its sheet; the result has none",
       {{"name", "Local"}, {"newName", "Renamed"}, {"newRef", "=B!$B$2"}},
       R"({"name":"Renamed","ref":"=B!$B$2"})",
       R"([{"name":"Total","ref":"A!$A$1","comment":"old"},{"name":"Both","ref":"A!$C$1","sheet":0},)"
       R"({"name":"Both","ref":"A!$C$2"},{"name":"Far","ref":"A!$D$1"},)"
       R"({"name":"Renamed","ref":"=B!$B$2","sheet":1}])"},
      {"the first of several scopes; renaming onto a name of another scope",
       {{"name", "Both"}, {"newName", "Local"}},
       R"({"name":"Local","ref":"A!$C$1"})",
       R"([{"name":"Total","ref":"A!$A$1","comment":"old"},{"name":"Local","ref":"B!$B$1","sheet":1},)"
       R"({"name":"Both","ref":"A!$C$2"},{"name":"Far","ref":"A!$D$1"},)"
       R"({"name":"Local","ref":"A!$C$1","sheet":0}])"},
  };
  // As in the add test, every case starts from a fresh copy of kStoredNames on sheets A and B.
  TempDir dir;
  ServerProcess server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string path = bookWithNames(dir, {"A", "B"}, kStoredNames);
    nlohmann::json arguments = c.arguments;
    arguments["path"] = path;
    EXPECT_EQ(compact(callToolAnswer(server, "edit_named_range", arguments)), c.result);
    EXPECT_EQ(listing(server, path), c.listing);
  }
}

// Removal takes the first stored definition of a name. The first Both removed is the sheet-0 one.
// Its second removal takes the workbook-scoped one. A third attempt finds nothing.
TEST(RemoveNamedRangeTest, RemovesTheFirstInStoredOrderCallByCall) {
  TempDir dir;
  ServerProcess server;
  std::string path = bookWithNames(dir, {"A", "B"}, kStoredNames);
  EXPECT_EQ(
      compact(callToolAnswer(server, "remove_named_range", {{"path", path}, {"name", "Both"}})),
      R"({"name":"Both"})");
  EXPECT_EQ(
      compact(callToolAnswer(server, "remove_named_range", {{"path", path}, {"name", "Local"}})),
      R"({"name":"Local"})");
  // After the two removals, the workbook-scoped Both survives, showing the first removal took only
  // one of the pair.
  EXPECT_EQ(listing(server, path),
            R"([{"name":"Total","ref":"A!$A$1","comment":"old"},{"name":"Both","ref":"A!$C$2"},)"
            R"({"name":"Far","ref":"A!$D$1"}])");
  EXPECT_EQ(
      compact(callToolAnswer(server, "remove_named_range", {{"path", path}, {"name", "Both"}})),
      R"({"name":"Both"})");
  EXPECT_EQ(
      compact(callToolAnswer(server, "remove_named_range", {{"path", path}, {"name", "Both"}})),
      "error: named range \"Both\" not found");
}

// Twenty adds are written before any reply is read, reaching one file by three different paths.
// The names listed at the end must be exactly n0 to n19.
TEST(ChangingToolsTest, ChangesToOneFileAtTheSameTimeAreAllKept) {
  TempDir dir;
  ServerProcess server;
  std::string path = bookWithNames(dir, {"A"}, "");
  std::string link = dir.file("link.xlsx");
  // The link lets some calls reach the same file under another path.
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  constexpr int kCalls = 20;
  for (int i = 0; i < kCalls; ++i) {
    // Half of the calls reach the file through a symbolic link or a roundabout path.
    std::string via = i % 3 == 0 ? link : i % 3 == 1 ? dir.path() + "/./" + "names.xlsx" : path;
    nlohmann::json request = {{"jsonrpc", "2.0"},
                              {"id", i + 1},
                              {"method", "tools/call"},
                              {"params",
                               {{"name", "add_named_range"},
                                {"arguments",
                                 {{"path", via},
                                  {"name", "n" + std::to_string(i)},
                                  {"ref", "A!$A$" + std::to_string(i + 1)}}}}}};
    // Requests go out without waiting, so the server may run them at the same time.
    server.send(request.dump());
  }
  for (int i = 0; i < kCalls; ++i) {
    // Ids start at 1, so request i is found by the id i + 1.
    std::optional<std::string> response =
        server.responseWithId(std::to_string(i + 1), std::chrono::seconds(60));
    ASSERT_TRUE(response.has_value()) << i;
    EXPECT_FALSE(toolIsError(*response)) << toolText(*response);
  }
  nlohmann::json names = nlohmann::json::parse(listNamedRanges(server, path).text);
  std::vector<std::string> listed;
  for (const auto& name : names) listed.push_back(name["name"]);
  // Both lists are sorted because calls may finish, and so add their names, in any order.
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> expected;
  for (int i = 0; i < kCalls; ++i) expected.push_back("n" + std::to_string(i));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);
  // Writing through the link must leave the link in place rather than replace it with a regular
  // file.
  EXPECT_TRUE(std::filesystem::is_symlink(link));
}

// A path of exactly `units` characters ending in `fileName`, its directory created.
std::string pathOfLength(const TempDir& dir, size_t units, const std::string& fileName) {
  std::string prefix = dir.path() + "/";
  // The result is prefix + fill + "/" + fileName, so fill is whatever is left. For example, with a
  // 40-byte prefix, 207 and "a.xlsx" give 207 - 40 - 1 - 6 = 160 'd' characters. units must exceed
  // the prefix, slash and file name together, or the size_t subtraction wraps.
  size_t fill = units - prefix.size() - 1 - fileName.size();
  std::string folder = prefix + std::string(fill, 'd');
  std::filesystem::create_directories(folder);
  return folder + "/" + fileName;
}

// A 207-unit path saves and 208 does not. Extensions are matched regardless of letter case, .xlsx,
// .xlsm and .xltx are accepted, and .zip, .xlsb or a name with no extension after a directory
// named x.xlsx.d are refused, leaving the file untouched.
TEST(SaveTest, PathAndKindAreCheckedBeforeTheFileIsTouched) {
  TempDir dir;
  const struct {
    std::string path;
    std::string message;  // empty: saved
  } cases[] = {
      {pathOfLength(dir, 207, "a.xlsx"), ""},
      {pathOfLength(dir, 208, "a.xlsx"),
       "failed to save file: file path length exceeds maximum limit 207 characters"},
      {pathOfLength(dir, 206, "\xC3\xA9.xlsx"), ""},  // 206 bytes... in 205 units
      {dir.file("Book.XLSX"), ""},
      {dir.file("macro.xlsm"), ""},
      {dir.file("t.xltx"), ""},
      {dir.file("book.zip"), "failed to save file: unsupported workbook file format"},
      {dir.file("book.xlsb"), "failed to save file: unsupported workbook file format"},
      {dir.file("x.xlsx.d/book"), "failed to save file: unsupported workbook file format"},
  };
  ServerProcess server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Needed for the case whose parent is the x.xlsx.d directory. For the other cases the
    // directory already exists.
    std::filesystem::create_directories(std::filesystem::path(c.path).parent_path());
    PackageBuilder().sheet("A").writeTo(c.path);
    std::string before = readFile(c.path);
    ToolAnswer answer = callToolAnswer(server, "add_named_range",
                                       {{"path", c.path}, {"name", "n"}, {"ref", "A!$A$1"}});
    // Mapping success to "" lets one comparison check both outcomes against the message column.
    EXPECT_EQ(answer.isError ? answer.text : "", c.message);
    if (c.message.empty()) {
      // A successful save must be readable again and hold only the new name.
      EXPECT_EQ(listing(server, c.path), R"([{"name":"n","ref":"A!$A$1"}])");
    } else {
      // A rejected save must not have written any byte of the file.
      EXPECT_TRUE(readFile(c.path) == before);
    }
  }
}

TEST(SaveTest, ReadOnlyFileFailsWithTheOpenMessageAndStaysAsItWas) {
  // The effective user id 0 is not stopped by the mode bits, so the check would not hold.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes read-only files";
  TempDir dir;
  std::string path = dir.file("ro.xlsx");
  PackageBuilder().sheet("A").writeTo(path);
  ::chmod(path.c_str(), 0444);
  ::chmod(dir.path().c_str(), 0555);
  // Read after both chmod calls, so the comparison covers the content the failing call saw.
  std::string before = readFile(path);
  ServerProcess server;
  ToolAnswer answer =
      callToolAnswer(server, "add_named_range", {{"path", path}, {"name", "n"}, {"ref", "1"}});
  ::chmod(dir.path().c_str(), 0755);
  // The file is mode 0444 and its directory 0555 during the call, so neither the file nor the
  // directory can be written. The message names the full path.
  EXPECT_EQ(answer.text, "failed to save file: open " + path + ": permission denied");
  EXPECT_TRUE(readFile(path) == before);
}

TEST(SaveTest, BadContentTypesFailBeforeTheFileIsTouched) {
  TempDir dir;
  std::string path = dir.file("ct.xlsx");
  // The content-types part is replaced with truncated XML, so the save fails while parsing it.
  PackageBuilder().sheet("A").part("[Content_Types].xml", "<Types><Default").writeTo(path);
  std::string before = readFile(path);
  ServerProcess server;
  ToolAnswer answer =
      callToolAnswer(server, "add_named_range", {{"path", path}, {"name", "n"}, {"ref", "1"}});
  EXPECT_TRUE(answer.isError);
  // Only the prefix is checked; the rest of the parser's message is not fixed by this test.
  EXPECT_TRUE(answer.text.starts_with("failed to save file: XML syntax error on line 1: "))
      << answer.text;
  EXPECT_TRUE(readFile(path) == before);
}

// A presentation archive copied under an .xlsx name must be refused with the format message and
// left byte for byte.
TEST(SaveTest, PresentationNamedLikeAWorkbookIsLeftAsItWas) {
  TABULON_NEED_CORPUS();
  TempDir dir;
  std::string path = dir.file("slides.xlsx");
  writeFile(path, readFile(corpusPath("xlnt__1_powerpoint_presentation.xlsx")));
  std::string before = readFile(path);
  ServerProcess server;
  ToolAnswer answer =
      callToolAnswer(server, "add_named_range", {{"path", path}, {"name", "n"}, {"ref", "1"}});
  EXPECT_TRUE(answer.isError);
  EXPECT_EQ(answer.text, "failed to save file: unsupported workbook file format");
  EXPECT_TRUE(readFile(path) == before);
}

// What an independent reader (python's zipfile, then unzip -t) sees in a saved archive.
constexpr const char* kInspect = R"(
import sys, zipfile, struct, time
z = zipfile.ZipFile(sys.argv[1])
for i in z.infolist():
    ext = i.extra
    ut = ''
    while len(ext) >= 4:
        hid, size = struct.unpack('<HH', ext[:4])
        if hid == 0x5455:
            ut = str(struct.unpack('<I', ext[5:9])[0])
        ext = ext[4 + size:]
    print(i.filename, i.compress_type, '%04d%02d%02d%02d%02d%02d' % i.date_time, ut,
          i.flag_bits & 0x808, len(z.read(i)))
print(z.read('[Content_Types].xml').decode())
)";

// Saving writes entries in descending name order with [Content_Types].xml last. Each entry's time
// fields fall within the call. The compression method and flag bits depend on the entry's name,
// and the macro content types are kept.
TEST(SaveTest, EntriesComeInDescendingOrderStampedWithTheTimeOfTheSave) {
  TempDir dir;
  std::string path = dir.file("order.xlsm");
  PackageBuilder builder;
  // Ten sheets make sheet10 and sheet9 sort as text: '9' is greater than '1', so sheet9.xml comes
  // first in descending order.
  for (int i = 1; i <= 10; ++i) builder.sheet("S" + std::to_string(i));
  // A directory entry, which the checks below expect with method 0 and without the 0x8 bit.
  builder.part("xl/media/", "");
  // A vbaProject part, so the content types must carry a "bin" default, checked once here and
  // again after a second save.
  builder.part("xl/vbaProject.bin", std::string(1000, 'v'));
  // The '~' in this name is what the 0x800 flag check keys on.
  builder.part("docProps/app~1.xml", "<a/>");
  builder.writeTo(path);
  writeFile(dir.file("inspect.py"), kInspect);
  ServerProcess server;
  // before and after bracket the save in whole seconds, bounding the time read from each entry's
  // extra field.
  time_t before = ::time(nullptr);
  ToolAnswer answer =
      callToolAnswer(server, "add_named_range", {{"path", path}, {"name", "n"}, {"ref", "1"}});
  time_t after = ::time(nullptr);
  ASSERT_FALSE(answer.isError) << answer.text;

  int status = 0;
  // A nonzero status means the archive failed to open or an entry failed to read in Python.
  std::string report = run("/usr/bin/python3 " + dir.file("inspect.py") + " " + path, &status);
  ASSERT_EQ(status, 0) << report;
  std::vector<std::string> names;
  size_t at = 0;
  std::string contentTypes;
  // Entry lines are read until the printed content types start. Each line holds name, method,
  // date, unix time, flags and size, separated by spaces.
  while (at < report.size()) {
    size_t end = report.find('\n', at);
    std::string line = report.substr(at, end - at);
    at = end == std::string::npos ? report.size() : end + 1;
    if (line.starts_with("<?xml") || line.starts_with("<Types")) {
      // Takes everything from the last line starting with "<?xml". If there is none, rfind gives
      // npos, npos + 1 wraps to 0, and the text starts at the first '<' in the report.
      contentTypes = report.substr(report.find("<", report.rfind("\n<?xml") + 1));
      break;
    }
    std::istringstream fields(line);
    std::string name, dateTime;
    int method = 0, flags = 0;
    long long unixTime = 0, size = 0;
    fields >> name >> method >> dateTime >> unixTime >> flags >> size;
    SCOPED_TRACE(name);
    names.push_back(name);
    // Directory entries must use method 0 and every other entry method 8.
    EXPECT_EQ(method, name.ends_with("/") ? 0 : 8);
    EXPECT_NE(dateTime, "19800000000000");
    EXPECT_GE(unixTime, before);
    EXPECT_LE(unixTime, after);
    // The 0x800 bit is set exactly for names containing '~', and the 0x8 bit exactly for names not
    // ending in '/'.
    EXPECT_EQ(flags & 0x800, name.find('~') != std::string::npos ? 0x800 : 0);
    EXPECT_EQ(flags & 0x8, name.ends_with("/") ? 0 : 0x8);
  }
  std::vector<std::string> expected = names;
  // All entries but the last are sorted in descending order, so names matches only if the written
  // order was already descending; the last is checked on its own.
  std::sort(expected.begin(), expected.end() - 1, std::greater<>());
  EXPECT_EQ(names, expected);
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.back(), "[Content_Types].xml");
  EXPECT_EQ(names.front(), "xl/worksheets/sheet9.xml");
  EXPECT_NE(std::find(names.begin(), names.end(), "xl/media/"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "xl/styles.xml"), names.end());
  EXPECT_NE(
      contentTypes.find(
          R"(<Override PartName="/xl/workbook.xml" ContentType="application/vnd.ms-excel.sheet.macroEnabled.main+xml"/>)"),
      std::string::npos)
      << contentTypes;
  EXPECT_NE(contentTypes.find(
                R"(<Default Extension="bin" ContentType="application/vnd.ms-office.vbaProject"/>)"),
            std::string::npos)
      << contentTypes;
  EXPECT_TRUE(contentTypes.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Types"))
      << contentTypes;
  // unzip -t re-reads every entry, and a status of 0 means the archive tested clean.
  run("unzip -tq " + path + " >/dev/null 2>&1", &status);
  EXPECT_EQ(status, 0);

  // A second save keeps a single "bin" default.
  ASSERT_FALSE(
      callToolAnswer(server, "add_named_range", {{"path", path}, {"name", "m"}, {"ref", "1"}})
          .isError);
  // A second save reads back the file the first one wrote, so a repeated "bin" default would show
  // up here.
  std::string again = run("/usr/bin/python3 " + dir.file("inspect.py") + " " + path);
  size_t first = again.find("Extension=\"bin\"");
  ASSERT_NE(first, std::string::npos);
  // No second occurrence after the first means the default was not duplicated.
  EXPECT_EQ(again.find("Extension=\"bin\"", first + 1), std::string::npos);
}

}  // namespace
}  // namespace tabulon::testing
