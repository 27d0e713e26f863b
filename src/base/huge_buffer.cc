#include "base/huge_buffer.h"

#include <sys/mman.h>

#include <cstdint>
#include <utility>

namespace tabulon {

namespace {

constexpr size_t kPageBytes = 4096;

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

HugeBuffer::HugeBuffer(HugeBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), capacity_(std::exchange(other.capacity_, 0)) {}

HugeBuffer& HugeBuffer::operator=(HugeBuffer&& other) noexcept {
  if (this != &other) {
    releaseHugeMemory(data_, capacity_);
    data_ = std::exchange(other.data_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

HugeBuffer::~HugeBuffer() { releaseHugeMemory(data_, capacity_); }

bool HugeBuffer::reserve(size_t capacity) {
  if (data_ != nullptr && capacity <= capacity_) return true;
  const size_t size = hugeMemorySize(capacity);
  void* mapped = mapHuge(data_, capacity_, size);
  if (mapped == nullptr) return false;
  data_ = static_cast<char*>(mapped);
  capacity_ = size;
  return true;
}

}  // namespace tabulon
