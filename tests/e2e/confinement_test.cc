// The command line's choices seen through the binary: the tool sets offered, the read-only mode,
// and the folders every tool is confined to, for every tool in both protocol eras.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/path.h"
#include "support/package_builder.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace tabulon::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Sheet name and defined-name target of the workbook outside. Any answer that contains it shows
// that something was read from that file.
constexpr char kMarker[] = "OUTSIDE_MARKER";
// Handshake of the session-based era, sent with id 1 once per server before the legacy tool calls.
constexpr char kInitialize[] =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{}}})";
// The _meta object that each stateless request carries in place of a handshake: protocol version,
// client info and client capabilities.
constexpr char kMeta[] = R"({"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
                         R"("io.modelcontextprotocol/clientInfo":{"name":"t","version":"1"},)"
                         R"("io.modelcontextprotocol/clientCapabilities":{}})";

// A path as the server under test is given it: under wine on the drive wine maps the root to.
std::string given(const std::string& path) {
  // A Windows server is handed the path in the form serverPath gives, with a Z: drive in front.
  return windowsServer() ? "Z:" + serverPath(path) : path;
}

// A path as the server's messages show it.
std::string shown(const std::string& path) {
  // Must match the path form the server uses in its refusal messages, so that the messages can be
  // compared exactly.
  return windowsServer() ? normalizeWindowsPath(path) : normalizePath(path);
}

// An allowed folder as the server resolves it.
std::string resolvedFolder(const std::string& path) { return given(fs::canonical(path).string()); }

// A folder to allow, a second one, and one outside with a workbook whose sheet name marks
// anything read from it.
struct Folders {
  // Declared first, because the members after it are initialised in declaration order and call
  // root.file().
  TempDir root;
  std::string in = root.file("in");
  std::string in2 = root.file("in2");
  std::string out = root.file("out");
  std::string secret = root.file("out/secret.xlsx");
  // Taken right after writing, so the test can show at the end that no tool changed the outside
  // file.
  std::string secretBytes;

  Folders() {
    for (const std::string& d : {in, in2, out}) fs::create_directories(d);
    // The inside workbook has a formula cell and a defined name InName, which lets every call in
    // everyTool succeed, edit_named_range included.
    PackageBuilder()
        .sheet("Inside", R"(<row r="1"><c r="A1"><f>1+1</f><v>2</v></c></row>)")
        .workbookExtra(R"(<definedNames><definedName name="InName">Inside!$A$1</definedName>)"
                       R"(</definedNames>)")
        .writeTo(in + "/book.xlsx");
    // An identical copy, so the same tool table also succeeds in the second folder.
    fs::copy_file(in + "/book.xlsx", in2 + "/book.xlsx");
    // The outside workbook has its own InName pointing at the marker sheet. Listing its sheets or
    // its names would therefore put the marker in the answer.
    PackageBuilder()
        .sheet(kMarker, R"(<row r="1"><c r="A1" t="inlineStr"><is><t>x</t></is></c></row>)")
        .workbookExtra(R"(<definedNames><definedName name="InName">)" + std::string(kMarker) +
                       R"(!$A$1</definedName></definedNames>)")
        .writeTo(secret);
    secretBytes = readFile(secret);
  }

  // The refusal of `path`, with both folders allowed.
  std::string outside(const std::string& path) const {
    // Lists both folders in resolved form and in the order they were allowed, so it holds only for
    // servers started with in, then in2.
    return "failed to open file: " + quote(shown(path)) +
           " is outside the folders this server may use: " + quote(resolvedFolder(in)) + ", " +
           quote(resolvedFolder(in2));
  }
};

