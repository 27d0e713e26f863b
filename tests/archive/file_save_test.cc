/*
 * Exercises writeFileAtomically and recoverInterruptedSave against a real filesystem. A save must
 * leave either the old or the new content whole, keep an existing file's mode, owner and links,
 * and fall back to writing in place when a new file cannot take the old one's place. Most tests
 * set up a file in a fresh TempDir, save, then check content, mode, inode and the directory
 * listing; a lone expected name there shows no temporary file was left. The optional third
 * argument is a hook called at each SaveStep: returning an errno makes that step fail with it, and
 * raising SIGKILL in a forked child stops the save there. The scoped helpers change process-wide
 * settings (umask, XDG_STATE_HOME, the file size limit, a directory's writability) and put them
 * back on destruction.
 */
#include "archive/file_save.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace tabulon::archive {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// Drops . and .. and sorts the rest, so results compare equal to literal vectors whatever order
// readdir gives. A directory that cannot be opened yields an empty list, which is also what the
// pending-marker checks expect.
std::vector<std::string> listDirectory(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return names;
  while (dirent* item = readdir(dir)) {
    std::string name = item->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// A failed stat is recorded as a non-fatal failure naming the path, and the zeroed struct is
// returned, so the caller's comparison fails as well.
struct stat statOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info;
}

// Points the pending markers of in-place saves at a folder of the test's own.
class ScopedStateHome {
 public:
  // Overwrites any inherited value for the object's lifetime and unsets the variable afterwards.
  // The pending markers then appear under <path>/tabulon/pending, which the kill and recovery
  // tests expect to find empty.
  explicit ScopedStateHome(const std::string& path) { ::setenv("XDG_STATE_HOME", path.c_str(), 1); }
  ~ScopedStateHome() { ::unsetenv("XDG_STATE_HOME"); }
};

class ScopedUmask {
 public:
  // umask() returns the previous mask, which is kept so the destructor can put it back. The mask
  // is process-wide and applies to every file created meanwhile.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(FileSaveTest, ANewFileGetsAllBitsLessTheUmask) {
  // Each expected mode is 0777 with the umask bits cleared, e.g. 0777 & ~027 = 0750. So a new file
  // is asked for with all permission bits, and narrowing them is left to the umask.
  const struct { mode_t umask, mode; } cases[] = {{022, 0755}, {077, 0700}, {0, 0777}, {027, 0750}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.umask);
    TempDir dir;
    ScopedUmask mask(c.umask);
    Status saved = writeFileAtomically(dir.file("book.xlsx"), "new content");
    ASSERT_TRUE(saved.ok()) << saved.error().message();
    EXPECT_EQ(readFile(dir.file("book.xlsx")), "new content");
    // Masking with 07777 drops the file-type bits but keeps the setuid, setgid and sticky bits
    // along with the permissions.
    EXPECT_EQ(statOf(dir.file("book.xlsx")).st_mode & 07777, c.mode);
    // A single entry shows the temporary file was renamed into place rather than left beside it.
    EXPECT_EQ(listDirectory(dir.path()), std::vector<std::string>{"book.xlsx"});
  }
}

TEST(FileSaveTest, AnExistingFileKeepsItsPermissionBitsAndIsReplacedWhole) {
  // 02750 carries the setgid bit, which the new file must get too. A 100000-byte old content
  // replaced by 3 bytes shows no tail of the old file survives.
  for (mode_t mode : {0640, 0600, 0604, 0755, 02750}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    const std::string path = dir.file("book.xlsx");
    writeFile(path, std::string(100000, 'o'));
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    // The inode before the save tells a rename (new inode) from an in-place write (same inode),
    // here and in later tests.
    const ino_t before = statOf(path).st_ino;
    ScopedUmask mask(077);  // must not matter for an existing file

    Status saved = writeFileAtomically(path, "new");
    ASSERT_TRUE(saved.ok()) << saved.error().message();
    EXPECT_EQ(readFile(path), "new");
    EXPECT_EQ(statOf(path).st_mode & 07777, mode);
    EXPECT_NE(statOf(path).st_ino, before);  // a new file took the old one's place
    EXPECT_EQ(listDirectory(dir.path()), std::vector<std::string>{"book.xlsx"});
  }
}

TEST(FileSaveTest, AnExistingFileKeepsItsOwnerAndGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a file away";
  TempDir dir;
  const std::string path = dir.file("book.xlsx");
  writeFile(path, "old");
  // Numeric ids need no account; the new file must be given both back, which only root may do.
  ASSERT_EQ(chown(path.c_str(), 1234, 5678), 0);
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  ASSERT_TRUE(writeFileAtomically(path, "new").ok());
  struct stat info = statOf(path);
  EXPECT_EQ(info.st_uid, 1234u);
  EXPECT_EQ(info.st_gid, 5678u);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(readFile(path), "new");
}

