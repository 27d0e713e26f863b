// The parts of HugeBuffer that are the same on every system: moving and releasing. Mapping,
// growing and freeing the memory are each system's own (huge_memory_*.cc).

#include <utility>

#include "platform/huge_memory.h"

namespace tabulon::platform {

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

}  // namespace tabulon::platform
