#pragma once

#include <cstdint>

namespace tabulon::platform {

// The memory this process can have: physical memory, or a lower limit set on the process (a
// cgroup's or the address-space limit on Linux, the address-space limit elsewhere); UINT64_MAX
// when nothing can be learnt.
uint64_t availableMemory();

}  // namespace tabulon::platform