TEST(FileSaveTest, ASymbolicLinkStaysALinkAndItsTargetIsReplaced) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.file("links").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.file("data").c_str(), 0755), 0);
  const std::string real = dir.file("data/real.xlsx");
  writeFile(real, "old");
  ASSERT_EQ(chmod(real.c_str(), 0640), 0);
  // A relative link to an absolute link to the file.
  ASSERT_EQ(symlink(real.c_str(), dir.file("data/inner.xlsx").c_str()), 0);
  // A relative target resolves from the link's own directory, so links/../data/inner.xlsx reaches
  // inner.xlsx, which holds the absolute path of real.xlsx. The save must follow both hops and
  // replace only real.xlsx.
  ASSERT_EQ(symlink("../data/inner.xlsx", dir.file("links/book.xlsx").c_str()), 0);

  Status saved = writeFileAtomically(dir.file("links/book.xlsx"), "new");
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  EXPECT_EQ(readFile(real), "new");
  EXPECT_EQ(statOf(real).st_mode & 07777, 0640u);
  // The buffer is zeroed and readlink gets one byte less than its size, because readlink writes no
  // terminating zero.
  char target[256] = {};
  ASSERT_GT(readlink(dir.file("links/book.xlsx").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "../data/inner.xlsx");
  ASSERT_GT(readlink(dir.file("data/inner.xlsx").c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), real);
  // Neither directory may keep a temporary file, and neither link may be replaced by a regular
  // file.
  EXPECT_EQ(listDirectory(dir.file("links")), std::vector<std::string>{"book.xlsx"});
  EXPECT_EQ(listDirectory(dir.file("data")), (std::vector<std::string>{"inner.xlsx", "real.xlsx"}));
}

TEST(FileSaveTest, ADanglingLinkGetsItsTargetCreated) {
  TempDir dir;
  // The link's target does not exist; the save creates real.xlsx beside the link instead of
  // putting a regular file in the link's place.
  ASSERT_EQ(symlink("real.xlsx", dir.file("book.xlsx").c_str()), 0);
  ASSERT_TRUE(writeFileAtomically(dir.file("book.xlsx"), "new").ok());
  EXPECT_EQ(readFile(dir.file("real.xlsx")), "new");
  struct stat info {};
  ASSERT_EQ(lstat(dir.file("book.xlsx").c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
}

TEST(FileSaveTest, OpenFailuresNameTheNormalisedPath) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.file("folder.xlsx").c_str(), 0755), 0);
  writeFile(dir.file("plain.txt"), "plain");
  ASSERT_EQ(symlink("loop2.xlsx", dir.file("loop1.xlsx").c_str()), 0);
  ASSERT_EQ(symlink("loop1.xlsx", dir.file("loop2.xlsx").c_str()), 0);
  // Each expected message is "open " plus the normalised path plus the system's error text.
  // Repeated slashes and "." are dropped, a trailing slash is dropped, and x/.. is removed without
  // looking at x, which does not exist.
  const std::string d = dir.path();
  const struct {
    std::string path, message;
  } cases[] = {
      {d + "//missing/./book.xlsx", "open " + d + "/missing/book.xlsx: no such file or directory"},
      {d + "/x/../folder.xlsx/", "open " + d + "/folder.xlsx: is a directory"},
      {d + "/plain.txt/book.xlsx", "open " + d + "/plain.txt/book.xlsx: not a directory"},
      {d + "/loop1.xlsx", "open " + d + "/loop1.xlsx: too many levels of symbolic links"},
      {d + "/plain.txt" + std::string(1, '\0') + ".xlsx",
       "open " + d + "/plain.txt" + std::string(1, '\0') + ".xlsx: invalid argument"},
  };
  // The case with an embedded zero byte must keep that byte in the message too, which std::string
  // comparison checks and C strings could not.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Status saved = writeFileAtomically(c.path, "new");
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().message(), c.message);
  }
  // None of the failures may create, replace or leave anything: plain.txt keeps its content, the
  // listing is unchanged and folder.xlsx stays empty.
  EXPECT_EQ(readFile(dir.file("plain.txt")), "plain");
  EXPECT_EQ(listDirectory(d),
            (std::vector<std::string>{"folder.xlsx", "loop1.xlsx", "loop2.xlsx", "plain.txt"}));
  EXPECT_TRUE(listDirectory(dir.file("folder.xlsx")).empty());
}

