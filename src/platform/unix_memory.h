#pragma once

// Unix only: the part of the growable memory that differs between Linux and portable POSIX.

#include <cstddef>

namespace tabulon::platform {

// A new zero-filled anonymous mapping of `size` bytes (`old` null), or the mapping at `old`
// grown from `oldSize` to `size` bytes with its content kept, advised to use huge pages where
// the system has them; null, with `old` untouched, when the memory cannot be had.
void* mapHuge(void* old, size_t oldSize, size_t size);

}  // namespace tabulon::platform
