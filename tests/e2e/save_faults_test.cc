// Saves that meet a hostile file system: full, read-only, a directory that goes away, a server
// killed while it writes. Whatever happens, the workbook is either the original byte for byte
// or the complete new archive.
//
// A save writes the new archive to a temporary file next to the workbook and renames it over the
// workbook. The file has no name until it is complete (where the system allows), then
// ".<name>.tabulon-XXXXXX.tmp" (six letters or digits) for the moment before the rename. A failed
// save removes it; a killed one may leave it, and the next save of the workbook removes it. Such a
// leftover is recognised by that name, holds a possibly partial archive, and is never read by
// anything.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/package_builder.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "workbook/defined_names.h"
#include "workbook/workbook.h"

namespace tabulon::testing {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

// A tmpfs mounted on a directory for the life of the object; unmounted before the directory
// is removed.
class TmpfsMount {
 public:
  TmpfsMount(std::string path, const std::string& options) : path_(std::move(path)) {
    fs::create_directory(path_);
    mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~TmpfsMount() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  bool mounted() const { return mounted_; }
  bool remountReadOnly() {
    return ::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }

 private:
  std::string path_;
  bool mounted_ = false;
};

// Bytes that deflate cannot shrink, so that a package's size is what the test asks for.
std::string noise(size_t bytes, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(bytes, '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

std::string bookOfSize(size_t noiseBytes) {
  return PackageBuilder()
      .sheet("Sheet1", "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>")
      .part("xl/media/noise.bin", noise(noiseBytes, 7))
      .build();
}

// A workbook whose save takes long enough to be interrupted: a large sheet and a few MB of
// incompressible data.
const std::string& largeBook() {
  static const std::string book = [] {
    std::string rows;
    for (int row = 1; row <= 60000; ++row) {
      std::string r = std::to_string(row);
      rows += "<row r=\"" + r + "\"><c r=\"A" + r + "\"><v>" + r + "</v></c><c r=\"B" + r +
              "\"><f>A" + r + "*2</f><v>" + std::to_string(row * 2) + "</v></c></row>";
    }
    return PackageBuilder()
        .sheet("Sheet1", rows)
        .part("xl/media/noise.bin", noise(size_t{24} << 20, 11))
        .build();
  }();
  return book;
}

std::string addNamedRange(ServerProcess& server, const std::string& path) {
  return server.callTool(
      "add_named_range",
      nlohmann::json{{"path", path}, {"name", "Added"}, {"ref", "Sheet1!$A$1"}}.dump());
}

bool isSaveLeftover(const std::string& fileName, const std::string& workbookName) {
  static const std::regex kTemp(R"(\.(.*)\.tabulon-[A-Za-z0-9]{6}\.tmp)");
  std::smatch match;
  return std::regex_match(fileName, match, kTemp) && match[1] == workbookName;
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// True when the file is a whole workbook holding the name added by the save.
bool isNewArchive(const std::string& path) {
  Result<workbook::Workbook> opened = workbook::Workbook::open(path);
  if (!opened.ok()) return false;
  if (!workbook::lookupDefinedName(opened.value(), "Added")) return false;
  for (const workbook::Sheet& sheet : opened.value().sheets()) {
    if (!opened.value().partData(sheet.partName).ok()) return false;
  }
  return opened.value().partData("xl/media/noise.bin").ok();
}

TEST(SaveFaultsTest, FullFileSystemFailsAndKeepsTheWorkbook) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  TempDir dir;
  TmpfsMount mount(dir.file("small"), "size=256k");
  if (!mount.mounted()) GTEST_SKIP() << "tmpfs cannot be mounted here";
  std::string path = dir.file("small/book.xlsx");
  // The old archive and the new one together do not fit.
  std::string original = bookOfSize(160 * 1024);
  writeFile(path, original);

  ServerProcess server;
  std::string response = addNamedRange(server, path);
  EXPECT_TRUE(toolIsError(response));
  EXPECT_EQ(toolText(response), "failed to save file: write " + serverPath(path) + ": " +
                                    (windowsServer() ? "disk full" : "no space left on device"));
  EXPECT_TRUE(readFile(path) == original) << "the workbook changed";
  EXPECT_EQ(entries(dir.file("small")), std::vector<std::string>{"book.xlsx"});
}

TEST(SaveFaultsTest, ReadOnlyFileSystemFailsAndKeepsTheWorkbook) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
  TempDir dir;
  TmpfsMount mount(dir.file("ro"), "size=1m");
  if (!mount.mounted()) GTEST_SKIP() << "tmpfs cannot be mounted here";
  std::string path = dir.file("ro/book.xlsx");
  std::string original = bookOfSize(1024);
  writeFile(path, original);
  ASSERT_TRUE(mount.remountReadOnly());

  ServerProcess server;
  std::string response = addNamedRange(server, path);
  EXPECT_TRUE(toolIsError(response));
  EXPECT_EQ(toolText(response), "failed to save file: open " + serverPath(path) + ": " +
                                    (windowsServer() ? "access denied" : "read-only file system"));
  EXPECT_TRUE(readFile(path) == original) << "the workbook changed";
  EXPECT_EQ(entries(dir.file("ro")), std::vector<std::string>{"book.xlsx"});
}

// A change of a defined name made by a user who may not create files in the directory: in a child
// process that gives up root first when the test runs as root. Returns the operation's message,
// or "" on success.
std::string addNameWithoutDirectoryWrite(const std::string& path) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return "pipe failed";
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeFds[0]);
    if (::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(2);
    Result<workbook::NamedRange> added = workbook::addNamedRange(path, "Added", "Sheet1!$A$1", "");
    std::string message = added.ok() ? "" : added.error().message();
    ssize_t written = ::write(pipeFds[1], message.data(), message.size());
    ::_exit(written == static_cast<ssize_t>(message.size()) ? 0 : 3);
  }
  ::close(pipeFds[1]);
  std::string message;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) message.append(buffer, n);
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return message;
}

