// The heap's bytes in use as glibc counts them (small blocks and mapped
// ones), for benchmarks that report how much an operation left allocated.
#pragma once
#include <malloc.h>

#include <cstddef>

namespace vogbench {

inline std::size_t heapBytesInUse() { return mallinfo2().uordblks + mallinfo2().hblkhd; }

}  // namespace vogbench
