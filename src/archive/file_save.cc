#include "archive/file_save.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <random>

#include "base/file_descriptor.h"
#include "base/path.h"
#include "base/system_error.h"

namespace tabulon::archive {

namespace {

constexpr int kMaxLinkHops = 40;  // as the kernel's own limit on a path's symbolic links
constexpr int kTempNameAttempts = 100;
constexpr size_t kTempBaseBytes = 200;  // keeps the temporary name within NAME_MAX
constexpr mode_t kNewFileMode = 0777;   // less the umask, applied by the kernel
constexpr mode_t kTempFileMode = 0600;  // until the existing file's bits are copied over
constexpr mode_t kPermissionBits = 07777;

// Removes the temporary file on every way out unless the save has moved it into place. The
// name is taken in the directory held open by `directoryFd`, so that the file is found even
// when the directory has been moved meanwhile.
class TempFile {
 public:
  TempFile(int directoryFd, std::string name) : directoryFd_(directoryFd), name_(std::move(name)) {}
  ~TempFile() {
    if (!committed_) ::unlinkat(directoryFd_, name_.c_str(), 0);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& name() const { return name_; }
  void commit() { committed_ = true; }

 private:
  int directoryFd_;
  std::string name_;
  bool committed_ = false;
};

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

bool clearNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

std::string randomSuffix() {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device device;
  std::uniform_int_distribution<size_t> pick(0, sizeof kAlphabet - 2);
  std::string suffix(6, 'X');
  for (char& c : suffix) c = kAlphabet[pick(device)];
  return suffix;
}

// Writes through an already open descriptor: a device or a named pipe, which cannot be
// replaced by a rename.
Status writeSpecial(FileDescriptor& fd, const std::string& shown, std::string_view bytes) {
  if (!clearNonBlocking(fd.get())) return systemError("open", shown, errno);
  if (int e = writeAll(fd.get(), bytes); e != 0) return systemError("write", shown, e);
  return Status::success();
}

// The plain save, used only where no temporary file can be made: the room for the new content
// is taken first, so that a full disk fails the save before the old content is touched; then
// the content is written over the old from the start and the file cut to its length. A file
// system that cannot reserve room is written all the same. The data is synced so that a failed
// write-back is reported rather than lost; closing errors after that are not.
Status writeInPlace(const std::string& target, const std::string& shown, std::string_view bytes) {
  FileDescriptor fd(
      ::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, kNewFileMode));
  if (!fd.valid()) return systemError("open", shown, errno);
  if (!bytes.empty() &&
      ::fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes.size())) != 0 &&
      errno != EOPNOTSUPP && errno != ENOSYS) {
    return systemError("write", shown, errno);
  }
  if (int e = writeAll(fd.get(), bytes); e != 0) return systemError("write", shown, e);
  if (::ftruncate(fd.get(), static_cast<off_t>(bytes.size())) != 0) {
    return systemError("write", shown, errno);
  }
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return systemError("write", shown, errno);
  return Status::success();
}

}  // namespace

Status writeFileAtomically(const std::string& path, std::string_view bytes) {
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

  // The temporary file is created, renamed and removed through one handle on the directory, so
  // that a directory moved during the save still gets the new file or loses the temporary one.
  const std::string directory = directoryOf(target);
  const std::string base = baseOf(target);
  FileDescriptor directoryFd(::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!directoryFd.valid()) return systemError("open", shown, errno);
  const std::string prefix = "." + base.substr(0, kTempBaseBytes) + ".tabulon-";
  std::optional<TempFile> temp;
  FileDescriptor fd(-1);
  for (int attempt = 0; attempt < kTempNameAttempts && !fd.valid(); ++attempt) {
    std::string name = prefix + randomSuffix() + ".tmp";
    // A new file gets 0777 less the umask from the kernel, exactly as a direct create would.
    const mode_t mode = existing ? kTempFileMode : kNewFileMode;
    fd = FileDescriptor(::openat(directoryFd.get(), name.c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (fd.valid()) {
      temp.emplace(directoryFd.get(), std::move(name));
      break;
    }
    if (errno == EEXIST) continue;
    if (errno == EACCES || errno == EROFS || errno == EPERM) {
      return writeInPlace(target, shown, bytes);
    }
    return systemError("open", shown, errno);
  }
  if (!temp) return systemError("open", shown, EEXIST);

  if (existing) {
    // Owner first: changing it clears the set-user-ID and set-group-ID bits. Without the right
    // to give the file away, the group may still be ours to keep.
    if (::fchown(fd.get(), existing->st_uid, existing->st_gid) != 0) {
      if (errno != EPERM) return systemError("open", shown, errno);
      if (::fchown(fd.get(), static_cast<uid_t>(-1), existing->st_gid) != 0 && errno != EPERM) {
        return systemError("open", shown, errno);
      }
    }
    if (::fchmod(fd.get(), existing->st_mode & kPermissionBits) != 0) {
      return systemError("open", shown, errno);
    }
  }
  if (int e = writeAll(fd.get(), bytes); e != 0) return systemError("write", shown, e);
  if (::fsync(fd.get()) != 0) return systemError("write", shown, errno);
  if (int e = fd.close(); e != 0) return systemError("write", shown, e);
  if (::renameat(directoryFd.get(), temp->name().c_str(), directoryFd.get(), base.c_str()) != 0) {
    return systemError("rename", shown, errno);
  }
  temp->commit();

  // Make the rename itself durable; the new content is in place whatever this gives.
  FileDescriptor dir(::openat(directoryFd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) ::fsync(dir.get());
  return Status::success();
}

}  // namespace tabulon::archive
