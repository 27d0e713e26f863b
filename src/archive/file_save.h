#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tabulon::archive {

// Replaces the content of the file at `path` with `bytes`, creating the file when it does not
// exist (mode 0777 less the umask). The path is normalised lexically and appears in messages in
// that form: "open <path>: <system text>" when the file cannot be opened or created (a missing
// directory gives "no such file or directory", a file without write permission "permission
// denied", a directory "is a directory"), "write <path>: <system text>" when writing or syncing
// fails (a full disk gives "no space left on device"), "rename <path>: <system text>" when the
// new file cannot be moved into place.
//
// The new content goes to a temporary file ".<name>.tabulon-XXXXXX.tmp" in the file's own
// directory, is synced and then renamed over the file, so that a failure, a crash or a kill
// leaves the old content complete and a concurrent reader sees the old or the new file, never
// part of one; a failed save removes its temporary file. The directory is held open from the
// creation of the temporary file to the rename: when it is moved meanwhile, the file in it is
// replaced all the same, and when it is removed the save fails without leaving anything. An
// existing file keeps its permission bits and, where the process may set them, its owner and group.
// A symbolic link stays a link: the file at the end of its chain is replaced. When the directory
// does not let the temporary file be created (permission denied, read-only, not permitted) the file
// is written in place, once room for the new content has been taken, so that a full disk still
// leaves the old one. A file other than a regular one (a device, a named pipe with a reader) is
// written in place; a named pipe without a reader fails with "open <path>: no such device or
// address".
Status writeFileAtomically(const std::string& path, std::string_view bytes);

}  // namespace tabulon::archive
