#pragma once

// What confined_path.cc asks of each system family; only platform/ includes it.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/native_handle.h"

namespace tabulon::platform {

#if defined(_WIN32)
inline constexpr std::string_view kFinalPathSeparators = "\\/";
inline constexpr bool kFinalPathsIgnoreCase = true;
#elif defined(__APPLE__)
inline constexpr std::string_view kFinalPathSeparators = "/";
inline constexpr bool kFinalPathsIgnoreCase = true;
#else
inline constexpr std::string_view kFinalPathSeparators = "/";
inline constexpr bool kFinalPathsIgnoreCase = false;
#endif

// The final path of the open file or folder.
Result<std::string> finalPathOfHandle(NativeHandle handle);

// The final path of what `path` names, opened only to ask (no content read; on Linux O_PATH);
// when it cannot be opened, the final path of the folder that would hold it with the last
// element appended.
Result<std::string> finalPathOfName(const std::string& path);

// The final path of an existing folder: `folder "x": open x: <system text>` or
// `folder "x" is not a folder`.
Result<std::string> finalFolderPath(const std::string& folder);

// The system's rules on a path's text (Windows: windows_path_rules.h, and a network share when
// confined unless one of `givenFolders` names it); success elsewhere.
Status checkPathText(const std::string& path, bool confined,
                     const std::vector<std::string>& givenFolders);

}  // namespace tabulon::platform
