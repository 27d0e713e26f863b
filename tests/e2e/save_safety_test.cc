// Saves that must not lose what is already there: a workbook with a second hard link, one that a
// killed in-place save left damaged beside the copy of its old content, one changed by two
// servers at once, one open in a program that marks it with a lock file of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "archive/file_save.h"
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

// Points this process's pending markers (and the servers', given `stateEnv()`) at a folder of
// the test's own.
class StateHome {
 public:
  StateHome() { ::setenv("XDG_STATE_HOME", dir_.path().c_str(), 1); }
  ~StateHome() { ::unsetenv("XDG_STATE_HOME"); }
  std::vector<std::string> env() const { return {"XDG_STATE_HOME=" + dir_.path()}; }

 private:
  TempDir dir_;
};

// An in-place save of `fresh` over `path` (which must have a second hard link), killed at `step`
// in a child process: what a server killed there leaves.
void killInPlaceSave(const std::string& path, const std::string& fresh, archive::SaveStep step) {
  pid_t child = ::fork();
  if (child == 0) {
    (void)archive::writeFileAtomically(path, fresh, [&](archive::SaveStep now) {
      if (now == step) ::raise(SIGKILL);
      return 0;
    });
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
}

std::string bookWith(const std::string& name) {
  return PackageBuilder()
      .sheet("Sheet1", "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>")
      .workbookExtra("<definedNames><definedName name=\"" + name +
                     "\">Sheet1!$A$1</definedName></definedNames>")
      .build();
}

// A workbook whose central directory is far from its start: a save killed halfway through it
// leaves a file that does not open.
std::string bookWithNoise(const std::string& name) {
  std::string noise(40000, '\0');
  uint32_t state = 12345;
  for (char& c : noise) {
    state = state * 1103515245 + 12345;
    c = static_cast<char>(state >> 24);
  }
  return PackageBuilder()
      .sheet("Sheet1", "<row r=\"1\"><c r=\"A1\"><v>2</v></c></row>")
      .workbookExtra("<definedNames><definedName name=\"" + name +
                     "\">Sheet1!$A$1</definedName></definedNames>")
      .part("xl/media/noise.bin", noise)
      .build();
}

// What a killed in-place save leaves is settled by the next change on the copy's proof alone:
// put back when the workbook holds part of the save, removed when it holds all of it (even a
// workbook that does not open: not opening, for want of memory or otherwise, is no damage), and
// refused, both files kept, when anything else has been written since.
TEST(SaveSafetyTest, TheNextChangeSettlesACopyOnlyOnItsProof) {
  if (windowsServer()) GTEST_SKIP() << "the Windows save leaves no copy";
  StateHome state;
  const std::string old = bookWith("Old");
  const std::string fresh = bookWithNoise("New");
  const std::string encrypted =
      std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(4088, '\0');
  const struct {
    const char* name;
    archive::SaveStep step;
    std::optional<std::string> writtenSince;  // by another program, in place
    std::set<std::string> names;              // empty: the change is refused
    bool oldRestored;
  } cases[] = {
      {"half written: the old workbook put back",
       archive::SaveStep::kOverwriteMiddle,
       std::nullopt,
       {"Old", "Added"},
       true},
      {"whole new workbook: the copy removed",
       archive::SaveStep::kRemoveCopy,
       std::nullopt,
       {"New", "Added"},
       false},
      {"a newer workbook written since",
       archive::SaveStep::kOverwriteMiddle,
       bookWith("Newer"),
       {},
       false},
      {"replaced by an encrypted file since", archive::SaveStep::kRemoveCopy, encrypted, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("book.xlsx");
    const std::string copy = dir.file(".book.xlsx.tabulon-backup");
    writeFile(path, old);
    ASSERT_EQ(::link(path.c_str(), dir.file("other.xlsx").c_str()), 0);
    killInPlaceSave(path, fresh, c.step);
    if (c.writtenSince) writeFile(path, *c.writtenSince);
    const std::string before = readFile(path);

    ServerProcess server(state.env());
    std::string response = addName(server, path, "Added");
    if (c.names.empty()) {
      ASSERT_TRUE(toolIsError(response));
      EXPECT_EQ(toolText(response),
                "failed to open file: an interrupted save left the copy \"" + copy + "\" of " +
                    path +
                    ", but the file has changed since that save began; both files are left as "
                    "they are: put the copy back or remove it by hand");
      EXPECT_TRUE(readFile(path) == before);
      EXPECT_EQ(entries(dir.path()),
                (std::vector<std::string>{".book.xlsx.tabulon-backup", "book.xlsx", "other.xlsx"}));
      continue;
    }
    ASSERT_FALSE(toolIsError(response)) << toolText(response);
    EXPECT_EQ(namesIn(path), c.names);
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"book.xlsx", "other.xlsx"}));
  }
}