// Caps the size of files this process writes; writes beyond fail with EFBIG.
class ScopedFileSizeLimit {
 public:
  // Only the soft limit changes. SIGXFSZ is ignored first, because a write past the limit would
  // otherwise kill the process instead of failing with EFBIG.
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  // Undoes the setup in reverse order: the old limit first, then the old SIGXFSZ handler.
  ~ScopedFileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, oldHandler_);
  }

 private:
  rlimit old_{};
  void (*oldHandler_)(int);
};

TEST(FileSaveTest, AFailedWriteLeavesTheOldFileWholeAndNoTemporaryFile) {
  TempDir dir;
  const std::string path = dir.file("book.xlsx");
  const std::string old(50000, 'o');
  writeFile(path, old);
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  Status saved = Status::success();
  {
    // The 1 MiB write passes the 65536-byte cap. The limit is lifted at the end of the block,
    // before the checks read or list files.
    ScopedFileSizeLimit limit(65536);
    saved = writeFileAtomically(path, std::string(1 << 20, 'n'));
  }
  ASSERT_FALSE(saved.ok());
  // The error names the target path, not the temporary file the failed write went to.
  EXPECT_EQ(saved.error().message(), "write " + path + ": file too large");
  // EXPECT_TRUE on == keeps a failure from printing two 50000-byte strings.
  EXPECT_TRUE(readFile(path) == old);
  EXPECT_EQ(statOf(path).st_mode & 07777, 0640u);
  // The partly written temporary file has been removed.
  EXPECT_EQ(listDirectory(dir.path()), std::vector<std::string>{"book.xlsx"});
}

TEST(FileSaveTest, SpecialFilesAreWrittenWhereTheyAre) {
  // /dev/full opens but every write to it fails with ENOSPC, so the error must come from writing
  // the device itself. Both device checks run only where the device is writable.
  if (access("/dev/full", W_OK) == 0) {
    Status full = writeFileAtomically("/dev/full", "data");
    ASSERT_FALSE(full.ok());
    EXPECT_EQ(full.error().message(), "write /dev/full: no space left on device");
  }
  if (access("/dev/null", W_OK) == 0) {
    EXPECT_TRUE(writeFileAtomically("/dev/null", "data").ok());
  }
  // A named pipe without a reader fails at once instead of waiting for one.
  TempDir dir;
  ASSERT_EQ(mkfifo(dir.file("pipe.xlsx").c_str(), 0644), 0);
  Status pipe = writeFileAtomically(dir.file("pipe.xlsx"), "data");
  ASSERT_FALSE(pipe.ok());
  // "No such device or address" is the ENXIO text, which opening a FIFO for writing without
  // blocking gives when no reader has it open.
  EXPECT_EQ(pipe.error().message(),
            "open " + dir.file("pipe.xlsx") + ": no such device or address");
  // The pipe stays a FIFO: no regular file took its place.
  EXPECT_TRUE(S_ISFIFO(statOf(dir.file("pipe.xlsx")).st_mode));
}

// Makes a directory refuse new entries: immutable for root (whom permissions do not stop),
// read-only for anyone else. Undone on destruction.
class LockedDirectory {
 public:
  // Without root, removing write permission (0555) is enough. Root ignores permissions, so it sets
  // the immutable attribute through FS_IOC_GETFLAGS/SETFLAGS instead. On a filesystem without that
  // attribute locked_ stays false, and the test using it skips.
  explicit LockedDirectory(const std::string& path) : path_(path) {
    if (geteuid() != 0) {
      locked_ = chmod(path.c_str(), 0555) == 0;
      return;
    }
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY);
    int flags = 0;
    if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags |= FS_IMMUTABLE_FL;
      locked_ = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    if (fd >= 0) close(fd);
  }
  // Does nothing unless the constructor succeeded. Otherwise it sets 0755 or clears the immutable
  // attribute, so the directory takes new entries again.
  ~LockedDirectory() {
    if (!locked_) return;
    if (geteuid() != 0) {
      chmod(path_.c_str(), 0755);
      return;
    }
    int fd = open(path_.c_str(), O_RDONLY | O_DIRECTORY);
    int flags = 0;
    if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    if (fd >= 0) close(fd);
  }
  bool locked() const { return locked_; }

 private:
  std::string path_;
  bool locked_ = false;
};

