#pragma once

namespace tabulon::platform {

// What the system names an open file, pipe or stream by: a descriptor on Unix, a HANDLE on
// Windows. Only platform/ looks inside; the classes that hold one are what others use.
#if defined(_WIN32)
using NativeHandle = void*;
inline const NativeHandle kNoHandle = nullptr;
#else
using NativeHandle = int;
inline constexpr NativeHandle kNoHandle = -1;
#endif

}  // namespace tabulon::platform
