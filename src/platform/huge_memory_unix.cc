/*
 * Rounds sizes to 4096-byte pages and maps, grows and unmaps memory through mapHuge and munmap. A
 * size too large to round becomes SIZE_MAX, which no mapping can take.
 */
#include <sys/mman.h>

#include <cstdint>
#include <utility>

#include "platform/huge_memory.h"
#include "platform/unix_memory.h"

namespace tabulon::platform {

namespace {

constexpr size_t kPageBytes = 4096;

}  // namespace

size_t hugeMemorySize(size_t bytes) {
  if (bytes == 0) return kPageBytes;
  // A size that cannot be rounded cannot be mapped either.
  if (bytes > SIZE_MAX - (kPageBytes - 1)) return SIZE_MAX;
  return (bytes + kPageBytes - 1) / kPageBytes * kPageBytes;
}

void* allocateHugeMemory(size_t bytes) { return mapHuge(nullptr, 0, hugeMemorySize(bytes)); }

void releaseHugeMemory(void* memory, size_t bytes) {
  if (memory != nullptr) ::munmap(memory, hugeMemorySize(bytes));
}

bool HugeBuffer::reserve(size_t capacity) {
  if (data_ != nullptr && capacity <= capacity_) return true;
  const size_t size = hugeMemorySize(capacity);
  void* mapped = mapHuge(data_, capacity_, size);
  if (mapped == nullptr) return false;
  data_ = static_cast<char*>(mapped);
  // capacity_ keeps the rounded size, so a later release rounds it to the same length:
  // reserve(10000) maps 12288 bytes, and reserve(0) on an empty buffer still maps one page.
  capacity_ = size;
  return true;
}

}  // namespace tabulon::platform
