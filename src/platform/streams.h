#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/native_handle.h"

namespace tabulon::platform {

class Event;

// One end of a byte stream: a standard stream or a pipe's end. Does not own what it names;
// copying it is cheap. Messages name the stream by `name` ("/dev/stdin").
class Stream {
 public:
  Stream() = default;
  static Stream standardInput();
  static Stream standardOutput();
  static Stream standardError();

  bool valid() const { return handle_ != kNoHandle; }

  // Writes all of `bytes`, waiting while the stream is full. Fails with "write <name>: <system
  // text>" ("broken pipe" when the reader has gone).
  Status writeAll(std::string_view bytes, std::string_view name) const;
  // Reads what is there, up to `size` bytes: 0 at the end of the input; nothing when none are
  // there yet on a stream that does not wait (waitForInput waits for them). A stream that waits
  // blocks until bytes come. Fails with "read <name>: <system text>".
  Result<std::optional<size_t>> read(char* buffer, size_t size, std::string_view name) const;

 private:
  friend class Pipe;
  friend class Event;
  friend Result<bool> waitForInput(const Stream&, const Event*, int, std::string_view);
  explicit Stream(NativeHandle handle) : handle_(handle) {}

  NativeHandle handle_ = kNoHandle;
};

// A pipe, both ends owned until closed. Move-only.
class Pipe {
 public:
  // Fails with "pipe : <system text>".
  static Result<Pipe> create();
  Pipe(Pipe&& other) noexcept;
  Pipe& operator=(Pipe&& other) noexcept;
  ~Pipe();

  Stream readEnd() const { return Stream(read_); }
  Stream writeEnd() const { return Stream(write_); }
  // Closing the write end ends the input of the read end.
  void closeWriteEnd();
  void closeReadEnd();

 private:
  Pipe(NativeHandle read, NativeHandle write) : read_(read), write_(write) {}
  NativeHandle read_ = kNoHandle;
  NativeHandle write_ = kNoHandle;
};

// A flag that is set once and can be waited for, alone, with other events, or with input: set by
// the program itself (set()), or for a termination event by the user's interrupt or termination
// request (SIGINT or SIGTERM; console control events on Windows). Move-only.
class Event {
 public:
  // An event only set() sets. Fails with "pipe : <system text>".
  static Result<Event> create();
  // Also set when the process is asked to stop. Made before any thread starts: on Linux the
  // signals are blocked in every thread and read from a descriptor (signalfd); elsewhere a
  // handler writes to a pipe. One such event at a time in a process.
  static Result<Event> forTermination();

  Event(Event&& other) noexcept;
  Event& operator=(Event&& other) noexcept;
  ~Event();

  // Sets the event (for a termination event: asks the process to stop, as a signal would).
  void set() const;
  bool isSet() const;
  // Waits until the event is set or `timeoutMs` passes (-1: no limit); true when set.
  bool wait(int timeoutMs) const;

 private:
  friend Result<bool> waitForInput(const Stream&, const Event*, int, std::string_view);
  friend std::optional<size_t> waitForAny(std::initializer_list<const Event*>, int);
  Event(NativeHandle wait, NativeHandle set, bool termination)
      : wait_(wait), set_(set), termination_(termination) {}

  NativeHandle wait_ = kNoHandle;  // readable once the event is set
  NativeHandle set_ = kNoHandle;   // written to set it, where that is how it is set
  bool termination_ = false;
};

// Waits until `input` has bytes or has ended (true), or `stop` (may be null) is set (false), or
// `timeoutMs` passes (-1: no limit; false). Fails with "poll <name>: <system text>".
Result<bool> waitForInput(const Stream& input, const Event* stop, int timeoutMs,
                          std::string_view name);

// Waits until one of `events` is set or `timeoutMs` passes (-1: no limit); the index of one that
// is set, or nothing.
std::optional<size_t> waitForAny(std::initializer_list<const Event*> events, int timeoutMs);

// Makes writes to a reader that has gone fail with an error instead of ending the process
// (SIGPIPE ignored; nothing to do on Windows).
void ignoreBrokenPipes();

// Puts standard input and output in binary mode, so that no line ending is translated (only
// Windows translates them).
void useBinaryStandardStreams();

}  // namespace tabulon::platform
