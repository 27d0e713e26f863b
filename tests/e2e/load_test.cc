// Load: ten thousand mixed lines sent as fast as the pipe takes them, answers read on another
// thread so that neither pipe ever fills up and blocks the other side.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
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

// Counts every line sent, notifications and bad lines included; generation stops only once this
// many exist.
constexpr int kLines = 10000;
// Byte-identical copies of the source. Changes are spread over them so that many calls change the
// same file.
constexpr int kCopies = 4;
// 512 MiB expressed in KiB, the unit that peakResidentKb returns.
constexpr long kPeakMemoryBoundKb = 512 * 1024;

// "VmHWM" of a live process in KiB, or -1 once it is gone.
long peakResidentKb(pid_t pid) {
  // Reads the Linux per-process status file. If the process has exited the stream fails to open,
  // getline fails at once, and -1 is returned.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // stol skips the spaces after the colon and stops at the unit, so "VmHWM:   20480 kB" gives
    // 20480.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// dump yields a single line with no trailing newline, so callers add the separator themselves.
std::string toolCall(int id, const std::string& tool, const nlohmann::json& arguments) {
  nlohmann::json message = {{"jsonrpc", "2.0"},
                            {"id", id},
                            {"method", "tools/call"},
                            {"params", {{"name", tool}, {"arguments", arguments}}}};
  return message.dump();
}

// What a request expects of its response.
enum class Expect { kResult, kToolSuccess, kToolError, kRpcError };

struct Sent {
  // tool is only used to label failures and stays empty for ping, tools/list and unknown methods.
  Expect expect;
  std::string tool;
};

// Row n holds n in column A and the formula An*2 in column B with its cached value, so B7 reads 14
// from A7*2. Column A also carries a whole-number validation. The workbook defines Fixed as
// Data!$A$1, and an empty second sheet, Other, follows.
void writeSource(const std::string& path) {
  std::string cells;
  for (int row = 1; row <= 20; ++row) {
    std::string r = std::to_string(row);
    cells += "<row r=\"" + r + "\"><c r=\"A" + r + "\"><v>" + r + "</v></c><c r=\"B" + r +
             "\"><f>A" + r + "*2</f><v>" + std::to_string(row * 2) + "</v></c></row>";
  }
  PackageBuilder()
      .sheet("Data", cells,
             "<dataValidations count=\"1\"><dataValidation type=\"whole\" sqref=\"A1:A20\">"
             "<formula1>1</formula1></dataValidation></dataValidations>")
      .sheet("Other")
      .workbookExtra(
          "<definedNames><definedName name=\"Fixed\">Data!$A$1</definedName>"
          "</definedNames>")
      .writeTo(path);
}

TEST(LoadTest, TenThousandMixedLinesGetExactlyTheirAnswers) {
  TempDir dir;
  std::string source = dir.file("source.xlsx");
  writeSource(source);
  std::vector<std::string> copies;
  for (int i = 0; i < kCopies; ++i) {
    copies.push_back(dir.file("copy" + std::to_string(i) + ".xlsx"));
    writeFile(copies.back(), readFile(source));
  }

  // The lines, decided before anything is sent.
  std::mt19937 random(20261215);
  // The fixed seed yields the same lines on every run, so a failure can be repeated.
  std::vector<std::string> lines;
  std::map<int, Sent> requests;
  std::map<std::string, std::set<std::string>> addedNames;  // copy -> names added
  int badLines = 0;
  int notifications = 0;
  // The id advances on every iteration, including notifications and bad lines that record nothing.
  // Request ids therefore have gaps, and only ids stored in requests expect an answer.
  for (int id = 1; static_cast<int>(lines.size()) < kLines; ++id) {
    const std::string& copy = copies[random() % kCopies];
    // Sixteen outcomes: cases 0 to 14 are listed, and 15 falls to the default, a read of a file
    // that does not exist.
    switch (random() % 16) {
      case 0:
        lines.push_back(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})");
        requests[id] = {Expect::kResult, ""};
        break;
      case 1:
        lines.push_back(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                        R"(,"method":"tools/list"})");
        requests[id] = {Expect::kResult, ""};
        break;
      case 2:
        // A notification has no id and gets no answer, so it is counted but kept out of requests.
        lines.push_back(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
        ++notifications;
        break;
      case 3:
        // Even ids send a line cut off after the id key, and odd ids send plain text. Each must
        // draw exactly one parse error with a null id.
        lines.push_back(id % 2 == 0 ? R"({"jsonrpc":"2.0","id":)" : "not json at all");
        ++badLines;
        break;
      case 4:
        lines.push_back(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                        R"(,"method":"no/such"})");
        requests[id] = {Expect::kRpcError, ""};
        break;
      case 5:
      case 6:
        lines.push_back(toolCall(id, "list_sheets", {{"path", source}}));
        requests[id] = {Expect::kToolSuccess, "list_sheets"};
        break;
      case 7:
      case 8:
        lines.push_back(toolCall(id, "read_excel_range",
                                 {{"path", source}, {"sheetName", "Data"}, {"range", "A1:B20"}}));
        requests[id] = {Expect::kToolSuccess, "read_excel_range"};
        break;
      case 9:
        lines.push_back(toolCall(id, "get_cell_formula",
                                 {{"path", source}, {"sheetName", "Data"}, {"cell", "B7"}}));
        requests[id] = {Expect::kToolSuccess, "get_cell_formula"};
        break;
      case 10:
        lines.push_back(toolCall(id, "list_named_ranges", {{"path", copy}}));
        requests[id] = {Expect::kToolSuccess, "list_named_ranges"};
        break;
      case 11:
        lines.push_back(
            toolCall(id, "list_data_validations", {{"path", source}, {"sheetName", "Data"}}));
        requests[id] = {Expect::kToolSuccess, "list_data_validations"};
        break;
      case 12: {
        // The name is unique per id, so no add clashes with an earlier one. Each name is recorded
        // under its copy, to be looked for after the run.
        std::string name = "Added" + std::to_string(id);
        lines.push_back(toolCall(id, "add_named_range",
                                 {{"path", copy}, {"name", name}, {"ref", "Data!$B$2"}}));
        requests[id] = {Expect::kToolSuccess, "add_named_range"};
        addedNames[copy].insert(name);
        break;
      }
      case 13:
        // Fixed is in every copy from the start and is never removed, so this edit must succeed
        // whatever ran before it.
        lines.push_back(toolCall(id, "edit_named_range",
                                 {{"path", copy}, {"name", "Fixed"}, {"newComment", "c"}}));
        requests[id] = {Expect::kToolSuccess, "edit_named_range"};
        break;
      case 14:
        // Added names are always Added followed by digits, so Never never exists and the removal
        // must fail.
        lines.push_back(toolCall(id, "remove_named_range", {{"path", copy}, {"name", "Never"}}));
        requests[id] = {Expect::kToolError, "remove_named_range"};
        break;
      default:
        lines.push_back(
            toolCall(id, "read_excel_range",
                     {{"path", dir.file("missing.xlsx")}, {"sheetName", "Data"}, {"range", "A1"}}));
        requests[id] = {Expect::kToolError, "read_excel_range"};
        break;
    }
  }

  ServerProcess server;
  auto started = std::chrono::steady_clock::now();
  // The writer sends 16384-byte slices, which can cut a line in two, so the server must rebuild
  // lines across reads. Closing the input afterwards is what lets the server finish and the read
  // loop end.
  std::thread writer([&] {
    std::string all;
    for (const std::string& line : lines) all += line + "\n";
    // Several lines per write, as a client that writes ahead would.
    constexpr size_t kPiece = 16384;
    for (size_t at = 0; at < all.size(); at += kPiece) {
      server.sendRaw(std::string_view(all).substr(at, kPiece));
    }
    server.closeInput();
  });

  std::vector<std::string> responses;
  long peakKb = -1;
  // VmHWM is a high-water mark, so one sample taken before the process exits gives its peak. A -1
  // from a later sample loses to any earlier value in max.
  while (std::optional<std::string> line = server.readLine(std::chrono::seconds(300))) {
    responses.push_back(std::move(*line));
    if (responses.size() % 500 == 0) peakKb = std::max(peakKb, peakResidentKb(server.pid()));
    // Requests and bad lines each get one answer and notifications none, so this count marks the
    // last expected answer, taken while the server is still running.
    if (responses.size() == requests.size() + static_cast<size_t>(badLines)) {
      peakKb = std::max(peakKb, peakResidentKb(server.pid()));
    }
  }
  writer.join();
  int status = server.wait(std::chrono::seconds(120));
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("%d lines (%zu requests, %d notifications, %d bad lines): %.2f s, peak RSS %ld KiB\n",
              kLines, requests.size(), notifications, badLines, seconds, peakKb);

  EXPECT_EQ(status, 0) << server.stderrText();
  // A value above 0 proves that at least one sample was read while the server was alive.
  EXPECT_GT(peakKb, 0);
  EXPECT_LT(peakKb, kPeakMemoryBoundKb);

  std::set<int> answered;
  int parseErrors = 0;
  for (const std::string& response : responses) {
    SCOPED_TRACE(response);
    nlohmann::json message = nlohmann::json::parse(response);
    ASSERT_EQ(message["jsonrpc"], "2.0");
    // Only parse errors come back with a null id, since no id could be read from the line.
    if (message["id"].is_null()) {
      EXPECT_EQ(message["error"]["code"], -32700);
      ++parseErrors;
      continue;
    }
    ASSERT_TRUE(message["id"].is_number_integer());
    int id = message["id"].get<int>();
    // Every answer must match a known request and appear once. Together with the size check below,
    // this means every request got exactly one answer.
    ASSERT_TRUE(requests.count(id) == 1) << "an answer to no request";
    ASSERT_TRUE(answered.insert(id).second) << "a second answer";
    const Sent& sent = requests[id];
    switch (sent.expect) {
      case Expect::kResult:
        EXPECT_TRUE(message.contains("result"));
        break;
      case Expect::kRpcError:
        EXPECT_EQ(message["error"]["code"], -32601);
        break;
      case Expect::kToolSuccess:
        EXPECT_FALSE(toolIsError(response)) << sent.tool;
        break;
      case Expect::kToolError:
        EXPECT_TRUE(toolIsError(response)) << sent.tool;
        break;
    }
  }
  EXPECT_EQ(answered.size(), requests.size());
  EXPECT_EQ(parseErrors, badLines);

  // No change was lost to another one on the same file, and every copy is a whole workbook.
  for (const std::string& copy : copies) {
    SCOPED_TRACE(copy);
    // Reopening each copy checks that the concurrent changes left a complete package, with every
    // name added to that copy and the original Fixed all present.
    Result<workbook::Workbook> opened = workbook::Workbook::open(copy);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    std::set<std::string> names;
    for (const workbook::DefinedName& name : workbook::definedNames(opened.value())) {
      names.insert(name.name);
    }
    for (const std::string& added : addedNames[copy]) EXPECT_TRUE(names.count(added)) << added;
    EXPECT_TRUE(names.count("Fixed"));
  }
}

// Holds the advisory lock on a file as another program would, until destroyed.
class OtherProgramLock {
 public:
  // Opens the file read-write and takes an exclusive flock, blocking until it is granted. A failed
  // open or lock throws, so a test never runs without the lock.
  explicit OtherProgramLock(const std::string& path)
      : fd_(::open(path.c_str(), O_RDWR | O_CLOEXEC)) {
    if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) throw std::runtime_error("cannot lock " + path);
  }
  ~OtherProgramLock() { release(); }
  // Closing the descriptor drops the lock. Setting it to -1 makes a second call, such as the
  // destructor after an explicit release, do nothing.
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// holder is "program" when an outside lock blocks the change and "call" when another waiting call
// does.
std::string busyText(const std::string& path, const char* holder) {
  return "failed to save file: the workbook \"" + path + "\" is being changed by another " +
         holder + "; try again when it has finished";
}

// A change waits for the lock another program holds on its workbook without holding up anything
// else: ping and reads of another workbook are answered at once, however many changes wait (more
// than the five workers and the queue of 100 together). Once the lock goes, the waiting changes
// go through one after the other and none is lost; those beyond the room for waiting calls are
// refused at once.
TEST(LoadTest, ChangesWaitingForAnotherProgramHoldUpNothingElse) {
  if (windowsServer()) GTEST_SKIP() << "the lock is taken with flock, which wine does not see";
  TempDir dir;
  const std::string locked = dir.file("locked.xlsx");
  const std::string other = dir.file("other.xlsx");
  writeSource(locked);
  writeSource(other);
  // The lock is taken before the server starts, so every change below finds the workbook held.
  OtherProgramLock lock(locked);
  ServerProcess server({"TABULON_LOCK_WAIT_MS=600000"});
  const nlohmann::json read = {{"path", other}, {"sheetName", "Data"}, {"range", "A1:B20"}};
  // The answer from the unlocked workbook is taken first, as the reference for the reads made
  // while the changes wait.
  const std::string expected = toolText(server.callTool("read_excel_range", read.dump()));
  constexpr int kChanges = 130;
  std::string lines;
  for (int id = 1; id <= kChanges; ++id) {
    lines +=
        toolCall(id, "add_named_range",
                 {{"path", locked}, {"name", "W" + std::to_string(id)}, {"ref", "Data!$A$1"}}) +
        "\n";
  }
  // All 130 changes go out in one write before the ping and the reads, so they fill every place
  // for waiting calls first.
  server.sendRaw(lines);
  // The deadlines only keep a hang from blocking the test: the changes would wait ten minutes.
  constexpr auto kPrompt = std::chrono::seconds(30);
  EXPECT_EQ(server.request(R"({"jsonrpc":"2.0","id":1001,"method":"ping"})", "1001", kPrompt),
            R"({"jsonrpc":"2.0","id":1001,"result":{}})");
  for (int id = 1002; id < 1012; ++id) {
    std::string answer =
        server.request(toolCall(id, "read_excel_range", read), std::to_string(id), kPrompt);
    EXPECT_FALSE(toolIsError(answer)) << answer;
    EXPECT_EQ(toolText(answer), expected);
  }
  // Releasing the lock lets the waiting changes run. Their answers are then collected by id, in
  // whatever order they arrive.
  lock.release();
  std::set<std::string> added;
  int refused = 0;
  for (int id = 1; id <= kChanges; ++id) {
    std::optional<std::string> answer = server.responseWithId(std::to_string(id), kPrompt);
    ASSERT_TRUE(answer.has_value()) << "no answer to change " << id;
    if (toolIsError(*answer)) {
      // Refused at once, for want of room to wait: held up by the program, or by the call that
      // waits for it.
      const std::string text = toolText(*answer);
      EXPECT_TRUE(text == busyText(locked, "program") || text == busyText(locked, "call")) << text;
      ++refused;
    } else {
      added.insert("W" + std::to_string(id));
    }
  }
  // At most 130 - 100 = 30 changes may be refused.
  EXPECT_LE(refused, kChanges - 100);
  Result<workbook::Workbook> opened = workbook::Workbook::open(locked);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  std::set<std::string> names;
  for (const workbook::DefinedName& name : workbook::definedNames(opened.value())) {
    names.insert(name.name);
  }
  for (const std::string& name : added) EXPECT_TRUE(names.count(name)) << name;
  // The count equals the successful adds plus Fixed, which shows that no refused change wrote a
  // name.
  EXPECT_EQ(names.size(), added.size() + 1);  // and "Fixed"
}

// A change whose workbook another program keeps locked fails once the wait limit has passed,
// with a message that says so, and leaves the file as it was; so do the changes queued behind it.
TEST(LoadTest, ChangeWaitingForAnotherProgramFailsAfterTheLimit) {
  if (windowsServer()) GTEST_SKIP() << "the lock is taken with flock, which wine does not see";
  TempDir dir;
  const std::string locked = dir.file("locked.xlsx");
  writeSource(locked);
  const std::string before = readFile(locked);
  OtherProgramLock lock(locked);
  // The lock is held for the whole test, so it outlasts the 1500 ms limit of every change.
  ServerProcess server({"TABULON_LOCK_WAIT_MS=1500"});
  constexpr int kChanges = 12;
  for (int id = 1; id <= kChanges; ++id) {
    // All twelve changes use the same name W. That is possible only because none of them may
    // succeed.
    server.send(
        toolCall(id, "add_named_range", {{"path", locked}, {"name", "W"}, {"ref", "Data!$A$1"}}));
  }
  for (int id = 1; id <= kChanges; ++id) {
    std::optional<std::string> answer =
        server.responseWithId(std::to_string(id), std::chrono::seconds(60));
    ASSERT_TRUE(answer.has_value()) << "no answer to change " << id;
    EXPECT_TRUE(toolIsError(*answer));
    // Changes queued behind the first must also name the program as the holder, not another call.
    EXPECT_EQ(toolText(*answer), busyText(locked, "program"));
  }
  // A ping answered after all the failures shows the server still serves.
  EXPECT_EQ(server.request(R"({"jsonrpc":"2.0","id":99,"method":"ping"})", "99"),
            R"({"jsonrpc":"2.0","id":99,"result":{}})");
  server.closeInput();
  EXPECT_EQ(server.wait(), 0);
  // The comparison runs after the server has exited and while the lock is still held, proving that
  // no failed change touched the file.
  EXPECT_EQ(readFile(locked), before);
}

}  // namespace
}  // namespace tabulon::testing
