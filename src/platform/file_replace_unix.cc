#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "base/path.h"
#include "platform/confined_path.h"
#include "platform/file_descriptor.h"
#include "platform/file_replace.h"
#include "platform/save_record.h"
#include "platform/system_error.h"
#include "platform/unix_file_ops.h"
#include "platform/unix_status.h"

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
// The file's read bits and its owner's write bit: nothing that runs, and no one but its maker
// may write it (recovery refuses a copy that others may write).
constexpr mode_t kBackupBits = 0644;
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

// Copies the first `size` bytes of `from` over the start of `to`, both read and written from
// their first byte whatever their offsets, then cuts `to` to that length. The errno of the first
// failure, or 0.
int copyContent(int from, int to, off_t size) {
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

// Reads exactly `length` bytes at `offset` of `fd` into `out`; false when that cannot be done.
bool readAt(int fd, uint64_t offset, size_t length, std::string& out) {
  out.resize(length);
  size_t done = 0;
  while (done < length) {
    const ssize_t n =
        ::pread(fd, out.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The pending markers: one per in-place save under way, named by the file's identity, holding
// the path of the copy. They let a file reached through another hard link (whose directory has
// no copy beside it) find the copy all the same. They live in the user's own state directory,
// $XDG_STATE_HOME/tabulon/pending or ~/.local/state/tabulon/pending, which must be the user's
// and closed to others (0700); a marker that cannot be written is done without.
std::string stateHome() {
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && xdg[0] == '/') {
    return xdg;
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return std::string(home) + "/.local/state";
  }
  return "";
}

constexpr std::string_view kMarkerFolder = "tabulon/pending";
constexpr size_t kMaxMarkerBytes = 4096;

std::string markerName(uint64_t device, uint64_t inode) {
  char name[40];
  std::snprintf(name, sizeof name, "%llx-%llx", static_cast<unsigned long long>(device),
                static_cast<unsigned long long>(inode));
  return name;
}

// The folder of markers, held open; -1 when it is missing (and not `create`d) or not safely the
// user's own: each of "tabulon" and "pending" a real directory (no link followed), owned by this
// user and closed to others.
int openMarkerFolder(bool create) {
  const std::string home = stateHome();
  if (home.empty()) return -1;
  if (create) {
    for (size_t slash = home.find('/', 1); slash != std::string::npos;
         slash = home.find('/', slash + 1)) {
      (void)::mkdir(home.substr(0, slash).c_str(), 0700);
    }
    (void)::mkdir(home.c_str(), 0700);
  }
  FileDescriptor folder(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const char* name : {"tabulon", "pending"}) {
    if (!folder.valid()) return -1;
    if (create) (void)::mkdirat(folder.get(), name, 0700);
    FileDescriptor inner(
        ::openat(folder.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!inner.valid() || ::fstat(inner.get(), &info) != 0 || info.st_uid != ::geteuid() ||
        (info.st_mode & 077) != 0) {
      return -1;
    }
    folder = std::move(inner);
  }
  return folder.release();
}

// Best effort: a save goes on without its marker.
void writeMarker(const struct stat& file, const std::string& copyPath) {
  FileDescriptor folder(openMarkerFolder(/*create=*/true));
  if (!folder.valid()) return;
  const std::string name = markerName(file.st_dev, file.st_ino);
  FileDescriptor marker(::openat(folder.get(), name.c_str(),
                                 O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!marker.valid()) return;
  if (writeAll(marker.get(), copyPath + "\n") != 0 || syncFile(marker.get()) != 0) {
    ::unlinkat(folder.get(), name.c_str(), 0);
  }
}

void removeMarker(uint64_t device, uint64_t inode) {
  FileDescriptor folder(openMarkerFolder(/*create=*/false));
  if (folder.valid()) ::unlinkat(folder.get(), markerName(device, inode).c_str(), 0);
}

// The copy path a marker for the file names; empty when there is none. A normal open pays one
// lookup of a name that does not exist.
std::string markedCopy(const struct stat& file) {
  const std::string home = stateHome();
  if (home.empty()) return "";
  const std::string name = markerName(file.st_dev, file.st_ino);
  struct stat info {};
  const std::string full = home + "/" + std::string(kMarkerFolder) + "/" + name;
  if (::lstat(full.c_str(), &info) != 0) return "";
  FileDescriptor folder(openMarkerFolder(/*create=*/false));
  if (!folder.valid()) return "";
  FileDescriptor marker(::openat(folder.get(), name.c_str(),
                                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  std::string text;
  if (!marker.valid() || ::fstat(marker.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      info.st_size <= 0 || static_cast<uint64_t>(info.st_size) > kMaxMarkerBytes ||
      !readAt(marker.get(), 0, static_cast<size_t>(info.st_size), text)) {
    return "";
  }
  // "/dir/.<name>.tabulon-backup\n", nothing else.
  if (!text.ends_with('\n')) return "";
  text.pop_back();
  if (text.empty() || text.front() != '/' || text.find('\0') != std::string::npos ||
      text.find('\n') != std::string::npos || !baseOf(text).ends_with(kBackupSuffix) ||
      !baseOf(text).starts_with('.')) {
    return "";
  }
  return text;
}

// Where the save happens: the directory of the file at the end of the links, held open.
struct SaveSite {
  const std::string& shown;
  const std::string& target;
  int directoryFd;
  std::string base;
  const SaveStepHook& hook;
};

// Copies the old content of `fd` (of status `info`) to the backup name, followed by the record
// of the save that is to write `bytes` (save_record.h), whole and synced before it has that
// name; and writes the pending marker. 0, or the errno of the failure, with no copy left.
int writeBackup(const SaveSite& site, int fd, const struct stat& info, std::string_view bytes) {
  TempFile copy(site.directoryFd, tempPrefix(site.base));
  if (int e = injected(site.hook, SaveStep::kCopyOld); e != 0) return e;
  if (int e = copy.create(kTempFileMode); e != 0) return e;
  if (int e = copyContent(fd, copy.fd(), info.st_size); e != 0) return e;

  SaveRecord record;
  record.device = info.st_dev;
  record.inode = info.st_ino;
  record.owner = info.st_uid;
  record.sizeBefore = static_cast<uint64_t>(info.st_size);
  record.modifiedNsBefore = statusOf(info).modifiedNs;
  record.changedNsBefore = statusOf(info).changedNs;
  record.oldLength = static_cast<uint64_t>(info.st_size);
  // The digest is of the file's content, read again (the copy is open for writing only):
  // a copy that did not come out the same is refused by recovery rather than put back.
  {
    SaveDigest digest;
    std::string chunk;
    for (uint64_t at = 0; at < record.oldLength; at += kCopyChunkBytes) {
      const size_t n =
          static_cast<size_t>(std::min<uint64_t>(kCopyChunkBytes, record.oldLength - at));
      if (!readAt(fd, at, n, chunk)) return EIO;
      digest.add(chunk);
    }
    record.oldDigest = digest.value();
  }
  SaveDigest newDigest;
  newDigest.add(bytes);
  record.newLength = bytes.size();
  record.newDigest = newDigest.value();
  record.newBlockHashes = saveBlockHashes(bytes);
  const std::string tail = encodeSaveRecord(record);
  for (size_t done = 0; done < tail.size();) {
    const ssize_t n = ::pwrite(copy.fd(), tail.data() + done, tail.size() - done,
                               info.st_size + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    done += static_cast<size_t>(n);
  }
  if (::fchmod(copy.fd(), info.st_mode & kBackupBits) != 0) return errno;
  if (int e = syncFile(copy.fd()); e != 0) return e;
  if (int e = injected(site.hook, SaveStep::kNameCopy); e != 0) return e;
  // The marker before the name: a copy that has its name always has its marker too (where one
  // can be written).
  if (char* directory = ::realpath(directoryOf(site.target).c_str(), nullptr)) {
    std::string folder(directory);
    std::free(directory);
    writeMarker(info, (folder == "/" ? "" : folder) + "/" + backupName(site.base));
  }
  if (int e = copy.name(); e != 0) return e;
  if (int e = copy.moveTo(backupName(site.base)); e != 0) {
    removeMarker(info.st_dev, info.st_ino);
    return e;
  }
  syncDirectory(site.directoryFd);
  return 0;
}

// Removes the copy and its marker: the file holds what it should.
void removeCopy(int directoryFd, const std::string& name, const struct stat& file) {
  ::unlinkat(directoryFd, name.c_str(), 0);
  syncDirectory(directoryFd);
  removeMarker(file.st_dev, file.st_ino);
}

// Puts the first `length` bytes of the copy open as `copyFd` back into `fd`. The errno of the
// failure, or 0.
int restoreContent(int copyFd, int fd, off_t length) {
  if (int e = copyContent(copyFd, fd, length); e != 0) return e;
  if (int e = syncFile(fd); e != 0 && e != EINVAL) return e;
  return 0;
}

// Puts the backup's old content back into `fd` and removes the backup; keeps the backup when
// that fails. The errno of the failure, or 0.
int restoreFromBackup(int directoryFd, const std::string& name, int fd, const struct stat& file) {
  FileDescriptor backup(
      ::openat(directoryFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (!backup.valid()) return errno;
  if (int e = restoreContent(backup.get(), fd, file.st_size); e != 0) return e;
  removeCopy(directoryFd, name, file);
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
  // Opened by its name in the directory already held and checked, never through a link, so that
  // a link put in its place meanwhile cannot lead the write elsewhere.
  const int flags = O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | (backup ? O_RDWR : O_WRONLY | O_CREAT);
  FileDescriptor fd(::openat(site.directoryFd, site.base.c_str(), flags, kNewFileMode));
  if (!fd.valid()) return systemError("open", shown, errno);
  if (Status allowed = checkHandleAllowed(fd.get(), shown); !allowed.ok()) return allowed;
  bool haveBackup = false;
  struct stat original {};
  if (::fstat(fd.get(), &original) != 0) return systemError("open", shown, errno);
  if (backup) {
    const int e = writeBackup(site, fd.get(), original, bytes);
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
      restoreFromBackup(site.directoryFd, backupFile, fd.get(), original);
    } else if (struct stat now{};
               untouchedSize >= 0 && ::fstat(fd.get(), &now) == 0 && now.st_size != untouchedSize) {
      (void)::ftruncate(fd.get(), untouchedSize);
    }
    return systemError("write", shown, e);
  };

  if (int e = injected(site.hook, SaveStep::kReserve); e != 0) return failed(e);
  if (struct stat before{}; ::fstat(fd.get(), &before) == 0) untouchedSize = before.st_size;
  if (int e = reserveRoom(fd.get(), static_cast<off_t>(bytes.size())); e != 0) return failed(e);
  if (int e = injected(site.hook, SaveStep::kOverwrite); e != 0) return failed(e);
  untouchedSize = -1;
  // Each write ends on a block of the save record, and the system copies whole pages between
  // the points where a kill can stop it, so a kill leaves every block the old or the new one:
  // what recovery proves before it puts the copy back.
  const size_t half = bytes.size() / 2 / kSaveBlockBytes * kSaveBlockBytes;
  if (int e = writeAll(fd.get(), bytes.substr(0, half)); e != 0) return failed(e);
  if (int e = injected(site.hook, SaveStep::kOverwriteMiddle); e != 0) return failed(e);
  if (int e = writeAll(fd.get(), bytes.substr(half)); e != 0) return failed(e);
  if (int e = injected(site.hook, SaveStep::kCut); e != 0) return failed(e);
  if (::ftruncate(fd.get(), static_cast<off_t>(bytes.size())) != 0) return failed(errno);
  if (int e = injected(site.hook, SaveStep::kSync); e != 0) return failed(e);
  if (int e = syncFile(fd.get()); e != 0 && e != EINVAL) return failed(e);
  if (haveBackup) {
    if (int e = injected(site.hook, SaveStep::kRemoveCopy); e != 0) return Status::success();
    removeCopy(site.directoryFd, backupFile, original);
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
  if (Status allowed = checkPathAllowed(shown); !allowed.ok()) return allowed;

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
      if (Status allowed = checkHandleAllowed(probe.get(), shown); !allowed.ok()) return allowed;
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
  // Every name below is taken in this directory: checking it checks them all.
  if (Status allowed = checkHandleAllowed(directoryFd.get(), shown); !allowed.ok()) return allowed;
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
    // Where the directory is now: moved outside the allowed folders meanwhile, it gets nothing.
    if (Status allowed = checkHandleAllowed(directoryFd.get(), shown); !allowed.ok()) {
      return allowed;
    }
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

namespace {

// A copy of the file's old content found beside it or through its marker, and what to say of it.
struct FoundCopy {
  FileDescriptor directory{-1};
  std::string name;
  std::string shown;
  bool marked = false;  // found through the marker, not beside the file
};

Error refusal(const FoundCopy& copy, const std::string& shown, const std::string& why) {
  return Error("an interrupted save left the copy " + quote(copy.shown) + " of " + shown +
               ", but " + why +
               "; both files are left as they are: put the copy back or remove "
               "it by hand");
}

// Settles the copy for the file open as `file` (status `info`): see recoverInterruptedSave.
Status settleCopy(const std::string& shown, const std::string& target, int file,
                  const struct stat& info, FoundCopy& copy) {
  FileDescriptor fd(::openat(copy.directory.get(), copy.name.c_str(),
                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) {
    if (errno == ENOENT) {
      if (copy.marked) removeMarker(info.st_dev, info.st_ino);
      return Status::success();
    }
    return refusal(copy, shown, "it cannot be opened (" + systemErrorText(errno) + ")");
  }
  struct stat copyInfo {};
  if (::fstat(fd.get(), &copyInfo) != 0 || !S_ISREG(copyInfo.st_mode) || copyInfo.st_nlink != 1) {
    return refusal(copy, shown, "it is not a regular file with a single name");
  }
  if (copyInfo.st_uid != info.st_uid || copyInfo.st_uid != ::geteuid()) {
    return refusal(copy, shown, "it was not made by the file's owner");
  }
  if ((copyInfo.st_mode & 022) != 0) return refusal(copy, shown, "others may write it");

  const uint64_t copySize = static_cast<uint64_t>(copyInfo.st_size);
  std::string trailer, tail;
  Result<uint64_t> length =
      copySize < kSaveTrailerBytes ||
              !readAt(fd.get(), copySize - kSaveTrailerBytes, kSaveTrailerBytes, trailer)
          ? Result<uint64_t>(Error("it carries no record of the save"))
          : saveRecordLength(trailer, copySize);
  if (!length.ok()) return refusal(copy, shown, length.error().message());
  const uint64_t tailBytes = length.value() + kSaveTrailerBytes;
  if (!readAt(fd.get(), copySize - tailBytes, static_cast<size_t>(tailBytes), tail)) {
    return refusal(copy, shown, "it cannot be read");
  }
  Result<SaveRecord> parsed = parseSaveRecord(tail, copySize);
  if (!parsed.ok()) return refusal(copy, shown, parsed.error().message());
  const SaveRecord& record = parsed.value();
  if (record.device != static_cast<uint64_t>(info.st_dev) ||
      record.inode != static_cast<uint64_t>(info.st_ino) || record.owner != info.st_uid) {
    // A marker whose file was removed and whose identity went to a new file is stale.
    if (copy.marked) {
      removeMarker(info.st_dev, info.st_ino);
      return Status::success();
    }
    return refusal(copy, shown, "it was made for another file");
  }
  const ReadAt readOld = [&](uint64_t at, size_t n, std::string& out) {
    return readAt(fd.get(), at, n, out);
  };
  if (!copyMatchesRecord(record, readOld)) {
    return refusal(copy, shown, "its content does not match its record");
  }
  Result<SavedContent> content = classifySavedContent(
      record, static_cast<uint64_t>(info.st_size),
      [&](uint64_t at, size_t n, std::string& out) { return readAt(file, at, n, out); }, readOld);
  if (!content.ok()) return refusal(copy, shown, content.error().message());
  switch (content.value()) {
    case SavedContent::kOld:
    case SavedContent::kNew:
      removeCopy(copy.directory.get(), copy.name, info);
      return Status::success();
    case SavedContent::kOther:
      return refusal(copy, shown, "the file has changed since that save began");
    case SavedContent::kInterrupted:
      break;
  }
  FileDescriptor writable(::open(target.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY));
  struct stat again {};
  if (!writable.valid()) return systemError("write", shown, errno);
  if (::fstat(writable.get(), &again) != 0 || !sameFile(again, info)) {
    return systemError("write", shown, ESTALE);
  }
  if (int e = restoreContent(fd.get(), writable.get(), static_cast<off_t>(record.oldLength));
      e != 0) {
    return systemError("write", shown, e);
  }
  removeCopy(copy.directory.get(), copy.name, info);
  return Status::success();
}

}  // namespace

Status recoverInterruptedSave(const std::string& path) {
  const std::string shown = normalizePath(path);
  if (path.find('\0') != std::string::npos) return Status::success();
  // Whatever fails to be found here, the open that follows reports in its own words.
  Result<std::string> resolved = resolveLinks(shown, shown);
  if (!resolved.ok()) return Status::success();
  const std::string& target = resolved.value();
  FileDescriptor file(::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat info {};
  // A file removed since is not brought back.
  if (!file.valid() || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return Status::success();
  }
  // The content put back goes to this very file (checked again below by its identity).
  if (Status allowed = checkHandleAllowed(file.get(), shown); !allowed.ok()) return allowed;
  FoundCopy copy;
  copy.directory = FileDescriptor(openDirectoryHandle(directoryOf(target)));
  copy.name = backupName(baseOf(target));
  struct stat beside {};
  if (!copy.directory.valid() ||
      ::fstatat(copy.directory.get(), copy.name.c_str(), &beside, AT_SYMLINK_NOFOLLOW) != 0) {
    // None beside this name: the save may have gone through another hard link.
    const std::string marked = markedCopy(info);
    if (marked.empty()) return Status::success();
    copy.directory = FileDescriptor(openDirectoryHandle(directoryOf(marked)));
    if (!copy.directory.valid()) return Status::success();
    copy.name = baseOf(marked);
    copy.shown = marked;
    copy.marked = true;
  } else {
    const std::string folder = directoryOf(shown);
    copy.shown = (shown.find('/') == std::string::npos ? "" : folder + "/") + copy.name;
  }
  return settleCopy(shown, target, file.get(), info, copy);
}

std::string interruptedSaveCopy(const std::string& path) {
  Result<std::string> resolved = resolveLinks(normalizePath(path), path);
  if (!resolved.ok() || path.find('\0') != std::string::npos) return "";
  const std::string& target = resolved.value();
  struct stat info {
  }, beside{};
  if (::stat(target.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return "";
  const std::string copy = directoryOf(target) + "/" + backupName(baseOf(target));
  if (::lstat(copy.c_str(), &beside) == 0) return copy;
  return markedCopy(info);
}

Result<bool> fileHoldsContent(const std::string& path, std::string_view expected) {
  const std::string shown = normalizePath(path);
  if (path.find('\0') != std::string::npos) return systemError("open", shown, EINVAL);
  FileDescriptor fd(::open(shown.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return systemError("open", shown, errno);
  if (Status allowed = checkHandleAllowed(fd.get(), shown); !allowed.ok()) return allowed.error();
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return systemError("open", shown, errno);
  if (!S_ISREG(info.st_mode) || static_cast<uint64_t>(info.st_size) != expected.size()) {
    return false;
  }
  std::string chunk;
  for (uint64_t at = 0; at < expected.size(); at += kCopyChunkBytes) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kCopyChunkBytes, expected.size() - at));
    if (!readAt(fd.get(), at, n, chunk)) return systemError("read", shown, EIO);
    if (std::string_view(chunk) != expected.substr(at, n)) return false;
  }
  // A file longer than it said: one more byte read is one too many.
  char extra = 0;
  return ::pread(fd.get(), &extra, 1, static_cast<off_t>(expected.size())) == 0;
}

}  // namespace tabulon::platform
