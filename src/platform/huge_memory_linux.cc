#include <sys/mman.h>

#include <cstdint>

#include "platform/unix_memory.h"

namespace tabulon::platform {

// A new mapping of `size` bytes (`old` null), or the mapping at `old` grown to `size` bytes with
// its pages kept, advised to use huge pages; null when the memory cannot be had.
void* mapHuge(void* old, size_t oldSize, size_t size) {
  void* mapped = old == nullptr ? ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                : ::mremap(old, oldSize, size, MREMAP_MAYMOVE);
  if (mapped == MAP_FAILED) return nullptr;
  // Only a hint: refused advice changes nothing but the speed.
  (void)::madvise(mapped, size, MADV_HUGEPAGE);
  return mapped;
}

}  // namespace tabulon::platform
