/*
 * Runs the server as a child process connected by three pipes and exchanges line-delimited
 * JSON-RPC with it. The constructor spawns serverCommand() with the test's environment, and send()
 * and sendRaw() write to standard input. readLine() buffers standard output in outBuffer_ and
 * splits it at line feeds, while responseWithId() parks replies for other ids in pending_ so
 * interleaved replies are kept. Standard error is read without blocking into errText_ whenever
 * output is read or the process is awaited, and wait() records the exit status once in status_.
 * The free functions adapt expected texts and paths to the Unix server or the Windows server run
 * under wine.
 */
#include "support/server_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "base/path.h"

extern char** environ;

namespace tabulon::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Splits on spaces, drops empty words and has no quoting. "wine  build/x.exe" gives two words, and
// a word cannot contain a space.
std::vector<std::string> splitWords(std::string_view text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    size_t end = text.find(' ', i);
    if (end == std::string_view::npos) end = text.size();
    if (end > i) words.emplace_back(text.substr(i, end - i));
    i = end;
  }
  return words;
}

// Clamped at zero because poll() treats a negative timeout as waiting forever.
int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

ServerProcess::ServerProcess(std::vector<std::string> extraEnv,
                             std::vector<std::string> arguments) {
  int inPipe[2], outPipe[2], errPipe[2];
  // O_CLOEXEC keeps the parent's ends out of the child. The dup2 actions below give the child
  // plain descriptors 0, 1 and 2, which do not inherit the flag.
  if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0 ||
      pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  std::vector<std::string> env;
  // The child gets the whole current environment, with extraEnv appended after it.
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (std::string& e : extraEnv) env.push_back(std::move(e));
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> command = serverCommand();
  for (std::string& word : arguments) command.push_back(std::move(word));
  std::vector<char*> argv;
  for (std::string& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);
  // posix_spawnp searches PATH for argv[0], so the command may be a bare program name.
  int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes the child's ends for two reasons: reading stdout or stderr then sees end of
  // file once the child exits, and the child sees end of input once in_ is closed.
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  if (rc != 0) throw std::runtime_error("posix_spawn failed: " + std::string(strerror(rc)));
  in_ = inPipe[1];
  out_ = outPipe[0];
  err_ = errPipe[0];
  // Non-blocking so that drainStderr() can take whatever is available and stop at EAGAIN. The next
  // line ignores SIGPIPE, so a write to a server that has exited fails with an error in sendRaw()
  // instead of ending the test process.
  fcntl(err_, F_SETFL, O_NONBLOCK);
  ::signal(SIGPIPE, SIG_IGN);
}

