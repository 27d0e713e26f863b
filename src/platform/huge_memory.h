#pragma once

#include <cstddef>

// Anonymous memory that may use transparent huge pages, for buffers of tens of megabytes that
// are filled once: with 4 KiB pages, the page faults of filling them cost more than the copy
// itself; with huge pages they are a few dozen. The huge pages are only asked for: where the
// system does not give them (or has none, as the portable POSIX build assumes) the memory works
// the same, more slowly.
//
// One rule for every size: it is rounded up to whole 4096-byte pages, at least one page. One
// policy for failure: memory that cannot be had gives null (or false) and changes nothing.
namespace tabulon::platform {

// `bytes` as it is mapped: rounded up to whole pages, at least one page.
size_t hugeMemorySize(size_t bytes);

// Zero-filled memory of hugeMemorySize(bytes) bytes, or null when it cannot be had.
void* allocateHugeMemory(size_t bytes);

// Gives back memory from allocateHugeMemory; `bytes` is the size it was asked for. Null is
// ignored.
void releaseHugeMemory(void* memory, size_t bytes);

// A growable buffer in such memory. Growing keeps the contents: on Linux without copying them
// (the mapping moves), elsewhere by copying them into a larger mapping. Move-only; the memory is
// released on destruction.
class HugeBuffer {
 public:
  HugeBuffer() = default;
  HugeBuffer(HugeBuffer&& other) noexcept;
  HugeBuffer& operator=(HugeBuffer&& other) noexcept;
  ~HugeBuffer();

  // Makes room for at least `capacity` bytes, keeping the first capacity() bytes; afterwards
  // data() is never null. False when the memory cannot be had; the buffer is then as it was.
  bool reserve(size_t capacity);

  char* data() const { return data_; }
  size_t capacity() const { return capacity_; }

 private:
  char* data_ = nullptr;
  size_t capacity_ = 0;
};

}  // namespace tabulon::platform
