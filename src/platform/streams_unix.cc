/*
 * Unix versions of Stream, Pipe and Event on descriptors watched with poll. A plain event is a
 * close-on-exec pipe; set() writes a byte nothing reads, so the read end stays readable for isSet,
 * wait, waitForInput and waitForAny. A termination event takes its descriptors from
 * catchTermination and returns them through releaseTermination. Pipe and Event own and close their
 * descriptors, while Stream only names one.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "platform/streams.h"
#include "platform/system_error.h"
#include "platform/unix_stop.h"

namespace tabulon::platform {

namespace {

// Resetting to kNoHandle makes a later close of the same member, such as the destructor after
// closeWriteEnd, do nothing.
void closeHandle(NativeHandle& handle) {
  if (handle != kNoHandle) ::close(handle);
  handle = kNoHandle;
}

// A pipe whose ends are closed on exec; -1 and errno on failure.
int makePipe(int ends[2]) {
  if (::pipe(ends) != 0) return -1;
  for (int i = 0; i < 2; ++i) {
    const int flags = ::fcntl(ends[i], F_GETFD);
    if (flags < 0 || ::fcntl(ends[i], F_SETFD, flags | FD_CLOEXEC) != 0) {
      const int e = errno;
      ::close(ends[0]);
      ::close(ends[1]);
      // close may change errno; restoring it lets the caller report the fcntl failure.
      errno = e;
      return -1;
    }
  }
  return 0;
}

// True when `fd` can be read without waiting (bytes, end of input or an error).
bool readable(int fd, int timeoutMs) {
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  // poll reports a hang-up or error unasked; either counts, as a read would then return at once.
  return ::poll(&p, 1, timeoutMs) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

}  // namespace

Stream Stream::standardInput() { return Stream(STDIN_FILENO); }
Stream Stream::standardOutput() { return Stream(STDOUT_FILENO); }
Stream Stream::standardError() { return Stream(STDERR_FILENO); }

Status Stream::writeAll(std::string_view bytes, std::string_view name) const {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(handle_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A non-blocking descriptor reports a full stream as EAGAIN: wait until it takes more, then
      // write again; short writes loop until every byte is out.
      if (errno == EAGAIN) {
        pollfd p{handle_, POLLOUT, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      return systemError("write", name, errno);
    }
    done += static_cast<size_t>(n);
  }
  return Status::success();
}

Result<std::optional<size_t>> Stream::read(char* buffer, size_t size,
                                           std::string_view name) const {
  while (true) {
    ssize_t n = ::read(handle_, buffer, size);
    // 0 means end of input; EAGAIN on a non-blocking descriptor gives an empty optional, meaning
    // no bytes yet.
    if (n >= 0) return std::optional<size_t>(static_cast<size_t>(n));
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return std::optional<size_t>();
    return systemError("read", name, errno);
  }
}

Result<Pipe> Pipe::create() {
  int ends[2];
  if (makePipe(ends) != 0) return systemError("pipe", "", errno);
  return Pipe(ends[0], ends[1]);
}

Pipe::Pipe(Pipe&& other) noexcept
    : read_(std::exchange(other.read_, kNoHandle)), write_(std::exchange(other.write_, kNoHandle)) {}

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
  int ends[2];
  if (makePipe(ends) != 0) return systemError("pipe", "", errno);
  return Event(ends[0], ends[1], false);
}

Result<Event> Event::forTermination() {
  NativeHandle wait = kNoHandle, set = kNoHandle;
  if (Status caught = catchTermination(wait, set); !caught.ok()) return caught.error();
  return Event(wait, set, true);
}

Event::Event(Event&& other) noexcept
    : wait_(std::exchange(other.wait_, kNoHandle)),
      set_(std::exchange(other.set_, kNoHandle)),
      termination_(std::exchange(other.termination_, false)) {}

Event& Event::operator=(Event&& other) noexcept {
  if (this != &other) {
    // The destructor releases a termination event and closes both handles, leaving fields the
    // lines below then overwrite.
    this->~Event();
    wait_ = std::exchange(other.wait_, kNoHandle);
    set_ = std::exchange(other.set_, kNoHandle);
    termination_ = std::exchange(other.termination_, false);
  }
  return *this;
}

Event::~Event() {
  // Before the close: the Linux release drains the signals still queued on wait_.
  if (termination_) releaseTermination(wait_);
  termination_ = false;
  closeHandle(wait_);
  closeHandle(set_);
}

// A plain event and a self-pipe termination event have a write end, and the unread byte keeps the
// event set. The signalfd kind has none, so a SIGTERM to this process sets it through the
// descriptor.
void Event::set() const {
  if (set_ != kNoHandle) {
    char byte = 0;
    (void)!::write(set_, &byte, 1);
  } else if (termination_) {
    ::kill(::getpid(), SIGTERM);
  }
}

bool Event::isSet() const { return readable(wait_, 0); }

bool Event::wait(int timeoutMs) const {
  pollfd p{wait_, POLLIN, 0};
  for (;;) {
    int rc = ::poll(&p, 1, timeoutMs);
    if (rc > 0) return true;
    if (rc == 0 || errno != EINTR) return false;
  }
}

Result<bool> waitForInput(const Stream& input, const Event* stop, int timeoutMs,
                          std::string_view name) {
  while (true) {
    pollfd fds[2] = {{input.handle_, POLLIN, 0}, {stop ? stop->wait_ : -1, POLLIN, 0}};
    const nfds_t count = stop != nullptr && stop->wait_ >= 0 ? 2 : 1;
    int rc = ::poll(fds, count, timeoutMs);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return systemError("poll", name, errno);
    }
    // When the stop and the input are both ready, the stop wins.
    if (count == 2 && fds[1].revents != 0) return false;
    return rc > 0;
  }
}

std::optional<size_t> waitForAny(std::initializer_list<const Event*> events, int timeoutMs) {
  std::vector<pollfd> fds;
  for (const Event* event : events) fds.push_back({event->wait_, POLLIN, 0});
  for (;;) {
    int rc = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), timeoutMs);
    if (rc < 0 && errno == EINTR) continue;
    // A timeout or a failed poll gives nothing; otherwise the lowest index that is set is
    // returned.
    if (rc <= 0) return std::nullopt;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents != 0) return i;
    }
  }
}

// With SIGPIPE ignored, a write to a closed pipe fails with EPIPE, which writeAll returns as an
// error.
void ignoreBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

void useBinaryStandardStreams() {}

}  // namespace tabulon::platform
