#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tabulon::testing {

// The built server binary, started as an MCP client starts it: pipes on stdin, stdout and
// stderr. Lines are read with a deadline so that a hang fails the test instead of blocking it.
class ServerProcess {
 public:
  // `arguments` follow the command on the server's command line.
  explicit ServerProcess(std::vector<std::string> extraEnv = {},
                         std::vector<std::string> arguments = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Writes raw bytes to the server's standard input.
  void sendRaw(std::string_view bytes);
  // Writes one line (a line feed is appended).
  void send(std::string_view line) { sendRaw(std::string(line) + "\n"); }
  void closeInput();

  // The next line of standard output without its line feed, or nothing at end of output or
  // after the timeout.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Sends a request line and returns the response line whose "id" is `id` (a JSON text such as
  // 7 or "abc"), keeping other responses for later calls.
  std::string request(std::string_view line, std::string_view id,
                      std::chrono::milliseconds timeout = std::chrono::seconds(60));
  std::optional<std::string> responseWithId(std::string_view id, std::chrono::milliseconds timeout);

  // A tools/call request with the given id, tool name and arguments (a JSON object text);
  // returns the response line.
  std::string callTool(std::string_view tool, std::string_view argumentsJson);

  // Output read but not yet returned as a line: after the end of output, a last line without its
  // line feed.
  const std::string& unfinishedOutput() const { return outBuffer_; }

  void signal(int sig);
  // Waits for the process to end; returns its exit status (128 + signal when killed).
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Everything written to standard error so far (after wait(): all of it).
  std::string stderrText();
  pid_t pid() const { return pid_; }

 private:
  void drainStderr(bool block);

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string outBuffer_;
  std::string errText_;
  std::vector<std::string> pending_;
  int nextId_ = 1000000;
  std::optional<int> status_;
};

// The command that starts the server: TABULON_SERVER_COMMAND when it is set (words separated by
// spaces, as in "wine build-windows/src/tabulon.exe"), else the server built with the tests.
std::vector<std::string> serverCommand();

// Whether that server is the Windows one (run under wine), whose messages differ where the
// system's texts and the form of paths do.
bool windowsServer();

// The signals that ask the server to stop: SIGINT and SIGTERM. Under wine only SIGINT, which wine
// turns into the console's Ctrl+C event; SIGTERM ends a Windows program there without notice,
// as TerminateProcess does on Windows, so it has no end line to check.
std::vector<int> stopSignals();

// A path as the server writes it in messages: with backslashes for the Windows server (a path
// such as /tmp/x/book.xlsx names the same file there, on the drive wine maps the root to).
std::string serverPath(std::string_view path);

// The names a server started with TMPDIR=`dir` left there. Under wine the folder of wine's own
// server ("wine-XXXXXX"), which wine makes in TMPDIR, is not the program's and is left out.
std::vector<std::string> leftInTemporaryDirectory(const std::string& dir);

// The answer of a read tool for a path that names nothing: "failed to open file: open PATH: " and
// the system's text, which the Windows server takes from the system (as wine words it: a missing
// file, or a missing folder on the way to it).
std::string missingFileError(std::string_view path);

// The value of the "id" member of a response line, as its JSON text.
std::string responseId(std::string_view line);

// The text of a tool result's single text item, decoded, from a response line.
std::string toolText(std::string_view responseLine);
bool toolIsError(std::string_view responseLine);

// A tool result as tests compare it: whether it is an error, and its text item decoded.
struct ToolAnswer {
  bool isError = false;
  std::string text;
};

// Calls a tool with these arguments and reads its result.
ToolAnswer callToolAnswer(ServerProcess& server, std::string_view tool,
                          const nlohmann::json& arguments);

}  // namespace tabulon::testing