// Every tool, with arguments that succeed on the inside workbook (the names added are removed
// again, so the table can run any number of times).
std::vector<std::pair<std::string, json>> everyTool(const std::string& path) {
  // Order matters: add_named_range creates "Added" and remove_named_range, which runs last,
  // deletes it again.
  return {
      {"list_sheets", {{"path", path}}},
      {"read_excel_range", {{"path", path}, {"sheetName", "Inside"}, {"range", "A1:B2"}}},
      {"get_cell_formula", {{"path", path}, {"sheetName", "Inside"}, {"cell", "A1"}}},
      {"list_named_ranges", {{"path", path}}},
      {"list_data_validations", {{"path", path}, {"sheetName", "Inside"}}},
      {"add_named_range", {{"path", path}, {"name", "Added"}, {"ref", "Inside!$B$2"}}},
      {"edit_named_range", {{"path", path}, {"name", "InName"}, {"newComment", "seen"}}},
      {"remove_named_range", {{"path", path}, {"name", "Added"}}},
  };
}

// A tool call in the stateless revision: the request carries its own version.
ToolAnswer callStateless(ServerProcess& server, const std::string& tool, const json& arguments) {
  // Counts up from 5000, so each request gets a fresh id well away from the fixed ids 1 to 3 used
  // elsewhere.
  static int id = 5000;
  const std::string idText = std::to_string(++id);
  std::string line = R"({"jsonrpc":"2.0","id":)" + idText +
                     R"(,"method":"tools/call","params":{"_meta":)" + kMeta + R"(,"name":)" +
                     json(tool).dump() + R"(,"arguments":)" + arguments.dump() + "}}";
  std::string response = server.request(line, idText);
  return {toolIsError(response), toolText(response)};
}

TEST(ConfinementTest, EveryToolInBothErasUsesOnlyFilesInsideTheFolders) {
  Folders f;
  // Relative to the test's working directory. The cases expect the server to resolve such paths
  // the same way.
  const std::string relIn = fs::relative(f.in, fs::current_path()).string();
  const std::string relOut = fs::relative(f.out, fs::current_path()).string();
  struct Case {
    std::string path;
    bool inside;
  };
  // The refused cases cover a "../" climb out of in, a missing file outside (refused, not reported
  // missing), a folder whose name only begins like "in", and the root above the allowed folders.
  std::vector<Case> cases = {
      {given(f.in + "/book.xlsx"), true},
      {given(f.in2 + "/book.xlsx"), true},
      {given(f.in + "//./book.xlsx"), true},
      {relIn + "/book.xlsx", true},
      {given(f.secret), false},
      {given(f.in + "/../out/secret.xlsx"), false},
      {relOut + "/secret.xlsx", false},
      {given(f.out + "/missing.xlsx"), false},
      {given(f.in + "/../in-not/book.xlsx"), false},  // a name that only begins like a folder
      {given(f.root.path()), false},
  };
  if (!windowsServer()) {  // wine makes no symbolic links a Windows program follows
    // Links: at the file and at a parent folder leading out, and from inside to inside.
    fs::create_symlink(f.secret, f.in + "/escape.xlsx");
    fs::create_symlink(f.out, f.in + "/outdir");
    fs::create_symlink(f.in2 + "/book.xlsx", f.in + "/other.xlsx");
    fs::create_symlink(f.in2, f.in + "/in2dir");
    // A link is judged by its target: links into in2 are inside, while links from inside in to out
    // are refused.
    cases.insert(cases.end(), {{f.in + "/other.xlsx", true},
                               {f.in + "/in2dir/book.xlsx", true},
                               {f.in + "/escape.xlsx", false},
                               {f.in + "/outdir/secret.xlsx", false}});
  }
  // The first folder with a trailing separator, the second as a relative path.
  ServerProcess server({}, {"--allow-dir", f.in + "/", relIn + "/../in2"});
  // One handshake only. The stateless calls below then go to a server that already has a session.
  server.request(kInitialize, "1");
  for (bool stateless : {false, true}) {
    for (const auto& c : cases) {
      for (const auto& [tool, arguments] : everyTool(c.path)) {
        SCOPED_TRACE(c.path + " " + tool + (stateless ? " stateless" : " legacy"));
        ToolAnswer answer = stateless ? callStateless(server, tool, arguments)
                                      : callToolAnswer(server, tool, arguments);
        // Checked on every answer, errors included, so that even a message never shows outside
        // content.
        EXPECT_EQ(answer.text.find(kMarker), std::string::npos);
        if (c.inside) {
          EXPECT_FALSE(answer.isError) << answer.text;
        } else {
          EXPECT_TRUE(answer.isError);
          EXPECT_EQ(answer.text, f.outside(c.path));
        }
      }
    }
  }
  // Afterwards the outside file has its original bytes, missing.xlsx was not created, and the
  // first entry found in out is still secret.xlsx.
  EXPECT_EQ(readFile(f.secret), f.secretBytes);
  EXPECT_FALSE(fs::exists(f.out + "/missing.xlsx"));
  EXPECT_EQ(fs::directory_iterator(f.out)->path().filename(), "secret.xlsx");
}

