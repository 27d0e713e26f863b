#include "platform/file_replace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <random>

#include "base/path.h"
#include "platform/file_descriptor.h"
#include "platform/system_error.h"
#include "platform/unix_file_ops.h"

namespace tabulon::platform {

namespace {

constexpr int kMaxLinkHops = 40;  // as the kernel's own limit on a path's symbolic links
constexpr int kTempNameAttempts = 100;
constexpr size_t kTempBaseBytes = 200;  // keeps the temporary name within NAME_MAX
constexpr size_t kTempSuffixBytes = 6;
constexpr std::string_view kTempExtension = ".tmp";
constexpr std::string_view kBackupSuffix = ".tabulon-backup";
constexpr mode_t kNewFileMode = 0777;   // less the umask, applied by the kernel
constexpr mode_t kTempFileMode = 0600;  // until the existing file's bits are copied over
constexpr mode_t kPermissionBits = 07777;
constexpr mode_t kBackupBits = 0666;  // the file's read and write bits, nothing that runs
constexpr size_t kCopyChunkBytes = size_t{1} << 20;

std::string directoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// ".<name>.tabulon-": what every temporary file of a save of `base` starts with.
std::string tempPrefix(const std::string& base) {
  return "." + base.substr(0, kTempBaseBytes) + ".tabulon-";
}

std::string backupName(const std::string& base) {
  return "." + base.substr(0, kTempBaseBytes) + std::string(kBackupSuffix);
}

// Follows a chain of symbolic links to the file that a write through `path` would reach; that
// file may not exist yet. Messages name `shown`, the path as the caller knows it.
Result<std::string> resolveLinks(const std::string& path, const std::string& shown) {
  std::string current = path;
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    struct stat info {};
    if (::lstat(current.c_str(), &info) != 0) {
      if (errno == ENOENT) return current;
      return systemError("open", shown, errno);
    }
    if (!S_ISLNK(info.st_mode)) return current;
    std::string link(256, '\0');
    for (;;) {
      const ssize_t n = ::readlink(current.c_str(), link.data(), link.size());
      if (n < 0) return systemError("open", shown, errno);
      if (static_cast<size_t>(n) < link.size()) {
        link.resize(static_cast<size_t>(n));
        break;
      }
      if (link.size() >= (1u << 20)) return systemError("open", shown, ENAMETOOLONG);
      link.resize(link.size() * 2);
    }
    if (link.empty()) return systemError("open", shown, ENOENT);
    current = link.front() == '/' ? link : directoryOf(current) + "/" + link;
  }
  return systemError("open", shown, ELOOP);
}

// The errno of the first failed write, or 0.
int writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// Copies the whole content of `from` over the start of `to`, both read and written from their
// first byte whatever their offsets, then cuts `to` to that length. The errno of the first
// failure, or 0.
int copyContent(int from, int to) {
  struct stat info {};
  if (::fstat(from, &info) != 0) return errno;
  const off_t size = info.st_size;
  if (int e = reserveRoom(to, size); e != 0) return e;
  off_t done = 0;
  // The kernel copies within a file system (sharing blocks where it can); elsewhere the bytes
  // pass through a buffer.
  bool copyInKernel = true;
  std::string buffer;
  while (done < size) {
    const size_t chunk = static_cast<size_t>(std::min<off_t>(size - done, kCopyChunkBytes));
    if (copyInKernel) {
      off_t in = done, out = done;
      const ssize_t n = kernelCopy(from, &in, to, &out, chunk);
      if (n > 0) {
        done += n;
        continue;
      }
      if (n == 0) return EIO;  // the source shrank under us
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
        return errno;
      }
      copyInKernel = false;
      buffer.resize(kCopyChunkBytes);
    }
    const ssize_t n = ::pread(from, buffer.data(), chunk, done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    for (ssize_t written = 0; written < n;) {
      const ssize_t w =
          ::pwrite(to, buffer.data() + written, static_cast<size_t>(n - written), done + written);
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      written += w;
    }
    done += n;
  }
  if (::ftruncate(to, size) != 0) return errno;
  return 0;
}

bool clearNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

std::string randomSuffix() {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device device;
  std::uniform_int_distribution<size_t> pick(0, sizeof kAlphabet - 2);
  std::string suffix(kTempSuffixBytes, 'X');
  for (char& c : suffix) c = kAlphabet[pick(device)];
  return suffix;
}

bool isAlphanumeric(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// True for "<prefix>XXXXXX.tmp" with six letters or digits: a temporary file of this file's
// saves and of no other file's.
bool isTempName(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + kTempSuffixBytes + kTempExtension.size()) return false;
  if (!name.starts_with(prefix) || !name.ends_with(kTempExtension)) return false;
  for (char c : name.substr(prefix.size(), kTempSuffixBytes)) {
    if (!isAlphanumeric(c)) return false;
  }
  return true;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int lockExclusive(int fd, int flags) {
  while (::flock(fd, LOCK_EX | flags) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// True when `name` in the directory is the file open as `fd`.
bool nameIsFile(int directoryFd, const std::string& name, int fd) {
  struct stat byName {
  }, byFd{};
  return ::fstatat(directoryFd, name.c_str(), &byName, AT_SYMLINK_NOFOLLOW) == 0 &&
         ::fstat(fd, &byFd) == 0 && sameFile(byName, byFd);
}

// Removes the temporary files that killed saves of this file left: those no running save holds
// a lock on. Best effort; a file that cannot be opened or locked is left.
void removeStaleTemps(int directoryFd, const std::string& prefix) {
  const int listFd = ::openat(directoryFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(listFd), &::closedir);
  if (!dir) {
    ::close(listFd);
    return;
  }
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (!isTempName(name, prefix)) continue;
    FileDescriptor fd(::openat(directoryFd, name.c_str(),
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat info {};
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    if (lockExclusive(fd.get(), LOCK_NB) != 0) continue;  // a running save's
    if (nameIsFile(directoryFd, name, fd.get())) ::unlinkat(directoryFd, name.c_str(), 0);
  }
}

// A new file in the directory held open by `directoryFd`, locked (flock) while it is open so
// that no other save takes it for a leftover. Where the system allows, it has no name until
// name(); elsewhere it is named from the start. Removed on every way out unless moved into
// place.
class TempFile {
 public:
  TempFile(int directoryFd, std::string prefix)
      : directoryFd_(directoryFd), prefix_(std::move(prefix)) {}
  ~TempFile() {
    if (!name_.empty() && !moved_) ::unlinkat(directoryFd_, name_.c_str(), 0);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // Creates the file with `mode` less the umask. The errno of the failure, or 0.
  int create(mode_t mode) {
    const int unnamed = openUnnamedFile(directoryFd_, mode, fd_);
    if (unnamed == 0) return lockExclusive(fd_.get(), 0);
    // Systems and file systems without unnamed files.
    if (unnamed != kNoUnnamedFiles) return unnamed;
    for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
      std::string name = prefix_ + randomSuffix() + std::string(kTempExtension);
      fd_ = FileDescriptor(::openat(directoryFd_, name.c_str(),
                                    O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
      if (!fd_.valid()) {
        if (errno == EEXIST) continue;
        return errno;
      }
      if (int e = lockExclusive(fd_.get(), 0); e != 0) {
        ::unlinkat(directoryFd_, name.c_str(), 0);
        return e;
      }
      // Another save may have taken it for a leftover between the create and the lock.
      if (nameIsFile(directoryFd_, name, fd_.get())) {
        name_ = std::move(name);
        return 0;
      }
    }
    fd_ = FileDescriptor(-1);
    return EEXIST;
  }

  int fd() const { return fd_.get(); }

  // Gives an unnamed file a temporary name, so that it can be renamed into place. The errno of
  // the failure, or 0.
  int name() {
    if (!name_.empty()) return 0;
    for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
      std::string name = prefix_ + randomSuffix() + std::string(kTempExtension);
      const int e = linkUnnamedFile(fd_.get(), directoryFd_, name);
      if (e == 0) {
        name_ = std::move(name);
        return 0;
      }
      if (e != EEXIST) return e;
    }
    return EEXIST;
  }

  // Removes the file now, named or not.
  void discard() {
    if (!name_.empty() && !moved_) ::unlinkat(directoryFd_, name_.c_str(), 0);
    name_.clear();
    fd_ = FileDescriptor(-1);
  }

  // Renames the named file to `target` in the same directory. The errno of the failure, or 0.
  int moveTo(const std::string& target) {
    if (::renameat(directoryFd_, name_.c_str(), directoryFd_, target.c_str()) != 0) return errno;
    moved_ = true;
    return 0;
  }

 private:
  int directoryFd_;
  std::string prefix_;
  FileDescriptor fd_{-1};
  std::string name_;
  bool moved_ = false;
};

// Makes the directory's entries durable; best effort.
void syncDirectory(int directoryFd) {
  FileDescriptor dir(::openat(directoryFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) (void)syncFile(dir.get());
}

// The hook's errno for a step, or 0.
int injected(const SaveStepHook& hook, SaveStep step) { return hook ? hook(step) : 0; }

// Writes through an already open descriptor: a device or a named pipe, which cannot be
// replaced by a rename.
Status writeSpecial(FileDescriptor& fd, const std::string& shown, std::string_view bytes) {
  if (!clearNonBlocking(fd.get())) return systemError("open", shown, errno);
  if (int e = writeAll(fd.get(), bytes); e != 0) return systemError("write", shown, e);
  return Status::success();
}

// Where the save happens: the directory of the file at the end of the links, held open.
struct SaveSite {
  const std::string& shown;
  const std::string& target;
  int directoryFd;
  std::string base;
  const SaveStepHook& hook;
};

// Copies the old content of `fd` to the backup name, whole and synced before it has that name.
// 0, or the errno of the failure, with no copy left.
int writeBackup(const SaveSite& site, int fd, mode_t mode) {
  TempFile copy(site.directoryFd, tempPrefix(site.base));
  if (int e = injected(site.hook, SaveStep::kCopyOld); e != 0) return e;
  if (int e = copy.create(kTempFileMode); e != 0) return e;
  if (int e = copyContent(fd, copy.fd()); e != 0) return e;
  if (::fchmod(copy.fd(), mode & kBackupBits) != 0) return errno;
  if (int e = syncFile(copy.fd()); e != 0) return e;
  if (int e = injected(site.hook, SaveStep::kNameCopy); e != 0) return e;
  if (int e = copy.name(); e != 0) return e;
  if (int e = copy.moveTo(backupName(site.base)); e != 0) return e;
  syncDirectory(site.directoryFd);
  return 0;
}

// Puts the backup's content back into `fd` and removes the backup; keeps the backup when that
// fails. The errno of the failure, or 0.
int restoreFromBackup(int directoryFd, const std::string& name, int fd) {
  FileDescriptor backup(
      ::openat(directoryFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (!backup.valid()) return errno;
  if (int e = copyContent(backup.get(), fd); e != 0) return e;
  if (int e = syncFile(fd); e != 0 && e != EINVAL) return e;
  ::unlinkat(directoryFd, name.c_str(), 0);
  syncDirectory(directoryFd);
  return 0;
}

// The in-place save. Room for the new content is taken first, so that a full disk fails the save
// before the old content is touched; then the content is written over the old from the start,
// the file cut to its length and synced, so that a failed write-back is reported rather than
// lost. A file system that cannot reserve room is written all the same. With `backup`, the old
// content is first copied beside the file (writeBackup); a failure after the file was touched
// puts it back from there. Without it (a directory where no file can be created, so no copy
// either) a kill while writing can leave the file damaged; that is the price of saving at all.
Status writeInPlace(const SaveSite& site, std::string_view bytes, bool backup) {
  const std::string& shown = site.shown;
  // An existing file is opened without O_CREAT, which a sticky directory may refuse for another
  // user's file.
  const int flags = O_CLOEXEC | O_NOCTTY | (backup ? O_RDWR : O_WRONLY | O_CREAT);
  FileDescriptor fd(::open(site.target.c_str(), flags, kNewFileMode));
  if (!fd.valid()) return systemError("open", shown, errno);
  bool haveBackup = false;
  if (backup) {
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return systemError("open", shown, errno);
    const int e = writeBackup(site, fd.get(), info.st_mode);
    // A directory that lets no file be created gets the save without a copy, as above.
    if (e != 0 && e != EACCES && e != EROFS && e != EPERM) return systemError("write", shown, e);
    haveBackup = e == 0;
  }
  const std::string backupFile = backupName(site.base);
  // The length before the room was taken, while the old content is untouched: where taking room
  // grows the file (portable POSIX), a failure before the first write cuts it back.
  off_t untouchedSize = -1;
  auto failed = [&](int e) -> Status {
    if (haveBackup) {
      restoreFromBackup(site.directoryFd, backupFile, fd.get());
    } else if (struct stat now {}; untouchedSize >= 0 && ::fstat(fd.get(), &now) == 0 &&
                                   now.st_size != untouchedSize) {
      (void)::ftruncate(fd.get(), untouchedSize);
    }
    return systemError("write", shown, e);
  };

  if (int e = injected(site.hook, SaveStep::kReserve); e != 0) return failed(e);
  if (struct stat before {}; ::fstat(fd.get(), &before) == 0) untouchedSize = before.st_size;
  if (int e = reserveRoom(fd.get(), static_cast<off_t>(bytes.size())); e != 0) return failed(e);
  if (int e = injected(site.hook, SaveStep::kOverwrite); e != 0) return failed(e);
  untouchedSize = -1;
  const size_t half = bytes.size() / 2;
  if (int e = writeAll(fd.get(), bytes.substr(0, half)); e != 0) return failed(e);
  if (int e = injected(site.hook, SaveStep::kOverwriteMiddle); e != 0) return failed(e);
  if (int e = writeAll(fd.get(), bytes.substr(half)); e != 0) return failed(e);
  if (int e = injected(site.hook, SaveStep::kCut); e != 0) return failed(e);
  if (::ftruncate(fd.get(), static_cast<off_t>(bytes.size())) != 0) return failed(errno);
  if (int e = injected(site.hook, SaveStep::kSync); e != 0) return failed(e);
  if (int e = syncFile(fd.get()); e != 0 && e != EINVAL) return failed(e);
  if (haveBackup) {
    if (int e = injected(site.hook, SaveStep::kRemoveCopy); e != 0) return Status::success();
    ::unlinkat(site.directoryFd, backupFile.c_str(), 0);
    syncDirectory(site.directoryFd);
  }
  return Status::success();
}

bool isRefusal(int e) { return e == EACCES || e == EROFS || e == EPERM; }

}  // namespace

Status replaceFileContent(const std::string& path, std::string_view bytes,
                          const SaveStepHook& beforeStep) {
  const std::string shown = normalizePath(path);
  // The system sees a path only up to its first NUL; a different file must not be written.
  if (path.find('\0') != std::string::npos) return systemError("open", shown, EINVAL);

  Result<std::string> resolved = resolveLinks(shown, shown);
  if (!resolved.ok()) return resolved.error();
  const std::string& target = resolved.value();

  // Opening the existing file for writing applies the system's own checks (permissions, ACLs,
  // read-only mounts, directories), as the plain save's open would; nothing is changed yet.
  // O_NONBLOCK keeps a named pipe without a reader from hanging the save.
  std::optional<struct stat> existing;
  {
    FileDescriptor probe(::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!probe.valid() && errno != ENOENT) return systemError("open", shown, errno);
    if (probe.valid()) {
      struct stat info {};
      if (::fstat(probe.get(), &info) != 0) return systemError("open", shown, errno);
      if (!S_ISREG(info.st_mode)) return writeSpecial(probe, shown, bytes);
      existing = info;
    }
  }

  // Every file of the save is created, renamed and removed through one handle on the directory,
  // so that a directory moved during the save still gets the new file or loses the temporary
  // one.
  FileDescriptor directoryFd(openDirectoryHandle(directoryOf(target)));
  if (!directoryFd.valid()) return systemError("open", shown, errno);
  const SaveSite site{shown, target, directoryFd.get(), baseOf(target), beforeStep};
  const std::string prefix = tempPrefix(site.base);
  removeStaleTemps(directoryFd.get(), prefix);

  // Other names of the file would keep the old content after a rename.
  if (existing && existing->st_nlink > 1) return writeInPlace(site, bytes, true);

  TempFile temp(directoryFd.get(), prefix);
  {
    // A new file gets 0777 less the umask from the kernel, exactly as a direct create would.
    int e = injected(beforeStep, SaveStep::kCreateTemp);
    if (e == 0) e = temp.create(existing ? kTempFileMode : kNewFileMode);
    if (isRefusal(e)) return writeInPlace(site, bytes, false);
    if (e != 0) return systemError("open", shown, e);
  }

  if (existing) {
    // Owner first: changing it clears the set-user-ID and set-group-ID bits. A file whose owner
    // or group this process may not give away (another user's file in a directory anyone may
    // write) is written in place instead, so that it keeps them.
    int e = injected(beforeStep, SaveStep::kKeepOwner);
    if (e == 0 && ::fchown(temp.fd(), existing->st_uid, existing->st_gid) != 0) e = errno;
    if (e == EPERM) {
      temp.discard();
      return writeInPlace(site, bytes, true);
    }
    if (e != 0) return systemError("open", shown, e);
    if (::fchmod(temp.fd(), existing->st_mode & kPermissionBits) != 0) {
      return systemError("open", shown, errno);
    }
  }
  if (int e = injected(beforeStep, SaveStep::kWriteTemp); e != 0) {
    return systemError("write", shown, e);
  }
  if (int e = writeAll(temp.fd(), bytes); e != 0) return systemError("write", shown, e);
  if (int e = syncFile(temp.fd()); e != 0) return systemError("write", shown, e);
  // The descriptor stays open, and the file locked, until it is in place.
  {
    int e = injected(beforeStep, SaveStep::kNameTemp);
    if (e == 0) e = temp.name();
    if (e != 0) return systemError("rename", shown, e);
  }
  {
    int e = injected(beforeStep, SaveStep::kRename);
    if (e == 0) e = temp.moveTo(site.base);
    // A sticky directory lets only the file's owner replace it; the file itself may still be
    // ours to write.
    if (existing && (e == EPERM || e == EACCES)) {
      temp.discard();
      return writeInPlace(site, bytes, true);
    }
    if (e != 0) return systemError("rename", shown, e);
  }

  // Make the rename itself durable; the new content is in place whatever this gives.
  syncDirectory(directoryFd.get());
  return Status::success();
}

Status recoverInterruptedSave(const std::string& path, const std::function<bool()>& fileIsWhole) {
  const std::string shown = normalizePath(path);
  if (path.find('\0') != std::string::npos) return Status::success();
  // Whatever fails to be found here, the open that follows reports in its own words.
  Result<std::string> resolved = resolveLinks(shown, shown);
  if (!resolved.ok()) return Status::success();
  const std::string& target = resolved.value();
  FileDescriptor directoryFd(openDirectoryHandle(directoryOf(target)));
  if (!directoryFd.valid()) return Status::success();
  const std::string backup = backupName(baseOf(target));
  struct stat backupInfo {
  }, fileInfo{};
  if (::fstatat(directoryFd.get(), backup.c_str(), &backupInfo, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(backupInfo.st_mode)) {
    return Status::success();
  }
  // A file removed since is not brought back.
  if (::stat(target.c_str(), &fileInfo) != 0 || !S_ISREG(fileInfo.st_mode)) {
    return Status::success();
  }
  if (fileIsWhole()) {
    ::unlinkat(directoryFd.get(), backup.c_str(), 0);
    syncDirectory(directoryFd.get());
    return Status::success();
  }
  FileDescriptor fd(::open(target.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return systemError("write", shown, errno);
  if (int e = restoreFromBackup(directoryFd.get(), backup, fd.get()); e != 0) {
    return systemError("write", shown, e);
  }
  return Status::success();
}

}  // namespace tabulon::platform
