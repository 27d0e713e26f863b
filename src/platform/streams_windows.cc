#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <utility>
#include <vector>

#include "platform/streams.h"
#include "platform/system_error.h"
#include "platform/windows_support.h"

namespace tabulon::platform {

namespace {

void closeHandle(NativeHandle& handle) {
  if (handle != kNoHandle) ::CloseHandle(handle);
  handle = kNoHandle;
}

NativeHandle standardHandle(DWORD which) {
  HANDLE handle = ::GetStdHandle(which);
  return handle == INVALID_HANDLE_VALUE ? kNoHandle : handle;
}

// The event console control events set: Ctrl+C, Ctrl+Break, the console window closed, the
// user logging off, the system shutting down. Only one termination event exists at a time.
std::atomic<HANDLE> terminationEvent{nullptr};

BOOL WINAPI onConsoleControl(DWORD type) {
  HANDLE event = terminationEvent.load();
  if (event == nullptr) return FALSE;
  ::SetEvent(event);
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
    // The system ends the process once this returns: the time the server has to wind up (and
    // write its end line) is spent here; main ends the process before it is over.
    ::Sleep(2000);
  }
  return TRUE;
}

// How long waitForInput sleeps between looks at a pipe, which Windows cannot wait on: short
// while messages come, longer after a while without any, so that an idle server costs nothing
// to speak of and a busy one answers without delay.
DWORD pollPause(int idleRounds) {
  if (idleRounds < 20) return 1;
  if (idleRounds < 100) return 5;
  return 20;
}

}  // namespace

Stream Stream::standardInput() { return Stream(standardHandle(STD_INPUT_HANDLE)); }
Stream Stream::standardOutput() { return Stream(standardHandle(STD_OUTPUT_HANDLE)); }
Stream Stream::standardError() { return Stream(standardHandle(STD_ERROR_HANDLE)); }

Status Stream::writeAll(std::string_view bytes, std::string_view name) const {
  size_t done = 0;
  while (done < bytes.size()) {
    const size_t left = bytes.size() - done;
    const DWORD want = left > (DWORD{1} << 30) ? (DWORD{1} << 30) : static_cast<DWORD>(left);
    DWORD n = 0;
    if (!::WriteFile(handle_, bytes.data() + done, want, &n, nullptr)) {
      return windowsError("write", name, ::GetLastError());
    }
    done += n;
  }
  return Status::success();
}

Result<std::optional<size_t>> Stream::read(char* buffer, size_t size, std::string_view name) const {
  const DWORD want = size > (DWORD{1} << 30) ? (DWORD{1} << 30) : static_cast<DWORD>(size);
  DWORD n = 0;
  if (!::ReadFile(handle_, buffer, want, &n, nullptr)) {
    const DWORD error = ::GetLastError();
    // The writer of a pipe has closed it: the end of the input.
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return std::optional<size_t>(0);
    return windowsError("read", name, error);
  }
  return std::optional<size_t>(n);
}

Result<Pipe> Pipe::create() {
  HANDLE read = nullptr, write = nullptr;
  if (!::CreatePipe(&read, &write, nullptr, 0)) return windowsError("pipe", "", ::GetLastError());
  return Pipe(read, write);
}

Pipe::Pipe(Pipe&& other) noexcept
    : read_(std::exchange(other.read_, kNoHandle)),
      write_(std::exchange(other.write_, kNoHandle)) {}

Pipe& Pipe::operator=(Pipe&& other) noexcept {
  if (this != &other) {
    closeHandle(read_);
    closeHandle(write_);
    read_ = std::exchange(other.read_, kNoHandle);
    write_ = std::exchange(other.write_, kNoHandle);
  }
  return *this;
}

Pipe::~Pipe() {
  closeHandle(read_);
  closeHandle(write_);
}

void Pipe::closeWriteEnd() { closeHandle(write_); }
void Pipe::closeReadEnd() { closeHandle(read_); }

Result<Event> Event::create() {
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) return windowsError("pipe", "", ::GetLastError());
  return Event(event, kNoHandle, false);
}

// Windows has no SIGINT or SIGTERM to catch: a console process gets control events instead,
// which a handler turns into this event. A process without a console (started with pipes by a
// desktop assistant) gets none, and stops at the end of its input.
Result<Event> Event::forTermination() {
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) return windowsError("pipe", "", ::GetLastError());
  HANDLE none = nullptr;
  if (!terminationEvent.compare_exchange_strong(none, event)) {
    ::CloseHandle(event);
    return Error("a termination event exists already");
  }
  if (!::SetConsoleCtrlHandler(onConsoleControl, TRUE)) {
    const DWORD error = ::GetLastError();
    terminationEvent.store(nullptr);
    ::CloseHandle(event);
    return windowsError("pipe", "", error);
  }
  return Event(event, kNoHandle, true);
}

