#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tabulon::platform {

// The moments of a save, in the order they come. The replacing save: kCreateTemp, kKeepOwner,
// kWriteTemp, kNameTemp, kRename. The in-place save: kCopyOld (the old content into a new
// copy), kNameCopy, kReserve, kOverwrite, kOverwriteMiddle (half the new content written),
// kCut, kSync, kRemoveCopy.
enum class SaveStep {
  kCreateTemp,
  kKeepOwner,
  kWriteTemp,
  kNameTemp,
  kRename,
  kCopyOld,
  kNameCopy,
  kReserve,
  kOverwrite,
  kOverwriteMiddle,
  kCut,
  kSync,
  kRemoveCopy,
};

// A seam for tests, called before each step: a nonzero result makes that step fail as the
// system would with that errno value; the hook may also end the process there.
using SaveStepHook = std::function<int(SaveStep)>;

// Replaces the content of the file at `path` with `bytes`, creating the file when it does not
// exist (mode 0777 less the umask). The path is normalised lexically and appears in messages in
// that form: "open <path>: <system text>" when the file cannot be opened or created (a missing
// directory gives "no such file or directory", a file without write permission "permission
// denied", a directory "is a directory"), "write <path>: <system text>" when writing or syncing
// fails (a full disk gives "no space left on device"), "rename <path>: <system text>" when the
// new file cannot be moved into place.
//
// The new content goes to a temporary file in the file's own directory, is synced and then
// renamed over the file, so that a failure, a crash or a kill leaves the old content complete
// and a concurrent reader sees the old or the new file, never part of one. Where the system
// allows, the temporary file has no name until it is complete and gets its name
// ".<name>.tabulon-XXXXXX.tmp" just before the rename; elsewhere it has that name from the
// start (and always in the portable POSIX build). Each save holds a lock (flock) on its temporary
// file, and removes the temporary files of this file that no running save holds: those a killed
// save left. A failed save removes its own. The directory is held open from the creation of the
// temporary file to the rename: when it is moved meanwhile, the file in it is replaced all the
// same, and when it is removed the save fails without leaving anything. An existing file keeps its
// permission bits, owner and group. A symbolic link stays a link: the file at the end of its chain
// is replaced.
//
// The file is written in place, its identity kept, when a rename would lose something: a file
// with other hard links (they would keep the old content), a file whose owner or group the new
// file cannot be given, a file the directory does not let this process rename over (a sticky
// directory). Before the file is touched its old content is copied whole to
// ".<name>.tabulon-backup" beside it, followed by a record of the save (save_record.h: the file's
// identity and status, a digest of the old content, a hash of each block of the new content),
// synced, readable by others but writable only by its maker; a pending marker named by the
// file's identity, pointing to the copy, goes in the user's state directory
// ($XDG_STATE_HOME/tabulon/pending or ~/.local/state/tabulon/pending, 0700) where it can be
// written. Then room for the new content is taken, the content written, the file cut to length
// and synced; then the copy and the marker are removed. A reader meanwhile may see part of the
// new content. A failed write puts the old content back from the copy. A kill leaves a whole
// file, or the copy beside a file whose every block is the old or the new one:
// recoverInterruptedSave settles that. When the directory does not let any file be created
// (permission denied, read-only, not permitted), the file is written in place without a copy,
// once room for the new content has been taken, so that a full disk still leaves the old one. A
// file other than a regular one (a device, a named pipe with a reader) is written in place; a
// named pipe without a reader fails with "open <path>: no such device or address".
Status replaceFileContent(const std::string& path, std::string_view bytes,
                          const SaveStepHook& beforeStep);

// Settles what an in-place save that was killed left for the file at `path` (links followed):
// the copy ".<name>.tabulon-backup" beside it, or the copy its pending marker names (a save
// through another hard link). The copy is trusted only when it proves that it belongs to an
// interrupted save of this very file, unchanged since: a regular file with one name, owned by
// the file's owner who is also this process's user, writable by no one else, whose record
// names this file's identity and matches the copy's content. Then, by the file's content alone
// (never by whether it opens): the whole old or the whole new content -> the copy and marker are
// removed; every block the old or the new one -> the old content is put back, then they are
// removed. Anything else fails, leaving both files as they are, with "an interrupted save left
// the copy "<copy>" of <path>, but <why>; both files are left as they are: put the copy back or
// remove it by hand" (why: "it was not made by the file's owner", "it carries no record of the
// save", "the file has changed since that save began", ...). Fails with "write <path>: <system
// text>" when the content cannot be put back; the copy is kept then. Without a copy, or without
// the file, nothing is done. To be called while holding the file's lock (no save under way).
Status recoverInterruptedSave(const std::string& path);

// The copy an interrupted in-place save left for the file at `path` (beside it or named by its
// marker), as a path, or empty: what a read that failed may mention. Looks only; changes nothing.
std::string interruptedSaveCopy(const std::string& path);

// True when the file at `path` (links followed) holds exactly `expected`, read afresh from the
// file (a change through a shared memory mapping keeps the file's times and size; its bytes tell).
// Reads a bounded chunk at a time. Fails with "open <path>: <system text>" or "read <path>: ...".
Result<bool> fileHoldsContent(const std::string& path, std::string_view expected);

}  // namespace tabulon::platform
