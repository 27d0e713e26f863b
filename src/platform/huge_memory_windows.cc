#include <windows.h>

#include <cstdint>
#include <cstring>
#include <utility>

#include "platform/huge_memory.h"

// Windows gives large pages only to a process holding the lock-pages privilege, which no user
// process has by default: the memory here is ordinary committed memory, which the system gives
// zero-filled. Growing copies into a larger allocation.
namespace tabulon::platform {

namespace {

constexpr size_t kPageBytes = 4096;

void* commit(size_t size) {
  return ::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

}  // namespace

size_t hugeMemorySize(size_t bytes) {
  if (bytes == 0) return kPageBytes;
  if (bytes > SIZE_MAX - (kPageBytes - 1)) return SIZE_MAX;
  return (bytes + kPageBytes - 1) / kPageBytes * kPageBytes;
}

void* allocateHugeMemory(size_t bytes) {
  const size_t size = hugeMemorySize(bytes);
  return size == SIZE_MAX ? nullptr : commit(size);
}

void releaseHugeMemory(void* memory, size_t) {
  if (memory != nullptr) ::VirtualFree(memory, 0, MEM_RELEASE);
}

bool HugeBuffer::reserve(size_t capacity) {
  if (data_ != nullptr && capacity <= capacity_) return true;
  const size_t size = hugeMemorySize(capacity);
  if (size == SIZE_MAX) return false;
  void* memory = commit(size);
  if (memory == nullptr) return false;
  if (data_ != nullptr) {
    std::memcpy(memory, data_, capacity_);
    releaseHugeMemory(data_, capacity_);
  }
  data_ = static_cast<char*>(memory);
  capacity_ = size;
  return true;
}

}  // namespace tabulon::platform