// Two successful calls make the path known to the server. Once the same link is pointed at the
// secret file, both tools must refuse it with the full outside message.
TEST(ConfinementTest, AWarmCallIsCheckedAsAColdOne) {
  if (windowsServer()) GTEST_SKIP() << "symbolic links under wine";
  Folders f;
  const std::string link = f.in + "/current.xlsx";
  fs::create_symlink(f.in + "/book.xlsx", link);
  ServerProcess server({}, {"--allow-dir", f.in, f.in2});
  server.request(kInitialize, "1");
  EXPECT_FALSE(callToolAnswer(server, "list_sheets", {{"path", link}}).isError);
  EXPECT_FALSE(callToolAnswer(server, "list_sheets", {{"path", link}}).isError);
  // The old link is removed first because create_symlink fails when the name exists.
  fs::remove(link);
  fs::create_symlink(f.secret, link);
  for (const std::string tool : {"list_sheets", "list_named_ranges"}) {
    ToolAnswer answer = callToolAnswer(server, tool, {{"path", link}});
    EXPECT_EQ(answer.text, f.outside(link)) << tool;
  }
}

TEST(ConfinementTest, ALinkSwappedDuringCallsNeverReachesTheFileOutside) {
  if (windowsServer()) GTEST_SKIP() << "symbolic links under wine";
  Folders f;
  const std::string link = f.in + "/race.xlsx";
  fs::create_symlink(f.in + "/book.xlsx", link);
  ServerProcess server({}, {"--allow-dir", f.in, f.in2});
  server.request(kInitialize, "1");
  // Read by the swapper on each turn. Setting it ends the loop before join.
  std::atomic<bool> done{false};
  // Swaps the link atomically (a new link renamed over it) between the two targets.
  std::thread swapper([&] {
    // Renaming a fresh link over the old one keeps the name pointing at one of the two targets at
    // every moment.
    const std::string next = f.in + "/race.next";
    for (int i = 0; !done; ++i) {
      // remove returns false without throwing when the name is absent, as on the first turn.
      fs::remove(next);
      fs::create_symlink(i % 2 == 0 ? f.secret : f.in + "/book.xlsx", next);
      fs::rename(next, link);
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int calls = 0, refused = 0;
  // Runs for at least three seconds and at least 60 calls. It stops at the first full round past
  // 4000: eight tools per round gives 4008 calls.
  while (std::chrono::steady_clock::now() < deadline || calls < 60) {
    for (const auto& [tool, arguments] : everyTool(link)) {
      ToolAnswer answer = callToolAnswer(server, tool, arguments);
      // ASSERT stops at the first leak. Any other error text is allowed and neither counted nor
      // failed.
      ASSERT_EQ(answer.text.find(kMarker), std::string::npos) << tool;
      if (answer.text == f.outside(link)) ++refused;
      ++calls;
    }
    if (calls > 4000) break;
  }
  done = true;
  swapper.join();
  EXPECT_EQ(readFile(f.secret), f.secretBytes);
  // At least one exact refusal shows the link pointed outside while a call checked it.
  EXPECT_GT(refused, 0);  // the swap did reach the calls
  std::vector<std::string> names;
  // Every entry is listed here, so any file a tool created in out would show.
  for (const auto& entry : fs::directory_iterator(f.out)) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"secret.xlsx"});
}

// Names are kept in the server's order, and the expected lists below are in alphabetical order.
std::vector<std::string> listedNames(ServerProcess& server) {
  json listing =
      json::parse(server.request(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", "2"));
  std::vector<std::string> names;
  for (const json& tool : listing["result"]["tools"]) names.push_back(tool["name"]);
  return names;
}

// Duplicate and combined sets collapse into a union. --read-only drops the names tools, and a
// later --read-only=false undoes an earlier --read-only.
TEST(ToolSetsTest, EachChoiceListsAndServesExactlyItsTools) {
  const std::vector<std::string> read = {"get_cell_formula", "list_data_validations",
                                         "list_named_ranges", "list_sheets", "read_excel_range"};
  const std::vector<std::string> names = {"add_named_range", "edit_named_range",
                                          "remove_named_range"};
  const std::vector<std::string> all = {
      "add_named_range",   "edit_named_range", "get_cell_formula", "list_data_validations",
      "list_named_ranges", "list_sheets",      "read_excel_range", "remove_named_range"};
  const struct {
    std::vector<std::string> arguments;
    std::vector<std::string> listed;
  } cases[] = {
      {{"--toolsets", "read"}, read},
      {{"--toolsets", "names"}, names},
      {{"--toolsets=names,read"}, all},
      {{"--toolsets", "read,names,read"}, all},
      {{"--toolsets", "all"}, all},
      {{"--toolsets", "all", "--read-only"}, read},
      {{"--read-only=true"}, read},
      {{"--read-only", "--read-only=false"}, all},
      {{"--toolsets", "names", "--read-only=false"}, names},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    ServerProcess server({}, c.arguments);
    server.request(kInitialize, "1");
    EXPECT_EQ(listedNames(server), c.listed);
    // A tool left out must also be refused by name when called. The path argument never gets
    // looked at.
    for (const std::string& tool : all) {
      if (std::find(c.listed.begin(), c.listed.end(), tool) != c.listed.end()) continue;
      std::string response = server.callTool(tool, R"({"path":"x.xlsx"})");
      EXPECT_NE(response.find("\"tool '" + tool + "' not found: tool not found\""),
                std::string::npos)
          << response;
    }
  }
}

// Options that change nothing leave the output unchanged: no instructions and a public cache
// scope. Confinement or read-only adds instructions and makes the scope private. Tool sets alone
// keep the scope public but still add instructions.
TEST(ToolSetsTest, WithoutOptionsNothingChangesAndWithThemTheInstructionsSaySo) {
  TempDir dir;
  const std::string discover =
      std::string(R"({"jsonrpc":"2.0","id":3,"method":"server/discover","params":{"_meta":)") +
      kMeta + "}}";
  ServerProcess plain;
  const std::string plainInit = plain.request(kInitialize, "1");
  const std::string plainListing =
      plain.request(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", "2");
  const std::string plainDiscover = plain.request(discover, "3");
  EXPECT_EQ(json::parse(plainInit)["result"].count("instructions"), 0u);
  EXPECT_NE(plainDiscover.find(R"("cacheScope":"public")"), std::string::npos);

  ServerProcess all({}, {"--toolsets", "all"});
  // Compares the whole raw response, so "all" must list the same tools byte for byte as no option.
  EXPECT_EQ(all.request(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", "2"), plainListing);

  const std::string folder = resolvedFolder(dir.path());
  ServerProcess confined({}, {"--read-only", "--allow-dir", dir.path()});
  // ordered_json keeps the keys in the server's order, which lets the test check that instructions
  // comes last.
  nlohmann::ordered_json init =
      nlohmann::ordered_json::parse(confined.request(kInitialize, "1"))["result"];
  std::vector<std::string> keys;
  for (const auto& item : init.items()) keys.push_back(item.key());
  EXPECT_EQ(keys.back(), "instructions");
  const std::string instructions =
      "Tools to inspect Excel workbooks (.xlsx) on this machine. Give every workbook path as an "
      "absolute path. This server may use only files inside these folders: " +
      quote(folder) + ". It does not change files.";
  EXPECT_EQ(init["instructions"], instructions);
  json discovered = json::parse(confined.request(discover, "3"))["result"];
  EXPECT_EQ(discovered["instructions"], instructions);
  EXPECT_EQ(discovered["cacheScope"], "private");

  ServerProcess sets({}, {"--toolsets", "all"});
  json setsDiscovered = json::parse(sets.request(discover, "3"))["result"];
  EXPECT_EQ(setsDiscovered["cacheScope"], "public");
  EXPECT_EQ(setsDiscovered["instructions"],
            "Tools to inspect and edit Excel workbooks (.xlsx) on this machine. Give every "
            "workbook path as an absolute path. It may change files.");
}

TEST(ToolSetsTest, BadOptionsExitWithStatusTwoAndTheUsage) {
  TempDir dir;
  writeFile(dir.file("plain.txt"), "x");
  // An option name after --allow-dir is not taken as a folder. A folder that is missing or is a
  // file fails at start-up, and --read-only with only the names set leaves no tools.
  const struct {
    std::vector<std::string> arguments;
    std::string message;
  } cases[] = {
      {{"--toolsets", "cells"},
       R"(unknown tool set "cells" (the tool sets are: read, names, all))"},
      {{"--toolsets", "read,overview"},
       R"(unknown tool set "overview" (the tool sets are: read, names, all))"},
      {{"--toolsets"}, "--toolsets needs a list of tool sets"},
      {{"--allow-dir"}, "--allow-dir needs a folder"},
      {{"--allow-dir", "--read-only"}, "--allow-dir needs a folder"},
      {{"--allow-dir", dir.file("none")},
       "folder " + quote(dir.file("none")) + ": open " + dir.file("none") +
           ": no such file or directory"},
      {{"--allow-dir", dir.file("plain.txt")},
       "folder " + quote(dir.file("plain.txt")) + " is not a folder"},
      {{"--read-only", "--toolsets", "names"},
       "--read-only leaves none of the tools of the sets chosen"},
      {{"--read-only=yes"}, R"("--read-only=yes": --read-only takes true or false)"},
      {{"--verbose"}, R"(unknown argument "--verbose")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    ServerProcess server({}, c.arguments);
    // Each bad command line ends the process with status 2 instead of serving.
    EXPECT_EQ(server.wait(), 2);
    // Under wine the program's last words may come after the harness stops reading.
    if (windowsServer()) continue;
    const std::string err = server.stderrText();
    // The first line of stderr is the program name and the message. The usage follows after a
    // blank line.
    EXPECT_EQ(err.substr(0, err.find('\n')), "tabulon: " + c.message);
    EXPECT_NE(err.find("\n\nUsage: tabulon"), std::string::npos);
  }
}

// One --allow-dir takes folders until the next option. The "=" form is the way to give a folder
// whose name starts with "--".
TEST(ToolSetsTest, AFolderNameMayFollowAsManyArgumentsAsABundleExpands) {
  Folders f;
  // One --allow-dir takes both folders; "--allow-dir=" takes a name beginning with "--".
  fs::create_directories(f.root.file("--odd"));
  PackageBuilder().sheet("Inside").writeTo(f.root.file("--odd/book.xlsx"));
  ServerProcess server(
      {}, {"--allow-dir", f.in, f.in2, "--read-only", "--allow-dir=" + f.root.file("--odd")});
  server.request(kInitialize, "1");
  for (const std::string& path :
       {f.in + "/book.xlsx", f.in2 + "/book.xlsx", f.root.file("--odd/book.xlsx")}) {
    EXPECT_FALSE(callToolAnswer(server, "list_sheets", {{"path", path}}).isError) << path;
  }
  // Listing three folders still leaves the outside file refused.
  EXPECT_TRUE(callToolAnswer(server, "list_sheets", {{"path", f.secret}}).isError);
}

// Windows: paths that name something other than the plain file they show are refused by every
// tool before anything is opened, with or without options.
TEST(WindowsPathsTest, DevicesReservedNamesStreamsAndTrailingDotsAreRefused) {
  if (!windowsServer()) GTEST_SKIP() << "the Windows server's own rules";
  TempDir dir;
  // The workbook exists, so only the name forms below cause the refusals.
  const std::string book = "Z:" + serverPath(dir.file("book.xlsx"));
  PackageBuilder().sheet("S").writeTo(dir.file("book.xlsx"));
  const struct {
    std::string path;
    std::string why;
  } cases[] = {
      {R"(\\.\PhysicalDrive0)", "is a device path, not a file"},
      {R"(\\?\GLOBALROOT\Device\Null)", "is a device path, not a file"},
      {"Z:" + serverPath(dir.file("CON")), R"(names the device "CON", not a file)"},
      {"Z:" + serverPath(dir.file("nul.xlsx")), R"(names the device "nul", not a file)"},
      {"Z:" + serverPath(dir.file("COM\xC2\xB9.xlsx")),
       "names the device \"COM\xC2\xB9\", not a file"},
      {book + ":hidden",
       R"(names an alternate data stream ("book.xlsx:hidden"), not a file's content)"},
      {book + ".",
       R"(has an element ending in a dot or a space ("book.xlsx."), which Windows drops, )"
       "opening another name"},
  };
  // The messages are identical with and without --allow-dir, so these checks come before any
  // folder check.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{}, std::vector<std::string>{"--allow-dir", dir.path()}}) {
    ServerProcess server({}, arguments);
    server.request(kInitialize, "1");
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path);
      ToolAnswer answer = callToolAnswer(server, "list_sheets", {{"path", c.path}});
      EXPECT_TRUE(answer.isError);
      // The expected text quotes the path as normalizeWindowsPath shows it, then gives the reason.
      EXPECT_EQ(answer.text,
                "failed to open file: " + quote(normalizeWindowsPath(c.path)) + " " + c.why);
    }
  }
}

TEST(WindowsPathsTest, ConfinedSharesAreRefusedAndCaseVariantsAreInside) {
  if (!windowsServer()) GTEST_SKIP() << "the Windows server's own rules";
  TempDir dir;
  fs::create_directories(dir.file("in"));
  PackageBuilder().sheet("S").writeTo(dir.file("in/book.xlsx"));
  ServerProcess server({}, {"--allow-dir", dir.file("in")});
  server.request(kInitialize, "1");
  // The upper-case spelling of the folder and file is still accepted as inside.
  std::string upper = "Z:" + serverPath(dir.file("IN/BOOK.XLSX"));
  EXPECT_FALSE(callToolAnswer(server, "list_sheets", {{"path", upper}}).isError) << upper;
  // Every share form is refused as outside. Only the common part of the message is checked.
  for (const std::string share : {R"(\\server\share\book.xlsx)", "//server/share/book.xlsx",
                                  R"(\\?\UNC\server\share\book.xlsx)"}) {
    ToolAnswer answer = callToolAnswer(server, "list_sheets", {{"path", share}});
    EXPECT_TRUE(answer.isError);
    EXPECT_NE(answer.text.find(" is outside the folders this server may use: "), std::string::npos)
        << answer.text;
  }
}

}  // namespace
}  // namespace tabulon::testing
