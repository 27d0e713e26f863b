#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/package_builder.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace tabulon::testing {
namespace {

namespace fs = std::filesystem;

// A file written less than two seconds before it is read is read again by the next call; a test
// of what the status alone shows waits this long after writing, before the first call.
constexpr auto kPastRacyWindow = std::chrono::milliseconds(2200);

// A workbook whose sheet S shows `value` in A1.
std::string bookShowing(const std::string& value) {
  return PackageBuilder()
      .sheet("S",
             "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>" + value + "</t></is></c></row>")
      .build();
}

ToolAnswer readA1(ServerProcess& server, const std::string& path) {
  return callToolAnswer(server, "read_excel_range",
                        {{"path", path}, {"sheetName", "S"}, {"range", "A1"}});
}

std::string shown(const std::string& value) {
  return "[\n  {\n    \"cell\": \"A1\",\n    \"value\": \"" + value + "\"\n  }\n]";
}

// Writes into the existing file (same inode), truncating it first.
void rewriteInPlace(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Two workbooks of exactly the same size, showing different values.
std::pair<std::string, std::string> sameSizeBooks() {
  std::string first = bookShowing("old-1000");
  for (int n = 1001; n < 10000; ++n) {
    std::string second = bookShowing("new-" + std::to_string(n));
    if (second.size() == first.size()) return {first, second};
  }
  ADD_FAILURE() << "no two workbooks of one size";
  return {first, first};
}

TEST(WarmCallsTest, AChangedFileIsReadAgainHoweverItChanged) {
  TempDir dir;
  // Named variables rather than a structured binding: the lambdas below capture them.
  const std::pair<std::string, std::string> books = sameSizeBooks();
  const std::string& oldBook = books.first;
  const std::string& newBook = books.second;
  const std::string replacement = bookShowing("replaced");
  struct Case {
    const char* label;
    std::function<void(const std::string& path)> prepare;  // before the first call
    std::function<void(const std::string& path)> change;   // between the two calls
    std::string expected;                                  // the second answer
  };
  const std::vector<Case> cases = {
      {"rewritten with the same size, modification time put back",
       [&](const std::string& path) { writeFile(path, oldBook); },
       [&](const std::string& path) {
         struct stat before {};
         ASSERT_EQ(::stat(path.c_str(), &before), 0);
         rewriteInPlace(path, newBook);
         const struct timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
         struct stat after {};
         ASSERT_EQ(::stat(path.c_str(), &after), 0);
         ASSERT_EQ(after.st_ino, before.st_ino);
         ASSERT_EQ(after.st_size, before.st_size);
         ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
       },
       ""},
      {"renamed over", [&](const std::string& path) { writeFile(path, oldBook); },
       [&](const std::string& path) {
         writeFile(path + ".new", replacement);
         fs::rename(path + ".new", path);
       },
       shown("replaced")},
      {"symbolic link pointed elsewhere",
       [&](const std::string& path) {
         writeFile(path + ".a", oldBook);
         writeFile(path + ".b", replacement);
         fs::create_symlink(path + ".a", path);
       },
       [&](const std::string& path) {
         fs::create_symlink(path + ".b", path + ".link");
         fs::rename(path + ".link", path);
       },
       shown("replaced")},
      {"hard link swapped",
       [&](const std::string& path) {
         writeFile(path + ".a", oldBook);
         writeFile(path + ".b", replacement);
         fs::create_hard_link(path + ".a", path);
       },
       [&](const std::string& path) {
         fs::create_hard_link(path + ".b", path + ".link");
         fs::rename(path + ".link", path);
       },
       shown("replaced")},
      {"deleted and created again", [&](const std::string& path) { writeFile(path, oldBook); },
       [&](const std::string& path) {
         fs::remove(path);
         writeFile(path, replacement);
       },
       shown("replaced")},
      {"truncated", [&](const std::string& path) { writeFile(path, oldBook); },
       [&](const std::string& path) { fs::resize_file(path, 0); }, ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) cases[i].prepare(dir.file(std::to_string(i) + ".xlsx"));
  std::this_thread::sleep_for(kPastRacyWindow);

  ServerProcess server;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].label);
    const std::string path = dir.file(std::to_string(i) + ".xlsx");
    // Twice, so that the second answer comes from what the first kept.
    for (int call = 0; call < 2; ++call) {
      ToolAnswer first = readA1(server, path);
      EXPECT_FALSE(first.isError) << first.text;
      EXPECT_EQ(first.text, shown("old-1000"));
    }
    cases[i].change(path);
    ToolAnswer second = readA1(server, path);
    // What a server that never saw the file answers.
    ServerProcess fresh;
    ToolAnswer expected = readA1(fresh, path);
    EXPECT_EQ(second.isError, expected.isError);
    EXPECT_EQ(second.text, expected.text);
    if (!cases[i].expected.empty()) {
      EXPECT_EQ(second.text, cases[i].expected);
    }
    EXPECT_NE(second.text, shown("old-1000"));
  }
}