TEST(FileSaveTest, ADirectoryWithoutRoomForATemporaryFileGetsTheFileWrittenInPlace) {
  TempDir dir;
  const std::string path = dir.file("book.xlsx");
  writeFile(path, std::string(1000, 'o'));
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  const ino_t before = statOf(path).st_ino;
  Status saved = Status::success();
  {
    LockedDirectory locked(dir.path());
    // GTEST_SKIP returns from the test body; locked's destructor still runs and unlocks the
    // directory.
    if (!locked.locked()) GTEST_SKIP() << "cannot lock the directory here";
    saved = writeFileAtomically(path, "new");
  }
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  EXPECT_EQ(readFile(path), "new");
  // Same inode and mode: with no room for a temporary file, the save overwrote the existing file.
  EXPECT_EQ(statOf(path).st_ino, before);
  EXPECT_EQ(statOf(path).st_mode & 07777, 0640u);
  EXPECT_EQ(listDirectory(dir.path()), std::vector<std::string>{"book.xlsx"});
}

TEST(FileSaveTest, AFileWithoutWritePermissionIsRefusedAndKept) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not stop root";
  TempDir dir;
  const std::string path = dir.file("book.xlsx");
  writeFile(path, "old");
  // 0444 makes the file read-only while its directory stays writable, so a rename could still
  // succeed. The save must refuse rather than replace a file its user cannot write.
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  Status saved = writeFileAtomically(path, "new");
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().message(), "open " + path + ": permission denied");
  EXPECT_EQ(readFile(path), "old");
  EXPECT_EQ(listDirectory(dir.path()), std::vector<std::string>{"book.xlsx"});
}

TEST(FileSaveTest, AConcurrentReaderSeesTheOldOrTheNewFileNeverPartOfOne) {
  TempDir dir;
  const std::string path = dir.file("book.xlsx");
  // The two contents differ in letter and in length, so any read that mixes them, or catches one
  // half written, equals neither.
  const std::string first(300000, 'a'), second(200000, 'b');
  writeFile(path, first);
  std::atomic<bool> done = false;
  std::atomic<int> torn = 0, reads = 0;
  // Loops until the writer is done; torn counts the reads that matched neither content.
  std::thread reader([&] {
    while (!done) {
      std::string seen = readFile(path);
      if (seen != first && seen != second) ++torn;
      ++reads;
    }
  });
  for (int i = 0; i < 40; ++i) {
    // Even iterations write second and odd ones write first, so each of the 40 saves changes the
    // content.
    Status saved = writeFileAtomically(path, i % 2 == 0 ? second : first);
    EXPECT_TRUE(saved.ok()) << saved.error().message();
    if (!saved.ok()) break;
  }
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
  EXPECT_EQ(listDirectory(dir.path()), std::vector<std::string>{"book.xlsx"});
}

TEST(FileSaveTest, AHardLinkedFileIsWrittenInPlaceSoThatEveryNameSeesTheNewContent) {
  TempDir dir;
  const std::string path = dir.file("book.xlsx");
  writeFile(path, std::string(5000, 'o'));
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  ASSERT_EQ(link(path.c_str(), dir.file("other.xlsx").c_str()), 0);
  const ino_t before = statOf(path).st_ino;

  // A rename would leave other.xlsx on the old inode, so with two links the save writes in place.
  // The inode, the link count of 2 and the mode all stay, and both names read the new content.
  Status saved = writeFileAtomically(path, "new");
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  EXPECT_EQ(readFile(path), "new");
  EXPECT_EQ(readFile(dir.file("other.xlsx")), "new");
  EXPECT_EQ(statOf(path).st_ino, before);
  EXPECT_EQ(statOf(path).st_nlink, 2u);
  EXPECT_EQ(statOf(path).st_mode & 07777, 0640u);
  EXPECT_EQ(listDirectory(dir.path()), (std::vector<std::string>{"book.xlsx", "other.xlsx"}));
}

// A save whose rename is refused (a sticky directory and another user's file) or whose new file
// could not be given the file's owner is written in place: the file keeps its identity.
TEST(FileSaveTest, ARefusedRenameOrALostOwnerGetsTheFileWrittenInPlace) {
  // Each case makes the hook return an errno at one step and 0 elsewhere. EPERM or EACCES at
  // kRename, and EPERM at kKeepOwner, must each end in an in-place write, seen as an unchanged
  // inode.
  const struct {
    SaveStep step;
    int error;
  } cases[] = {
      {SaveStep::kRename, EPERM},
      {SaveStep::kRename, EACCES},
      {SaveStep::kKeepOwner, EPERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.step));
    SCOPED_TRACE(c.error);
    TempDir dir;
    const std::string path = dir.file("book.xlsx");
    writeFile(path, std::string(5000, 'o'));
    const ino_t before = statOf(path).st_ino;
    Status saved = writeFileAtomically(path, "new",
                                       [&](SaveStep step) { return step == c.step ? c.error : 0; });
    ASSERT_TRUE(saved.ok()) << saved.error().message();
    EXPECT_EQ(readFile(path), "new");
    EXPECT_EQ(statOf(path).st_ino, before);
    EXPECT_EQ(listDirectory(dir.path()), std::vector<std::string>{"book.xlsx"});
  }
}