TEST(SaveFaultsTest, ReadOnlyDirectoryWithWritableFileIsWrittenInPlace) {
  TempDir dir;
  std::string sub = dir.file("locked");
  fs::create_directory(sub);
  std::string path = sub + "/book.xlsx";
  writeFile(path, bookOfSize(1024));
  // Anyone may write the file; nobody but root may create files in the directory.
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(sub.c_str(), ::geteuid() == 0 ? 0755 : 0555), 0);

  EXPECT_EQ(addNameWithoutDirectoryWrite(path), "");
  EXPECT_TRUE(isNewArchive(path));
  EXPECT_EQ(entries(sub), std::vector<std::string>{"book.xlsx"});
}

TEST(SaveFaultsTest, ReadOnlyDirectoryWithReadOnlyFileFailsAndKeepsTheWorkbook) {
  TempDir dir;
  std::string sub = dir.file("locked");
  fs::create_directory(sub);
  std::string path = sub + "/book.xlsx";
  std::string original = bookOfSize(1024);
  writeFile(path, original);
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(sub.c_str(), 0555), 0);

  EXPECT_EQ(addNameWithoutDirectoryWrite(path),
            "failed to save file: open " + path + ": permission denied");
  EXPECT_TRUE(readFile(path) == original) << "the workbook changed";
  EXPECT_EQ(entries(sub), std::vector<std::string>{"book.xlsx"});
}

// Written in place on a file system without room for the new archive: the file used to be
// truncated first and then left short of its end.
TEST(SaveFaultsTest, InPlaceSaveWithoutRoomKeepsTheWorkbook) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  TmpfsMount mount(dir.file("small"), "size=256k,mode=0755");
  if (!mount.mounted()) GTEST_SKIP() << "tmpfs cannot be mounted here";
  std::string path = dir.file("small/book.xlsx");
  // A workbook that ends just short of a page, so that the new archive needs one page more.
  std::string original = bookOfSize(64 * 1024);
  for (size_t noiseBytes = 64 * 1024; original.size() % 4096 != 4090;) {
    noiseBytes += (4096 + 4090 - original.size() % 4096) % 4096;
    original = bookOfSize(noiseBytes);
  }
  writeFile(path, original);
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  // Every other page of the file system taken.
  {
    std::string filler = dir.file("small/filler");
    FILE* out = std::fopen(filler.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::string page(4096, 'f');
    while (std::fwrite(page.data(), 1, page.size(), out) == page.size() && std::fflush(out) == 0) {
    }
    std::fclose(out);
  }

  std::string message = addNameWithoutDirectoryWrite(path);
  EXPECT_EQ(message, "failed to save file: write " + path + ": no space left on device");
  EXPECT_TRUE(readFile(path) == original) << "the workbook changed";
}

