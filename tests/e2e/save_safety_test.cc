// Saves that must not lose what is already there: a workbook with a second hard link, one that a
// killed in-place save left damaged beside the copy of its old content, one changed by two
// servers at once, one open in a program that marks it with a lock file of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "support/package_builder.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "workbook/defined_names.h"
#include "workbook/workbook.h"

namespace tabulon::testing {
namespace {

namespace fs = std::filesystem;

std::string book() {
  return PackageBuilder().sheet("Sheet1", "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>").build();
}

std::string addName(ServerProcess& server, const std::string& path, const std::string& name) {
  return server.callTool(
      "add_named_range",
      nlohmann::json{{"path", path}, {"name", name}, {"ref", "Sheet1!$A$1"}}.dump());
}

// The workbook's defined names, or a single "<open failed>" when it does not open.
std::set<std::string> namesIn(const std::string& path) {
  Result<workbook::Workbook> opened = workbook::Workbook::open(path);
  if (!opened.ok()) return {"<open failed>"};
  std::set<std::string> names;
  for (const workbook::DefinedName& name : workbook::definedNames(opened.value())) {
    names.insert(name.name);
  }
  return names;
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(SaveSafetyTest, BothNamesOfAHardLinkedWorkbookSeeTheChange) {
  // The Windows save replaces the file under the name it was given (ReplaceFileW); another hard
  // link to it keeps the old content there.
  if (windowsServer()) GTEST_SKIP() << "hard links keep the old content on Windows";
  TempDir dir;
  const std::string path = dir.file("book.xlsx");
  writeFile(path, book());
  ASSERT_EQ(::link(path.c_str(), dir.file("other.xlsx").c_str()), 0);

  ServerProcess server;
  std::string response = addName(server, path, "Added");
  ASSERT_FALSE(toolIsError(response)) << toolText(response);
  EXPECT_EQ(namesIn(path), std::set<std::string>{"Added"});
  EXPECT_EQ(namesIn(dir.file("other.xlsx")), std::set<std::string>{"Added"});
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"book.xlsx", "other.xlsx"}));
}

// What a killed in-place save leaves: the copy of the old content beside a workbook that is
// damaged (written halfway) or whole (killed just before the copy went).
TEST(SaveSafetyTest, TheNextChangeSettlesACopyLeftByAKilledInPlaceSave) {
  const std::string old = book();
  const struct {
    const char* name;
    std::string workbook;
    std::set<std::string> names;
  } cases[] = {
      {"damaged workbook: restored from the copy",
       old.substr(0, old.size() / 2) + "damaged",
       {"Added"}},
      {"whole workbook: the copy removed",
       PackageBuilder()
           .sheet("Sheet1")
           .workbookExtra("<definedNames><definedName name=\"Kept\">Sheet1!$A$1</definedName>"
                          "</definedNames>")
           .build(),
       {"Added", "Kept"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("book.xlsx");
    writeFile(path, c.workbook);
    writeFile(dir.file(".book.xlsx.tabulon-backup"), old);

    ServerProcess server;
    std::string response = addName(server, path, "Added");
    ASSERT_FALSE(toolIsError(response)) << toolText(response);
    EXPECT_EQ(namesIn(path), c.names);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"book.xlsx"});
  }
}

// Each server reads, changes and replaces the workbook under a lock on the file, so that neither
// saves over a change the other made meanwhile.
TEST(SaveSafetyTest, TwoServersAddingNamesAtOnceKeepEveryName) {
  TempDir dir;
  const std::string path = dir.file("book.xlsx");
  writeFile(path, book());
  constexpr int kNamesEach = 20;
  const std::string prefixes[] = {"First", "Second"};
  ServerProcess first, second;
  ServerProcess* servers[] = {&first, &second};
  std::set<std::string> expected;
  for (int i = 1; i <= kNamesEach; ++i) {
    for (int s = 0; s < 2; ++s) {
      const std::string name = prefixes[s] + std::to_string(i);
      expected.insert(name);
      servers[s]->send(nlohmann::json{
          {"jsonrpc", "2.0"},
          {"id", i},
          {"method", "tools/call"},
          {"params",
           {{"name", "add_named_range"},
            {"arguments", {{"path", path}, {"name", name}, {"ref", "Sheet1!$A$1"}}}}}}
                           .dump());
    }
  }
  for (ServerProcess* server : servers) {
    for (int i = 1; i <= kNamesEach; ++i) {
      std::optional<std::string> response =
          server->responseWithId(std::to_string(i), std::chrono::seconds(60));
      ASSERT_TRUE(response.has_value());
      EXPECT_FALSE(toolIsError(*response)) << toolText(*response);
    }
  }
  EXPECT_EQ(namesIn(path), expected);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"book.xlsx"});
}

TEST(SaveSafetyTest, AWorkbookOpenInAProgramWithALockFileIsRefusedUnchanged) {
  for (const char* lockName : {".~lock.book.xlsx#", "~$book.xlsx"}) {
    SCOPED_TRACE(lockName);
    TempDir dir;
    const std::string path = dir.file("book.xlsx");
    const std::string original = book();
    writeFile(path, original);
    writeFile(dir.file(lockName), "user,host,2026\n");

    ServerProcess server;
    std::string response = addName(server, path, "Added");
    EXPECT_TRUE(toolIsError(response));
    // The lock file's path is quoted, its backslashes escaped.
    std::string lockPath;
    for (char c : serverPath(dir.file(lockName))) {
      if (c == '\\') lockPath += '\\';
      lockPath += c;
    }
    EXPECT_EQ(toolText(response),
              "failed to save file: the workbook is open in another program (lock file \"" +
                  lockPath + "\"); close it there, or delete that file if no program has it open");
    EXPECT_TRUE(readFile(path) == original) << "the workbook changed";

    // Once the program's lock file is gone, the change goes through.
    fs::remove(dir.file(lockName));
    response = addName(server, path, "Added");
    EXPECT_FALSE(toolIsError(response)) << toolText(response);
    EXPECT_EQ(namesIn(path), std::set<std::string>{"Added"});
  }
}

}  // namespace
}  // namespace tabulon::testing
