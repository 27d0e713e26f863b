// What only the Windows server meets, run against tabulon.exe under wine: paths in Windows'
// forms, a path beyond the classic 260-character limit, a workbook another program holds open,
// and two spellings of one file. Skipped for other servers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "support/package_builder.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

extern char** environ;

namespace tabulon::testing {
namespace {

// The path of a file on the drive wine maps the root to, in Windows' form: Z:\tmp\x\book.xlsx.
std::string windowsForm(const std::string& path) { return "Z:" + serverPath(path); }

std::string makeBook(const std::string& path) {
  PackageBuilder().sheet("Data").writeTo(path);
  return path;
}

std::set<std::string> nameSet(ServerProcess& server, const std::string& path) {
  ToolAnswer answer = callToolAnswer(server, "list_named_ranges", {{"path", path}});
  EXPECT_FALSE(answer.isError) << answer.text;
  std::set<std::string> names;
  if (answer.isError) return names;
  for (const auto& entry : nlohmann::json::parse(answer.text)) names.insert(entry.at("name"));
  return names;
}

class WindowsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!windowsServer()) GTEST_SKIP() << "the server is not the Windows one";
  }
};

TEST_F(WindowsServerTest, DriveLettersAndBothSeparatorsNameTheFile) {
  TempDir dir;
  const std::string book = makeBook(dir.file("book.xlsx"));
  ServerProcess server;
  const std::string drive = windowsForm(book);
  std::string mixed = drive;
  for (size_t i = mixed.size() / 2; i < mixed.size(); ++i) {
    if (mixed[i] == '\\') mixed[i] = '/';
  }
  for (const std::string& path :
       {drive, mixed, "z:" + serverPath(dir.path()) + "\\.\\x\\..\\book.xlsx"}) {
    SCOPED_TRACE(path);
    ToolAnswer answer = callToolAnswer(server, "list_sheets", {{"path", path}});
    EXPECT_FALSE(answer.isError) << answer.text;
  }
  // A message shows the path normalised, with backslashes and the drive in upper case.
  ToolAnswer missing =
      callToolAnswer(server, "list_sheets", {{"path", "z:" + dir.path() + "/sub/../missing.xlsx"}});
  EXPECT_TRUE(missing.isError);
  EXPECT_TRUE(missing.text.find(windowsForm(dir.file("missing.xlsx")) + ": ") != std::string::npos)
      << missing.text;
}

// The system takes the path through the long-path prefix: the workbook opens and reads. A save
// stays refused as everywhere (a workbook path is at most 207 UTF-16 units).
TEST_F(WindowsServerTest, PathBeyondTheClassicLimitReads) {
  TempDir dir;
  std::string folder = dir.path();
  while (folder.size() < 300) {
    folder += "/a-folder-with-a-long-name-" + std::to_string(folder.size());
    std::filesystem::create_directory(folder);
  }
  PackageBuilder()
      .sheet("Data")
      .workbookExtra(
          "<definedNames><definedName name=\"Far\">Data!$A$1</definedName></definedNames>")
      .writeTo(folder + "/book.xlsx");
  const std::string book = folder + "/book.xlsx";
  ASSERT_GT(windowsForm(book).size(), 260u);
  ServerProcess server;
  ToolAnswer sheets = callToolAnswer(server, "list_sheets", {{"path", windowsForm(book)}});
  EXPECT_FALSE(sheets.isError) << sheets.text;
  EXPECT_EQ(nameSet(server, windowsForm(book)), std::set<std::string>{"Far"});
  EXPECT_EQ(nameSet(server, book), std::set<std::string>{"Far"});
  const std::string before = readFile(book);
  ToolAnswer added = callToolAnswer(server, "add_named_range",
                                    {{"path", book}, {"name", "Near"}, {"ref", "Data!$A$2"}});
  EXPECT_EQ(added.text,
            "failed to save file: file path length exceeds maximum limit 207 characters");
  EXPECT_EQ(readFile(book), before);
}