// A save through one name, killed, is found through the file's other name in another folder:
// a read that fails names the copy (and changes nothing); a change puts the old workbook back.
TEST(SaveSafetyTest, AnotherHardLinkFindsTheCopyOfAnInterruptedSave) {
  if (windowsServer()) GTEST_SKIP() << "the Windows save leaves no copy";
  StateHome state;
  TempDir first, second;
  const std::string path = first.file("book.xlsx");
  const std::string other = second.file("other.xlsx");
  const std::string old = bookWith("Old");
  writeFile(path, old);
  ASSERT_EQ(::link(path.c_str(), other.c_str()), 0);
  killInPlaceSave(path, bookWithNoise("New"), archive::SaveStep::kOverwriteMiddle);
  const std::string copy = first.file(".book.xlsx.tabulon-backup");
  const std::string damaged = readFile(path);
  ASSERT_FALSE(damaged == old);

  ServerProcess server(state.env());
  std::string read = server.callTool("list_sheets", nlohmann::json{{"path", other}}.dump());
  ASSERT_TRUE(toolIsError(read));
  EXPECT_TRUE(toolText(read).starts_with(
      "failed to open file: an interrupted save left the old content in \"" + copy +
      "\"; the next change puts it back if it proves to be this file's: "))
      << toolText(read);
  EXPECT_TRUE(readFile(other) == damaged);

  std::string response = addName(server, other, "Added");
  ASSERT_FALSE(toolIsError(response)) << toolText(response);
  EXPECT_EQ(namesIn(path), (std::set<std::string>{"Old", "Added"}));
  EXPECT_EQ(entries(first.path()), std::vector<std::string>{"book.xlsx"});
}

// A program that changes the workbook through a shared memory mapping keeps its size and times:
// the warm cache still answers reads with what it kept, but a change reads the bytes again and
// is made from what the file holds, so the other program's change survives.
TEST(SaveSafetyTest, AChangeThroughASharedMappingIsNotWrittenOver) {
  if (windowsServer()) GTEST_SKIP() << "a shared mapping is made by this Linux test process";
  TempDir dir;
  const std::string path = dir.file("book.xlsx");
  const std::string before = bookWith("AAAA");
  // Another workbook of the same length: what the other program writes over it.
  std::string after, otherName;
  for (char a = 'B'; a <= 'Z' && after.empty(); ++a) {
    for (char b = 'B'; b <= 'Z' && after.empty(); ++b) {
      const std::string name{a, b, a, b};
      if (std::string candidate = bookWith(name); candidate.size() == before.size()) {
        after = candidate;
        otherName = name;
      }
    }
  }
  ASSERT_FALSE(after.empty());
  writeFile(path, before);
  ServerProcess server;
  auto listNames = [&] {
    return server.callTool("list_named_ranges", nlohmann::json{{"path", path}}.dump());
  };
  ASSERT_NE(toolText(listNames()).find("AAAA"), std::string::npos);
  ASSERT_NE(toolText(listNames()).find("AAAA"), std::string::npos);  // from the warm cache

  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  const int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  void* mapped = ::mmap(nullptr, before.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  std::memcpy(mapped, after.data(), after.size());
  ASSERT_EQ(::msync(mapped, before.size(), MS_SYNC), 0);
  ::munmap(mapped, before.size());
  ::close(fd);
  const timespec times[2] = {info.st_atim, info.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);

  std::string response = addName(server, path, "Added");
  ASSERT_FALSE(toolIsError(response)) << toolText(response);
  const std::set<std::string> names = namesIn(path);
  EXPECT_EQ(names.count(otherName), 1u) << "the other program's change was written over";
  EXPECT_EQ(names.count("AAAA"), 0u);
  EXPECT_EQ(names.count("Added"), 1u);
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