// Within the first two seconds after a change the status may not show a second change of the
// same size in the same tick of the file clock; the bytes are compared then.
TEST(WarmCallsTest, AFileChangedJustAfterItWasReadIsComparedByItsBytes) {
  TempDir dir;
  const std::string path = dir.file("book.xlsx");
  // Named variables rather than a structured binding: the lambdas below capture them.
  const std::pair<std::string, std::string> books = sameSizeBooks();
  const std::string& oldBook = books.first;
  const std::string& newBook = books.second;
  ServerProcess server;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::string& content = round % 2 == 0 ? oldBook : newBook;
    struct stat before {};
    const bool existed = ::stat(path.c_str(), &before) == 0;
    rewriteInPlace(path, content);
    if (existed) {
      const struct timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    ToolAnswer answer = readA1(server, path);
    EXPECT_EQ(answer.text, readA1(server, path).text);
    ServerProcess fresh;
    EXPECT_EQ(answer.text, readA1(fresh, path).text);
  }
}

// A read of many rows while the file is replaced: the answer is whole and of one content, and
// the next call shows the new file.
TEST(WarmCallsTest, AChangeDuringALongAnswerShowsInTheNextCall) {
  TempDir dir;
  const std::string path = dir.file("book.xlsx");
  auto bookOf = [](const std::string& text) {
    std::string rows;
    for (int r = 1; r <= 20000; ++r) {
      rows += "<row r=\"" + std::to_string(r) + "\"><c r=\"A" + std::to_string(r) +
              "\" t=\"inlineStr\"><is><t>" + text + "</t></is></c></row>";
    }
    return PackageBuilder().sheet("S", rows).build();
  };
  writeFile(path, bookOf("old-value"));
  std::this_thread::sleep_for(kPastRacyWindow);
  ServerProcess server;
  ASSERT_FALSE(readA1(server, path).isError);

  const std::string request =
      R"({"jsonrpc":"2.0","id":77,"method":"tools/call","params":{"name":"read_excel_range",)"
      R"("arguments":{"path":")" +
      path + R"(","sheetName":"S","range":"A1:A20000"}}})";
  server.send(request);
  writeFile(path + ".new", bookOf("new-value"));
  fs::rename(path + ".new", path);
  std::optional<std::string> line = server.responseWithId("77", std::chrono::seconds(60));
  ASSERT_TRUE(line.has_value());
  nlohmann::json cells = nlohmann::json::parse(toolText(*line));
  ASSERT_EQ(cells.size(), 20000u);
  const std::string firstValue = cells[0]["value"];
  for (const auto& cell : cells) ASSERT_EQ(cell["value"], firstValue);

  EXPECT_EQ(readA1(server, path).text, shown("new-value"));
}

// Many distinct workbooks read in turn: what is kept stays within the budget the environment
// sets, however many files pass through.
TEST(WarmCallsTest, ManyWorkbooksInTurnStayWithinTheBudget) {
  constexpr uint64_t kBudget = 16 << 20;
  constexpr int kBooks = 48;
  TempDir dir;
  // About 1.4 MB kept per workbook: its 600 KB sheet part and 20,000 cells of table.
  std::string rows;
  for (int r = 1; r <= 2000; ++r) {
    rows += "<row r=\"" + std::to_string(r) + "\">";
    for (int c = 0; c < 10; ++c) {
      rows += "<c r=\"" + std::string(1, static_cast<char>('A' + c)) + std::to_string(r) +
              "\"><v>" + std::to_string(r * 10 + c) + "</v></c>";
    }
    rows += "</row>";
  }
  for (int i = 0; i < kBooks; ++i) {
    PackageBuilder()
        .sheet("S", "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>book-" + std::to_string(i) +
                        "</t></is></c></row>" + rows.substr(rows.find("</row>") + 6))
        .writeTo(dir.file(std::to_string(i) + ".xlsx"));
  }
  auto peakKib = [](pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
    }
    return 0ull;
  };
  ServerProcess server({"TABULON_CACHE_BYTES=" + std::to_string(kBudget)});
  // The process itself, after a call on a small workbook: more under wine, which runs inside it.
  PackageBuilder()
      .sheet("S", "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>")
      .writeTo(dir.file("small.xlsx"));
  ASSERT_FALSE(readA1(server, dir.file("small.xlsx")).isError);
  const unsigned long long base = peakKib(server.pid());
  // Two passes: the second finds the first workbooks dropped, and reads them again.
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < kBooks; ++i) {
      ToolAnswer answer = readA1(server, dir.file(std::to_string(i) + ".xlsx"));
      ASSERT_EQ(answer.text, shown("book-" + std::to_string(i)));
    }
  }
  // Everything kept (more than 60 MB) would pass this by far; the budget and one call's own
  // memory stay under it. Under AddressSanitizer freed memory waits in
  // its quarantine (256 MB), so the peak says nothing about what is kept there.
#if defined(__SANITIZE_ADDRESS__)
  (void)peakKib;
  (void)base;
#else
  const unsigned long long peak = peakKib(server.pid());
  EXPECT_GT(peak, 0u);
  EXPECT_LT((peak - base) * 1024, kBudget + (20u << 20));
#endif
}

}  // namespace
}  // namespace tabulon::testing