// Runs `work` in a child process as user `uid` (and group `uid`); the child's exit status, or -1.
int runAs(uid_t uid, const std::function<bool()>& work) {
  // setgid comes before setuid, because once the user id is no longer root the group can no longer
  // be changed. The child exits 2 if either call fails, or 0/1 from work. _exit skips exit
  // handlers and stdio flushing in the forked copy of the test runner.
  pid_t child = fork();
  if (child == 0) {
    if (setgid(uid) != 0 || setuid(uid) != 0) _exit(2);
    _exit(work() ? 0 : 1);
  }
  int status = 0;
  // -1 covers a failed fork, a failed wait, and a child that did not exit normally, e.g. one
  // killed by a signal.
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Another user's file that anyone may write: in a sticky directory only its owner may rename over
// it; in a directory anyone may write the new file cannot be given to its owner. Either way the
// save writes it in place and the owner stays. Two users are two numbers here: no account needed.
TEST(FileSaveTest, AnotherUsersWritableFileKeepsItsOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
  // 65534 and 65533 are used only as numbers; runAs sets the group to the same value as the user.
  constexpr uid_t kOwner = 65534, kEditor = 65533;
  for (mode_t directoryMode : {01777, 0777}) {
    SCOPED_TRACE(directoryMode);
    TempDir dir;
    // Gives every user search permission on the test directory, so the editor can reach shared
    // inside it.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string shared = dir.file("shared");
    ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
    ASSERT_EQ(chmod(shared.c_str(), directoryMode), 0);
    const std::string path = shared + "/book.xlsx";
    writeFile(path, std::string(5000, 'o'));
    ASSERT_EQ(chown(path.c_str(), kOwner, kOwner), 0);
    // 0666 lets the editor write the file without owning it.
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    const ino_t before = statOf(path).st_ino;

    // With 01777 the sticky bit blocks the editor's rename. With 0777 the rename is allowed, but
    // the editor cannot give the new file to kOwner. Both must end in an in-place write with
    // owner, group and inode unchanged.
    EXPECT_EQ(runAs(kEditor, [&] { return writeFileAtomically(path, "new").ok(); }), 0);
    EXPECT_EQ(readFile(path), "new");
    EXPECT_EQ(statOf(path).st_uid, kOwner);
    EXPECT_EQ(statOf(path).st_gid, kOwner);
    EXPECT_EQ(statOf(path).st_ino, before);
    EXPECT_EQ(listDirectory(shared), std::vector<std::string>{"book.xlsx"});
  }
}

bool isTempLeftover(const std::string& name) {
  // Matches the whole name: a dot, book.xlsx, .tabulon-, exactly six letters or digits, then .tmp.
  // So .book.xlsx.tabulon-AbC123.tmp matches, but a three-character or .tmp.txt variant does not.
  static const std::regex kTemp(R"(\.book\.xlsx\.tabulon-[A-Za-z0-9]{6}\.tmp)");
  return std::regex_match(name, kTemp);
}

// Only the Linux implementation asks for unnamed files; the portable one names them at once.
bool supportsUnnamedFiles(const std::string& dir) {
  // Opening a directory with O_TMPFILE creates a nameless file in it when the kernel and
  // filesystem support that; closing the descriptor discards the file.
  if (std::string_view(TABULON_PLATFORM_NAME) != "linux") return false;
  int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY, 0600);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// A save killed at each of its steps, in a child process. What may be left: the old or the new
// content whole; or, from an in-place save, a damaged file with the whole old content in the copy
// beside it; and temporary files. recoverInterruptedSave and the next save clear all of it.
TEST(FileSaveTest, AKillAtAnyStepLeavesAWholeFileOrTheWholeOldCopy) {
  // Markers go to this TempDir, so the final check that tabulon/pending is empty sees only this
  // test's markers.
  TempDir state;
  ScopedStateHome home(state.path());
  const std::string old(300000, 'o'), fresh(200000, 'n');
  const std::string backup = ".book.xlsx.tabulon-backup";
  // The first five steps lie on the temporary-file path and the rest on the in-place path.
  // hardLinked forces the in-place path by giving the file a second name.
  const struct {
    SaveStep step;
    bool hardLinked;  // makes the save write in place
  } cases[] = {
      {SaveStep::kCreateTemp, false}, {SaveStep::kKeepOwner, false},
      {SaveStep::kWriteTemp, false},  {SaveStep::kNameTemp, false},
      {SaveStep::kRename, false},     {SaveStep::kCopyOld, true},
      {SaveStep::kNameCopy, true},    {SaveStep::kReserve, true},
      {SaveStep::kOverwrite, true},   {SaveStep::kOverwriteMiddle, true},
      {SaveStep::kCut, true},         {SaveStep::kSync, true},
      {SaveStep::kRemoveCopy, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.step));
    TempDir dir;
    const std::string path = dir.file("book.xlsx");
    writeFile(path, old);
    if (c.hardLinked) {
      ASSERT_EQ(link(path.c_str(), dir.file("other.xlsx").c_str()), 0);
    }

    // The child dies by SIGKILL when the hook reaches c.step, so nothing in the save runs past
    // that point. _exit(0) is reached only if the step never came, which WIFSIGNALED then rejects.
    pid_t child = fork();
    if (child == 0) {
      (void)writeFileAtomically(path, fresh, [&](SaveStep step) {
        if (step == c.step) raise(SIGKILL);
        return 0;
      });
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));

    const std::string now = readFile(path);
    // whole means the file holds one content completely. Otherwise the backup must exist and start
    // with the whole old content.
    const bool whole = now == old || now == fresh;
    bool copied = false;
    for (const std::string& name : listDirectory(dir.path())) {
      if (name == "book.xlsx" || name == "other.xlsx") continue;
      if (name == backup) {
        copied = true;
        // Only the first old.size() bytes are compared, because the copy may hold more after the
        // old content.
        EXPECT_TRUE(readFile(dir.file(name)).substr(0, old.size()) == old)
            << "the copy does not start with the whole old content";
        continue;
      }
      EXPECT_TRUE(isTempLeftover(name)) << name;
      // Where O_TMPFILE works, the temporary file has no name until kNameTemp. A kill at
      // kWriteTemp must therefore leave no temporary name at all.
      if (c.step == SaveStep::kWriteTemp && supportsUnnamedFiles(dir.path())) {
        ADD_FAILURE() << "an unnamed temporary file got a name: " << name;
      }
    }
    EXPECT_TRUE(whole || copied) << "a damaged file without the old copy";

    // Through the other name where there is one: its directory entry has no copy beside it,
    // the pending marker leads to the copy.
    Status recovered = recoverInterruptedSave(c.hardLinked ? dir.file("other.xlsx") : path);
    ASSERT_TRUE(recovered.ok()) << recovered.error().message();
    const std::string settled = readFile(path);
    // Recovery settles on one whole content, and on the old one whenever the kill left the file
    // damaged.
    EXPECT_TRUE(settled == old || settled == fresh);
    if (!whole) {
      EXPECT_TRUE(settled == old);
    }
    if (c.hardLinked) {
      EXPECT_TRUE(readFile(dir.file("other.xlsx")) == settled);
    }

    // The next save must clear what is left, leaving only the file, its second name and no pending
    // marker.
    ASSERT_TRUE(writeFileAtomically(path, "final").ok());
    EXPECT_EQ(readFile(path), "final");
    std::vector<std::string> expected = {"book.xlsx"};
    if (c.hardLinked) expected.push_back("other.xlsx");
    EXPECT_EQ(listDirectory(dir.path()), expected);
    EXPECT_EQ(listDirectory(state.file("tabulon/pending")), std::vector<std::string>{});
  }
}