// A program holding the workbook as Excel does: hold_open.exe, under the same wine.
class HeldOpen {
 public:
  explicit HeldOpen(const std::string& path) {
    const char* command = std::getenv("TABULON_HOLD_OPEN_COMMAND");
    if (command == nullptr || *command == '\0') return;
    std::vector<std::string> words;
    for (std::string word; const char c : std::string(command) + " ") {
      if (c != ' ') {
        word.push_back(c);
      } else if (!word.empty()) {
        words.push_back(std::move(word));
        word.clear();
      }
    }
    words.push_back(path);
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    if (rc != 0) {
      pid_ = -1;
      close(out[0]);
      return;
    }
    // "held" once the file is open.
    pollfd p{out[0], POLLIN, 0};
    char buffer[16] = {};
    held_ = poll(&p, 1, 60000) > 0 && read(out[0], buffer, sizeof buffer - 1) > 0 &&
            std::string(buffer).starts_with("held");
    close(out[0]);
  }
  ~HeldOpen() {
    if (input_ >= 0) close(input_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  bool held_ = false;
};

TEST_F(WindowsServerTest, WorkbookHeldOpenByAnotherProgramIsLeftAsItWas) {
  TempDir dir;
  const std::string book = makeBook(dir.file("Budget.xlsx"));
  const std::string before = readFile(book);
  ServerProcess server;
  {
    HeldOpen holder(book);
    if (!holder.held()) GTEST_SKIP() << "TABULON_HOLD_OPEN_COMMAND is not set or failed";
    // Reading works: the holder lets others read, and the server's reads share everything.
    EXPECT_EQ(nameSet(server, book), std::set<std::string>{});
    ToolAnswer added = callToolAnswer(server, "add_named_range",
                                      {{"path", book}, {"name", "Total"}, {"ref", "Data!$A$1"}});
    EXPECT_TRUE(added.isError);
    EXPECT_EQ(added.text,
              "failed to save file: " + serverPath(book) + " is open in another program");
    EXPECT_EQ(readFile(book), before);
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      left.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{"Budget.xlsx"});
  }
  // Once the program lets it go, the save goes through.
  ToolAnswer added = callToolAnswer(server, "add_named_range",
                                    {{"path", book}, {"name", "Total"}, {"ref", "Data!$A$1"}});
  EXPECT_FALSE(added.isError) << added.text;
}

// The short (8.3) form of `path` as the system gives it (hold_open.exe --short-name); empty when
// there is none.
std::string shortForm(const std::string& path) {
  const char* command = std::getenv("TABULON_HOLD_OPEN_COMMAND");
  if (command == nullptr || *command == '\0') return "";
  const std::string line =
      std::string(command) + " --short-name '" + windowsForm(path) + "' 2>/dev/null";
  FILE* output = popen(line.c_str(), "r");
  if (output == nullptr) return "";
  std::string text;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, output)) > 0;) text.append(buffer, n);
  pclose(output);
  return text;
}

TEST_F(WindowsServerTest, TwoSpellingsOfOneFileTakeTurnsInParallelAdds) {
  TempDir dir;
  const std::string book = makeBook(dir.file("quarterly figures.xlsx"));
  // The same file through the root drive, in other letter case, with forward slashes, and by
  // its short name.
  std::vector<std::string> spellings = {book, windowsForm(dir.file("QUARTERLY FIGURES.XLSX")),
                                        "Z:" + dir.path() + "/Quarterly Figures.xlsx"};
  if (std::getenv("TABULON_HOLD_OPEN_COMMAND") != nullptr) {
    const std::string shortName = shortForm(book);
    ASSERT_NE(shortName.find('~'), std::string::npos) << shortName;
    spellings.push_back(shortName);
  }
  ServerProcess server;
  constexpr int kNames = 24;
  std::vector<std::string> ids;
  for (int i = 0; i < kNames; ++i) {
    const std::string id = std::to_string(500 + i);
    nlohmann::json request = {{"jsonrpc", "2.0"},
                              {"id", 500 + i},
                              {"method", "tools/call"},
                              {"params",
                               {{"name", "add_named_range"},
                                {"arguments",
                                 {{"path", spellings[i % spellings.size()]},
                                  {"name", "Name" + std::to_string(i)},
                                  {"ref", "Data!$A$1"}}}}}};
    server.send(request.dump());
    ids.push_back(id);
  }
  for (const std::string& id : ids) {
    std::optional<std::string> response = server.responseWithId(id, std::chrono::seconds(120));
    ASSERT_TRUE(response.has_value()) << id;
    EXPECT_FALSE(toolIsError(*response)) << *response;
  }
  std::set<std::string> expected;
  for (int i = 0; i < kNames; ++i) expected.insert("Name" + std::to_string(i));
  EXPECT_EQ(nameSet(server, book), expected);
}

}  // namespace
}  // namespace tabulon::testing