// Closing input first lets a server that stops at end of input exit on its own. A server still
// running after five seconds is killed and then reaped with waitpid.
ServerProcess::~ServerProcess() {
  closeInput();
  if (!status_.has_value() && pid_ > 0) {
    if (wait(std::chrono::seconds(5)) < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  if (out_ >= 0) close(out_);
  if (err_ >= 0) close(err_);
}

void ServerProcess::sendRaw(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // write() may accept only part of the buffer, so the loop continues from `done` until every
    // byte is written, and an interrupted call is retried.
    ssize_t n = write(in_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("write to server failed: " + std::string(strerror(errno)));
    }
    done += static_cast<size_t>(n);
  }
}

void ServerProcess::closeInput() {
  if (in_ >= 0) {
    close(in_);
    in_ = -1;
  }
}

// A complete line already in the buffer is returned without touching the pipe. Otherwise it polls
// for the remaining time, reads up to 64 KiB and loops. A timeout, a poll error, end of output or
// a read error all give nothing, and a partial last line stays in outBuffer_ for
// unfinishedOutput().
std::optional<std::string> ServerProcess::readLine(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (true) {
    size_t nl = outBuffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = outBuffer_.substr(0, nl);
      outBuffer_.erase(0, nl + 1);
      return line;
    }
    pollfd p{out_, POLLIN, 0};
    int rc = poll(&p, 1, remainingMs(deadline));
    if (rc == 0) return std::nullopt;
    if (rc < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    char buffer[65536];
    ssize_t n = read(out_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    outBuffer_.append(buffer, static_cast<size_t>(n));
    // Emptying standard error here keeps its pipe from filling up. A full pipe would block a
    // server that writes a lot of diagnostics while the test waits on standard output.
    drainStderr(false);
  }
}

std::optional<std::string> ServerProcess::responseWithId(std::string_view id,
                                                         std::chrono::milliseconds timeout) {
  // Earlier reads may already hold the answer, so pending_ is searched before any new output is
  // read.
  for (size_t i = 0; i < pending_.size(); ++i) {
    if (responseId(pending_[i]) == id) {
      std::string line = std::move(pending_[i]);
      pending_.erase(pending_.begin() + static_cast<long>(i));
      return line;
    }
  }
  auto deadline = Clock::now() + timeout;
  while (true) {
    // The remaining time is recomputed on each round, so lines for other ids do not stretch the
    // total wait beyond `timeout`.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    std::optional<std::string> line = readLine(left);
    if (!line) return std::nullopt;
    // Ids are compared as JSON text. The numeric id 7 matches "7", and a string id abc must be
    // passed as the quoted text "abc".
    if (responseId(*line) == id) return line;
    pending_.push_back(std::move(*line));
  }
}

std::string ServerProcess::request(std::string_view line, std::string_view id,
                                   std::chrono::milliseconds timeout) {
  send(line);
  std::optional<std::string> response = responseWithId(id, timeout);
  if (!response) {
    // Say why: a server that ended has its status and standard error to show.
    std::string why = "no response with id " + std::string(id);
    // A short wait tells a server that exited, whose status and standard error explain the
    // silence, apart from one that is slow or hung. At most 2000 characters of standard error are
    // quoted.
    int status = wait(std::chrono::milliseconds(200));
    why += status < 0 ? "; the server is still running"
                      : "; the server ended with status " + std::to_string(status);
    std::string err = stderrText();
    if (!err.empty()) why += "; its standard error: " + err.substr(0, 2000);
    throw std::runtime_error(why);
  }
  return *response;
}

std::string ServerProcess::callTool(std::string_view tool, std::string_view argumentsJson) {
  // Ids come from a counter, so each call on one process gets its own id. The tool name is encoded
  // by nlohmann::json so that quotes and backslashes are escaped, while argumentsJson is inserted
  // unchanged and must already be JSON object text.
  int id = nextId_++;
  std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                     R"(,"method":"tools/call","params":{"name":)" +
                     nlohmann::json(std::string(tool)).dump() + R"(,"arguments":)" +
                     std::string(argumentsJson) + "}}";
  return request(line, std::to_string(id));
}

void ServerProcess::signal(int sig) { kill(pid_, sig); }

int ServerProcess::wait(std::chrono::milliseconds timeout) {
  // Once the child is reaped, its status is cached, because waitpid() cannot report the same child
  // twice.
  if (status_) return *status_;
  auto deadline = Clock::now() + timeout;
  while (true) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      drainStderr(true);
      // A normal exit gives its exit code, and a signal gives 128 plus the signal number, so a
      // server ended by SIGTERM (15) reports 143. Standard error is first drained in blocking
      // mode, so stderrText() afterwards holds all of it.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return *status_;
    }
    drainStderr(false);
    // Checks every 5 ms with WNOHANG and returns -1 when the deadline passes before the child
    // ends.
    if (Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ServerProcess::drainStderr(bool block) {
  if (err_ < 0) return;
  char buffer[4096];
  while (true) {
    // Reads until the pipe is empty. In blocking mode an empty pipe is waited on for up to a
    // second at a time. The loop ends at end of file, once the writer has exited, or after a
    // second with nothing to read.
    ssize_t n = read(err_, buffer, sizeof buffer);
    if (n > 0) {
      errText_.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && block) {
      pollfd p{err_, POLLIN, 0};
      if (poll(&p, 1, 1000) > 0) continue;
    }
    return;
  }
}

std::string ServerProcess::stderrText() {
  drainStderr(false);
  return errText_;
}

std::vector<std::string> serverCommand() {
  // An empty or all-space TABULON_SERVER_COMMAND falls back to the binary built with the tests.
  const char* command = std::getenv("TABULON_SERVER_COMMAND");
  if (command != nullptr && *command != '\0') {
    std::vector<std::string> words = splitWords(command);
    if (!words.empty()) return words;
  }
  return {TABULON_BINARY};
}

bool windowsServer() {
  // The value is static, so serverCommand() is consulted only on the first call, and later changes
  // to TABULON_SERVER_COMMAND do not alter the answer.
  static const bool windows = serverCommand().back().ends_with(".exe");
  return windows;
}

std::vector<int> stopSignals() {
  if (windowsServer()) return {SIGINT};
  return {SIGINT, SIGTERM};
}

std::string serverPath(std::string_view path) {
  return windowsServer() ? normalizeWindowsPath(path) : std::string(path);
}

std::vector<std::string> leftInTemporaryDirectory(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (windowsServer() && name.starts_with("wine-")) continue;
    names.push_back(std::move(name));
  }
  return names;
}

std::string missingFileError(std::string_view path) {
  std::string text = "failed to open file: open " + serverPath(path) + ": ";
  if (!windowsServer()) return text + "no such file or directory";
  // For the Windows server the text depends on the parent folder. /tmp/x/none.xlsx gives "file not
  // found" when /tmp/x is a directory and "path not found" otherwise.
  const bool folderThere = std::filesystem::is_directory(std::filesystem::path(path).parent_path());
  return text + (folderThere ? "file not found" : "path not found");
}

std::string responseId(std::string_view line) {
  // Parsing without exceptions makes any line that is not JSON or has no id yield an empty text.
  // Such a line does not match a numeric or quoted id and is kept in pending_.
  nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("id")) return "";
  return j["id"].dump();
}

std::string toolText(std::string_view responseLine) {
  // Parsing with exceptions and using at() means a malformed line, or a response without
  // result.content[0].text, throws instead of returning a default.
  nlohmann::json j = nlohmann::json::parse(responseLine);
  return j.at("result").at("content").at(0).at("text").get<std::string>();
}

bool toolIsError(std::string_view responseLine) {
  nlohmann::json j = nlohmann::json::parse(responseLine);
  // isError counts only when it is the JSON literal true. If it is absent or holds any other
  // value, the result reads as success.
  const nlohmann::json& result = j.at("result");
  return result.contains("isError") && result["isError"] == true;
}

ToolAnswer callToolAnswer(ServerProcess& server, std::string_view tool,
                          const nlohmann::json& arguments) {
  // The response is parsed twice, once for the error flag and once for the text, and both parses
  // throw if the result lacks the expected shape.
  std::string response = server.callTool(tool, arguments.dump());
  return {toolIsError(response), toolText(response)};
}

}  // namespace tabulon::testing