// Runs an in-place save of `fresh` over the file at `path` (which has another hard link) in a
// child process, killed at `step`.
void killInPlaceSave(const std::string& path, const std::string& fresh, SaveStep step) {
  // The file must already have a second hard link, so the save takes the in-place path and leaves
  // its backup beside path.
  pid_t child = fork();
  if (child == 0) {
    (void)writeFileAtomically(path, fresh, [&](SaveStep now) {
      if (now == step) raise(SIGKILL);
      return 0;
    });
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
}

// The copy is put back only on its proof: a copy of this very file, made by its owner, intact,
// beside a file that holds nothing but what the interrupted save wrote. Anything else is refused
// with both files left as they were.
TEST(FileSaveTest, RecoveryPutsTheCopyBackOnlyOnItsProof) {
  TempDir state;
  ScopedStateHome home(state.path());
  // Old and fresh end in different text and differ in length (70010 and 50010 bytes). A
  // half-overwritten file, a fully written but uncut one and a whole new one can each be told
  // apart.
  const std::string old = std::string(70000, 'o') + "end of old";
  const std::string fresh = std::string(50000, 'n') + "end of new";
  const std::string cfb =
      std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(4088, 'e');
  const std::string refused = "an interrupted save left the copy ";
  const struct {
    const char* name;
    SaveStep step;
    // Runs once the save has been killed, and may alter the file or the copy before recovery.
    std::function<void(const std::string& file, const std::string& copy)> after;
    const char* why;  // nullptr: settled
    // True when recovery must end with the old content, false when it must end with the fresh one.
    bool restored;
  } cases[] = {
      {"half written: restored", SaveStep::kOverwriteMiddle, nullptr, nullptr, true},
      {"room taken, nothing written: copy removed", SaveStep::kOverwrite, nullptr, nullptr, true},
      {"written, not cut: restored", SaveStep::kCut, nullptr, nullptr, true},
      {"whole new content: copy removed", SaveStep::kRemoveCopy, nullptr, nullptr, false},
      {"newer content written in place by another program", SaveStep::kOverwriteMiddle,
       [](const std::string& file, const std::string&) {
         // 70010 bytes of x: the length of the old content, but neither its bytes nor anything the
         // save wrote.
         writeFile(file, std::string(70010, 'x'));
       },
       "the file has changed since that save began", false},
      {"one byte changed by another program after the save", SaveStep::kRemoveCopy,
       [](const std::string& file, const std::string&) {
         // The file already holds the whole fresh content; changing byte 100 makes it match
         // nothing the save wrote.
         std::string now = readFile(file);
         now[100] = 'X';
         writeFile(file, now);
       },
       "the file has changed since that save began", false},
      {"replaced by an encrypted file", SaveStep::kOverwriteMiddle,
       [&](const std::string& file, const std::string&) { writeFile(file, cfb); },
       "the file has changed since that save began", false},
      {"tampered copy", SaveStep::kOverwriteMiddle,
       [](const std::string&, const std::string& copy) {
         // Byte 10 lies in the old content held in the copy, so that content no longer matches its
         // record.
         std::string bytes = readFile(copy);
         bytes[10] = 'T';
         writeFile(copy, bytes);
       },
       "its content does not match its record", false},
      {"damaged record", SaveStep::kOverwriteMiddle,
       [&](const std::string&, const std::string& copy) {
         // Byte old.size()+20 lies past the old content, in the record the copy carries after it;
         // flipping one bit damages that record.
         std::string bytes = readFile(copy);
         bytes[old.size() + 20] ^= 1;
         writeFile(copy, bytes);
       },
       "its record of the save is damaged", false},
      {"copy without a record", SaveStep::kOverwriteMiddle,
       [&](const std::string&, const std::string& copy) { writeFile(copy, old); },
       "it carries no record of the save", false},
      {"copy others may write", SaveStep::kOverwriteMiddle,
       [](const std::string&, const std::string& copy) { ASSERT_EQ(chmod(copy.c_str(), 0666), 0); },
       "others may write it", false},
      {"copy with a second name", SaveStep::kOverwriteMiddle,
       [](const std::string&, const std::string& copy) {
         // A second hard link gives the copy a link count of 2.
         ASSERT_EQ(link(copy.c_str(), (copy + ".2").c_str()), 0);
       },
       "it is not a regular file with a single name", false},
      {"copy of another file", SaveStep::kOverwriteMiddle,
       [&](const std::string& file, const std::string& copy) {
         // A copy another file's save left, put beside this one.
         TempDir other;
         // The other save uses the same old and fresh content and the same step, so its copy
         // differs from this one's only in the file it was made for.
         const std::string path = other.file("book.xlsx");
         writeFile(path, old);
         ASSERT_EQ(link(path.c_str(), other.file("second.xlsx").c_str()), 0);
         killInPlaceSave(path, fresh, SaveStep::kOverwriteMiddle);
         // Overwrites this file's copy with the other save's copy; other is removed when the
         // lambda returns.
         writeFile(copy, readFile(other.file(".book.xlsx.tabulon-backup")));
         (void)file;
       },
       "it was made for another file", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("book.xlsx");
    const std::string copy = dir.file(".book.xlsx.tabulon-backup");
    writeFile(path, old);
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    ASSERT_EQ(link(path.c_str(), dir.file("other.xlsx").c_str()), 0);
    killInPlaceSave(path, fresh, c.step);
    // Every case kills the save after the copy exists, so recovery always has a copy to judge.
    ASSERT_EQ(access(copy.c_str(), F_OK), 0);
    if (c.after) c.after(path, copy);
    // Snapshots are taken after the tampering, so a refusal can be checked to leave both files
    // byte for byte.
    const std::string fileBefore = readFile(path), copyBefore = readFile(copy);

    Status recovered = recoverInterruptedSave(path);
    if (c.why != nullptr) {
      ASSERT_FALSE(recovered.ok());
      // The refusal quotes the copy, names the file and gives c.why as the reason.
      EXPECT_EQ(recovered.error().message(),
                refused + "\"" + copy + "\" of " + path + ", but " + c.why +
                    "; both files are left as they are: put the copy back or remove it by hand");
      EXPECT_TRUE(readFile(path) == fileBefore);
      EXPECT_TRUE(readFile(copy) == copyBefore);
      continue;
    }
    ASSERT_TRUE(recovered.ok()) << recovered.error().message();
    // On success the copy is gone, both names read the same content, the 0640 mode set before the
    // save is back, and no pending marker remains.
    EXPECT_NE(access(copy.c_str(), F_OK), 0);
    EXPECT_TRUE(readFile(path) == (c.restored ? old : fresh));
    EXPECT_TRUE(readFile(dir.file("other.xlsx")) == readFile(path));
    EXPECT_EQ(statOf(path).st_mode & 07777, 0640u);
    EXPECT_EQ(listDirectory(state.file("tabulon/pending")), std::vector<std::string>{});
  }
}

// A copy another user made (planted in a shared sticky folder, or left by another user's save
// of this file) is never put into the owner's file.
TEST(FileSaveTest, RecoveryRefusesACopyAnotherUserMade) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
  TempDir state;
  ScopedStateHome home(state.path());
  TempDir dir;
  // A sticky directory anyone may write: another user could place a file here but not remove or
  // replace root's.
  ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
  const std::string path = dir.file("book.xlsx");
  const std::string copy = dir.file(".book.xlsx.tabulon-backup");
  writeFile(path, std::string(9000, 'o'));
  ASSERT_EQ(link(path.c_str(), dir.file("other.xlsx").c_str()), 0);
  killInPlaceSave(path, std::string(8000, 'n'), SaveStep::kOverwriteMiddle);
  // Gives the copy to 65534, so it no longer has the file's owner; otherwise it is exactly as the
  // save left it.
  ASSERT_EQ(chown(copy.c_str(), 65534, 65534), 0);
  const std::string fileBefore = readFile(path);

  Status recovered = recoverInterruptedSave(path);
  ASSERT_FALSE(recovered.ok());
  EXPECT_EQ(recovered.error().message(),
            "an interrupted save left the copy \"" + copy + "\" of " + path +
                ", but it was not made by the file's owner; both files are left as they are: put "
                "the copy back or remove it by hand");
  EXPECT_TRUE(readFile(path) == fileBefore);
  // The copy is kept for a person to judge.
  EXPECT_EQ(access(copy.c_str(), F_OK), 0);
}

// What a killed save left (its temporary file, no longer locked) goes with the next save; a
// running save's temporary file (locked) stays, and so do other files' and other names.
TEST(FileSaveTest, TheNextSaveRemovesTemporaryFilesThatNoRunningSaveHolds) {
  TempDir dir;
  const std::string path = dir.file("book.xlsx");
  writeFile(path, "old");
  // Each kept name fails one rule. Held01 matches the pattern but is locked, abc has three
  // characters, other.xlsx belongs to another file, .tmp.txt has a suffix after .tmp, and the
  // backup is not a temporary file.
  const std::vector<std::string> kept = {
      ".book.xlsx.tabulon-Held01.tmp", ".book.xlsx.tabulon-abc.tmp",
      ".other.xlsx.tabulon-AbC123.tmp", ".book.xlsx.tabulon-AbC123.tmp.txt",
      ".book.xlsx.tabulon-backup"};
  for (const std::string& name : kept) writeFile(dir.file(name), "x");
  // These two match the pattern and hold no lock, so the save removes them whatever their content,
  // even when empty.
  writeFile(dir.file(".book.xlsx.tabulon-AbC123.tmp"), "partial");
  writeFile(dir.file(".book.xlsx.tabulon-zz9ZZ9.tmp"), "");
  int held = open(dir.file(".book.xlsx.tabulon-Held01.tmp").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  // The exclusive flock on a separate descriptor marks the file as held by a running save; it is
  // released only after the save returns.
  ASSERT_EQ(flock(held, LOCK_EX), 0);

  ASSERT_TRUE(writeFileAtomically(path, "new").ok());
  close(held);
  std::vector<std::string> expected = kept;
  expected.push_back("book.xlsx");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listDirectory(dir.path()), expected);
  EXPECT_EQ(readFile(path), "new");
}

}  // namespace
}  // namespace tabulon::archive