TEST(SaveFaultsTest, DirectoryRemovedBeforeTheCallFailsToOpen) {
  TempDir dir;
  std::string sub = dir.file("gone");
  fs::create_directory(sub);
  std::string path = sub + "/book.xlsx";
  writeFile(path, bookOfSize(1024));
  fs::remove_all(sub);

  ServerProcess server;
  std::string response = addNamedRange(server, path);
  EXPECT_TRUE(toolIsError(response));
  EXPECT_EQ(toolText(response), missingFileError(path));
  EXPECT_FALSE(fs::exists(sub));
}

// Waits until the server holds a file open in `dir` other than the workbook itself: the save's
// new file, named or not yet. Gives up after `limit`, or once the workbook has been replaced or
// removed (the moment was missed).
bool waitForSaveFile(pid_t pid, const std::string& dir, const std::string& workbookName,
                     std::chrono::milliseconds limit) {
  const std::string inside = fs::canonical(dir).string() + "/";
  const std::string workbookPath = inside + workbookName;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  struct stat original {};
  if (::stat(workbookPath.c_str(), &original) != 0) return false;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(fds, error)) {
      std::string target = fs::read_symlink(entry.path(), error).string();
      if (!error && target.starts_with(inside) && target != workbookPath) return true;
    }
    struct stat now {};
    if (::stat(workbookPath.c_str(), &now) != 0 || now.st_ino != original.st_ino) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

TEST(SaveFaultsTest, DirectoryMovedAwayDuringTheSaveLeavesNoTemporaryFile) {
  // The Windows save finds its temporary file through a handle on the folder, whose path wine
  // takes from the moment it was opened: a move by a Linux process is not seen there.
  if (windowsServer()) GTEST_SKIP() << "wine does not see a folder moved by a Linux process";
  TempDir dir;
  std::string sub = dir.file("moving");
  std::string moved = dir.file("moved");
  fs::create_directory(sub);
  std::string path = sub + "/book.xlsx";
  writeFile(path, largeBook());

  ServerProcess server;
  server.send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":)"
              R"("add_named_range","arguments":)" +
              nlohmann::json{{"path", path}, {"name", "Added"}, {"ref", "Sheet1!$A$1"}}.dump() +
              "}}");
  bool midSave = waitForSaveFile(server.pid(), sub, "book.xlsx", std::chrono::seconds(60));
  fs::rename(sub, moved);
  std::optional<std::string> response = server.responseWithId("1", std::chrono::seconds(120));
  ASSERT_TRUE(response.has_value());
  std::printf("moved %s the temporary file appeared: %s\n", midSave ? "after" : "before",
              toolText(*response).c_str());

  // The workbook in its new place is either untouched or the whole new archive; nothing else is
  // left in the directory.
  std::string kept = moved + "/book.xlsx";
  EXPECT_TRUE(readFile(kept) == largeBook() || isNewArchive(kept));
  EXPECT_EQ(entries(moved), std::vector<std::string>{"book.xlsx"});
  EXPECT_FALSE(fs::exists(sub));
}

