#pragma once

// Requests the cache line holding an address, for reading or (Write) for writing.
//
// Not __builtin_prefetch directly: GCC counts the builtin as free of side effects, so
// it judges a function whose only work is prefetching pure, and once it declines to
// inline such a function it deletes every call to it. An asm statement is never
// deleted. The baseline x86-64 instruction set has no write prefetch; GCC emits the
// same read prefetch for both there.

namespace lumo::rlbwt {

template <bool Write = false>
inline void prefetch_line(const void* address) {
#if defined(__x86_64__) || defined(__i386__)
  asm volatile("prefetcht0 (%0)" : : "r"(address));
#else
  __builtin_prefetch(address, Write ? 1 : 0);
#endif
}

}  // namespace lumo::rlbwt
