#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>

#include "platform/memory_info.h"

namespace tabulon::platform {

namespace {

// The first number in a cgroup limit file, or nothing when it says "max" or cannot be read.
std::optional<uint64_t> readLimitFile(const char* path) {
  std::ifstream in(path);
  uint64_t value = 0;
  if (!(in >> value)) return std::nullopt;
  return value;
}

}  // namespace

uint64_t availableMemory() {
  uint64_t memory = UINT64_MAX;
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && pageSize > 0) memory = uint64_t(pages) * uint64_t(pageSize);
  for (const char* path :
       {"/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory/memory.limit_in_bytes"}) {
    if (std::optional<uint64_t> limit = readLimitFile(path)) memory = std::min(memory, *limit);
  }
  struct rlimit addressSpace {};
  if (::getrlimit(RLIMIT_AS, &addressSpace) == 0 && addressSpace.rlim_cur != RLIM_INFINITY) {
    memory = std::min<uint64_t>(memory, addressSpace.rlim_cur);
  }
  return memory;
}

}  // namespace tabulon::platform
