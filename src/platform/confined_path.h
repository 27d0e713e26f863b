#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "platform/native_handle.h"

namespace tabulon::platform {

// The folders the server may use. Unset (the default), every path may be used. Set once at start,
// before any thread reads it, and never changed afterwards.
//
// A file is inside when its final path (symbolic links at every level, "..", the working
// directory of a relative path, junctions and short names all resolved by the system, taken from
// an open handle: /proc/self/fd on Linux, F_GETPATH on macOS, GetFinalPathNameByHandleW on
// Windows) begins, element by element, with the final path of an allowed folder taken the same
// way. Letters compare without regard to case on Windows and macOS, whose usual volumes ignore
// it. A hard link or a bind mount inside a folder that reaches a file outside cannot be told
// from an ordinary file, and is inside.

// Resolves `folders` once and confines every later check to them. Fails, changing nothing, when
// one does not exist or is not a folder: `folder "x": open x: no such file or directory`,
// `folder "x" is not a folder`.
Status confineToFolders(const std::vector<std::string>& folders);

// The final paths of the allowed folders, in the order given; empty when unconfined.
const std::vector<std::string>& allowedFolders();

// Checks a path before anything of it is opened for use: the Windows path rules on Windows
// (windows_path_rules.h; a network share only when confined and no allowed folder names it), and
// when confined, that the file (or, when it does not exist, the folder that would hold it) has its
// final path inside. `shown` is the path as messages show it. The refusal is
// `"<shown>" is outside the folders this server may use: "<dir>", "<dir>"`.
Status checkPathAllowed(const std::string& shown);

// The same for a file already open: its final path, taken from `handle`, inside. Success when
// unconfined.
Status checkHandleAllowed(NativeHandle handle, const std::string& shown);

// The refusal of `shown` as outside.
Error outsideAllowedFolders(const std::string& shown);

// True when `path` equals `folder` or lies below it, element by element; `ignoreCase` compares
// under simple case folding. Both are final paths in the system's form.
bool pathWithinFolder(const std::string& path, const std::string& folder, bool ignoreCase);

}  // namespace tabulon::platform
