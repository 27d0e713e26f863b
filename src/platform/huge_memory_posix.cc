#include "platform/unix_memory.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstring>

namespace tabulon::platform {

namespace {

void* mapAnonymous(size_t size) {
  void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANON, -1, 0);
  return mapped == MAP_FAILED ? nullptr : mapped;
}

}  // namespace

// The mapping at `old` grown to `size` bytes with its content kept. Without mremap the content
// is copied into a new mapping and the old one released; null, with `old` untouched, when the
// memory cannot be had.
void* mapHuge(void* old, size_t oldSize, size_t size) {
  void* mapped = mapAnonymous(size);
  if (mapped == nullptr || old == nullptr) return mapped;
  std::memcpy(mapped, old, oldSize);
  ::munmap(old, oldSize);
  return mapped;
}

}  // namespace tabulon::platform