TEST(SaveFaultsTest, DirectoryRemovedDuringTheSaveLeavesNothing) {
  TempDir dir;
  std::string sub = dir.file("removed");
  fs::create_directory(sub);
  std::string path = sub + "/book.xlsx";
  writeFile(path, largeBook());

  ServerProcess server;
  server.send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":)"
              R"("add_named_range","arguments":)" +
              nlohmann::json{{"path", path}, {"name", "Added"}, {"ref", "Sheet1!$A$1"}}.dump() +
              "}}");
  waitForSaveFile(server.pid(), sub, "book.xlsx", std::chrono::seconds(60));
  std::error_code error;
  fs::remove_all(sub, error);
  std::optional<std::string> response = server.responseWithId("1", std::chrono::seconds(120));
  ASSERT_TRUE(response.has_value());
  // The save may have got its file into place before the removal; otherwise it failed.
  if (toolIsError(*response)) {
    std::string text = toolText(*response);
    EXPECT_TRUE(text.rfind("failed to save file: ", 0) == 0) << text;
  }
  fs::remove_all(sub, error);
  EXPECT_FALSE(fs::exists(sub));
}

TEST(SaveFaultsTest, KillDuringTheSaveLeavesTheOldOrTheNewWorkbook) {
  TempDir dir;
  const std::string& original = largeBook();
  // Killed as soon as the server opens the new file, then after fixed delays from the request.
  const std::optional<int> delaysMs[] = {std::nullopt, 0, 20, 60, 150, 400, 1000};
  int leftovers = 0;
  int replaced = 0;
  int setAside = 0;
  for (const std::optional<int>& delay : delaysMs) {
    SCOPED_TRACE(delay ? std::to_string(*delay) + " ms" : "when the new file is opened");
    std::string path = dir.file("book.xlsx");
    writeFile(path, original);
    ServerProcess server;
    ASSERT_EQ(server.request(R"({"jsonrpc":"2.0","id":0,"method":"ping"})", "0"),
              R"({"jsonrpc":"2.0","id":0,"result":{}})");
    server.send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":)"
                R"("add_named_range","arguments":)" +
                nlohmann::json{{"path", path}, {"name", "Added"}, {"ref", "Sheet1!$A$1"}}.dump() +
                "}}");
    if (delay) {
      std::this_thread::sleep_for(std::chrono::milliseconds(*delay));
    } else {
      // A moment missed (the save already done) still gives a kill to check.
      waitForSaveFile(server.pid(), dir.path(), "book.xlsx", std::chrono::seconds(60));
    }
    server.signal(SIGKILL);
    EXPECT_EQ(server.wait(), 128 + SIGKILL);

    if (windowsServer() && !fs::exists(path)) {
      // wine's ReplaceFileW moves the workbook aside under a temporary name of its own before
      // it moves the new one in: a kill between the two leaves the whole old workbook beside
      // its path. It is put back for the next save.
      std::vector<std::string> aside;
      for (const std::string& name : entries(dir.path())) {
        if (!isSaveLeftover(name, "book.xlsx") && readFile(dir.file(name)) == original) {
          aside.push_back(name);
        }
      }
      ASSERT_EQ(aside.size(), 1u) << "the workbook is neither in place nor beside it";
      fs::rename(dir.file(aside[0]), path);
      ++setAside;
    }
    std::string now = readFile(path);
    bool untouched = now == original;
    if (!untouched) {
      EXPECT_TRUE(isNewArchive(path));
      ++replaced;
    }
    for (const std::string& name : entries(dir.path())) {
      if (name == "book.xlsx") continue;
      EXPECT_TRUE(isSaveLeftover(name, "book.xlsx")) << name;
      ++leftovers;
    }
    // The next save takes away whatever the killed one left.
    const std::string next =
        nlohmann::json{{"path", path}, {"name", "Next"}, {"ref", "Sheet1!$A$1"}}.dump();
    std::string response;
    try {
      response = ServerProcess().callTool("add_named_range", next);
    } catch (const std::runtime_error& error) {
      // Under wine, the process started right after the kill has once ended
      // without an answer; what it printed is shown, and a second one must do the save.
      if (!windowsServer()) throw;
      std::printf("the next server gave no answer, started again: %s\n", error.what());
      response = ServerProcess().callTool("add_named_range", next);
    }
    EXPECT_FALSE(toolIsError(response)) << toolText(response);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"book.xlsx"});
  }
  std::printf(
      "kills: %d left a temporary file, %d found the new workbook in place, %d found the old one "
      "set aside\n",
      leftovers, replaced, setAside);
}

}  // namespace
}  // namespace tabulon::testing