Event::Event(Event&& other) noexcept
    : wait_(std::exchange(other.wait_, kNoHandle)),
      set_(std::exchange(other.set_, kNoHandle)),
      termination_(std::exchange(other.termination_, false)) {}

Event& Event::operator=(Event&& other) noexcept {
  if (this != &other) {
    this->~Event();
    wait_ = std::exchange(other.wait_, kNoHandle);
    set_ = std::exchange(other.set_, kNoHandle);
    termination_ = std::exchange(other.termination_, false);
  }
  return *this;
}

Event::~Event() {
  if (termination_) {
    ::SetConsoleCtrlHandler(onConsoleControl, FALSE);
    terminationEvent.store(nullptr);
  }
  termination_ = false;
  closeHandle(wait_);
  closeHandle(set_);
}

void Event::set() const {
  if (wait_ != kNoHandle) ::SetEvent(wait_);
}

bool Event::isSet() const {
  return wait_ != kNoHandle && ::WaitForSingleObject(wait_, 0) == WAIT_OBJECT_0;
}

bool Event::wait(int timeoutMs) const {
  if (wait_ == kNoHandle) return false;
  const DWORD timeout = timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs);
  return ::WaitForSingleObject(wait_, timeout) == WAIT_OBJECT_0;
}

Result<bool> waitForInput(const Stream& input, const Event* stop, int timeoutMs,
                          std::string_view name) {
  const HANDLE stopHandle = stop != nullptr ? stop->wait_ : kNoHandle;
  const DWORD type = ::GetFileType(input.handle_);
  DWORD mode = 0;
  if (type == FILE_TYPE_CHAR && ::GetConsoleMode(input.handle_, &mode)) {
    // A console's input handle is signalled while it holds input events.
    HANDLE handles[2] = {input.handle_, stopHandle};
    const DWORD count = stopHandle != kNoHandle ? 2 : 1;
    const DWORD timeout = timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs);
    const DWORD r = ::WaitForMultipleObjects(count, handles, FALSE, timeout);
    if (r == WAIT_FAILED) return windowsError("poll", name, ::GetLastError());
    return r == WAIT_OBJECT_0;
  }
  if (type != FILE_TYPE_PIPE) {
    // A file or device: a read never waits for long.
    return !(stop != nullptr && stop->isSet());
  }
  // A pipe cannot be waited on: it is looked at until bytes come or the writer closes it.
  const ULONGLONG start = ::GetTickCount64();
  for (int idle = 0;; ++idle) {
    if (stop != nullptr && stop->isSet()) return false;
    DWORD available = 0;
    if (!::PeekNamedPipe(input.handle_, nullptr, 0, nullptr, &available, nullptr)) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_BROKEN_PIPE) return true;  // ended: the read gives 0
      // A pipe that cannot be looked into (wine gives its standard streams Unix pipes): the read
      // waits instead, and a stop ends the process while it does.
      if (error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION) return true;
      return windowsError("poll", name, error);
    }
    if (available > 0) return true;
    DWORD pause = pollPause(idle);
    if (timeoutMs >= 0) {
      const ULONGLONG elapsed = ::GetTickCount64() - start;
      if (elapsed >= static_cast<ULONGLONG>(timeoutMs)) return false;
      pause = std::min<DWORD>(pause, static_cast<DWORD>(timeoutMs - elapsed));
    }
    if (stopHandle != kNoHandle) {
      if (::WaitForSingleObject(stopHandle, pause) == WAIT_OBJECT_0) return false;
    } else {
      ::Sleep(pause);
    }
  }
}

std::optional<size_t> waitForAny(std::initializer_list<const Event*> events, int timeoutMs) {
  std::vector<HANDLE> handles;
  for (const Event* event : events) handles.push_back(event->wait_);
  const DWORD timeout = timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs);
  const DWORD r =
      ::WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, timeout);
  if (r >= WAIT_OBJECT_0 && r < WAIT_OBJECT_0 + handles.size()) return r - WAIT_OBJECT_0;
  return std::nullopt;
}

// A write to a pipe whose reader has gone fails with an error on Windows anyway.
void ignoreBrokenPipes() {}

// Without this the C runtime would write a carriage return before each line feed, and drop
// carriage returns from the input.
void useBinaryStandardStreams() {
  ::_setmode(::_fileno(stdin), _O_BINARY);
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
}

}  // namespace tabulon::platform
