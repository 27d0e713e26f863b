#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#if defined(__APPLE__) || defined(__FreeBSD__) || defined(__NetBSD__) || defined(__OpenBSD__)
#include <sys/sysctl.h>
#include <sys/types.h>
#endif

#include "platform/memory_info.h"

namespace tabulon::platform {

namespace {

// Physical memory in bytes, or 0 when the system does not say.
uint64_t physicalMemory() {
#if defined(_SC_PHYS_PAGES)
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && pageSize > 0) return uint64_t(pages) * uint64_t(pageSize);
#endif
#if defined(__APPLE__)
  uint64_t bytes = 0;
  size_t size = sizeof bytes;
  if (::sysctlbyname("hw.memsize", &bytes, &size, nullptr, 0) == 0) return bytes;
#elif defined(CTL_HW) && defined(HW_PHYSMEM)
  unsigned long bytes = 0;
  size_t size = sizeof bytes;
  int name[2] = {CTL_HW, HW_PHYSMEM};
  if (::sysctl(name, 2, &bytes, &size, nullptr, 0) == 0) return bytes;
#endif
  return 0;
}

}  // namespace

// No cgroup files are read here: systems without /proc have no cgroups either.
uint64_t availableMemory() {
  uint64_t memory = UINT64_MAX;
  if (uint64_t physical = physicalMemory(); physical != 0) memory = physical;
  struct rlimit addressSpace {};
  if (::getrlimit(RLIMIT_AS, &addressSpace) == 0 && addressSpace.rlim_cur != RLIM_INFINITY) {
    memory = std::min<uint64_t>(memory, addressSpace.rlim_cur);
  }
  return memory;
}

}  // namespace tabulon::platform
