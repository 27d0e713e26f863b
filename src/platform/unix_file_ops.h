#pragma once

// Unix only: the file operations of the save that Linux does with calls of its own and the
// portable POSIX build does with what every POSIX system has. Each returns 0 or the errno value
// of its failure.

#include <sys/types.h>

#include <string>

#include "platform/file_descriptor.h"

namespace tabulon::platform {

// What openUnnamedFile returns where neither the system nor the file system has unnamed files.
inline constexpr int kNoUnnamedFiles = -1;

// A descriptor on the directory `path` that files can be created, renamed and removed through,
// needing no permission to read the directory where the system allows (O_PATH); -1 and errno on
// failure.
int openDirectoryHandle(const std::string& path);

// Creates a file with no name in the directory, for writing, with `mode` less the umask.
int openUnnamedFile(int directoryFd, mode_t mode, FileDescriptor& fd);

// Gives the unnamed file open as `fd` the name `name` in the directory (EEXIST when taken).
int linkUnnamedFile(int fd, int directoryFd, const std::string& name);

// Takes room on the disk for the first `size` bytes of the file, so that writing them cannot
// fail for lack of space; a file system that cannot do it is not a failure. On Linux the
// file's length stays as it is; elsewhere it may grow to `size`.
int reserveRoom(int fd, off_t size);

// Copies up to `size` bytes from `from` at `*fromOffset` to `to` at `*toOffset` inside the
// kernel, advancing both offsets; the number copied, 0 at the end of `from`, or -1 with errno set
// (ENOSYS where the system cannot, and the caller copies through a buffer).
ssize_t kernelCopy(int from, off_t* fromOffset, int to, off_t* toOffset, size_t size);

// Makes the file's content durable: on the disk itself, past the drive's cache, where the system
// has a call for it (F_FULLFSYNC).
int syncFile(int fd);

}  // namespace tabulon::platform
