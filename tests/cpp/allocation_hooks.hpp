#pragma once

// Replaces the global allocation functions of one test program (include this header in
// exactly one file of the program) so tests can count the allocations of a call or make
// the n-th allocation fail, those of the RLBWT arena included. Everything goes through malloc and free, so sanitizer builds
// see matching pairs.

#include <cstdint>
#include <cstdlib>
#include <new>

namespace allocation_hooks {

// When n >= 0, the n-th allocation from now on throws bad_alloc, once.
inline thread_local std::int64_t allocations_before_failure = -1;
// While set, every allocation on this thread adds one to counted_allocations.
inline thread_local bool counting_allocations = false;
inline thread_local std::uint64_t counted_allocations = 0;

// Counts one allocation, or throws bad_alloc when it is the one chosen to fail.
inline void count_or_fail() {
  if (counting_allocations) ++counted_allocations;
  if (allocations_before_failure == 0) {
    allocations_before_failure = -1;
    throw std::bad_alloc();
  }
  if (allocations_before_failure > 0) --allocations_before_failure;
}

inline void* allocate(std::size_t size) {
  count_or_fail();
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

inline void* allocate(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace allocation_hooks

// The RLBWT rows' arrays come from their own arena, not operator new: its blocks
// are counted and failed here the same way.
namespace lumo::rlbwt {
void huge_page_allocation_hook(std::size_t) { allocation_hooks::count_or_fail(); }
}  // namespace lumo::rlbwt

void* operator new(std::size_t size) { return allocation_hooks::allocate(size); }
void* operator new[](std::size_t size) { return allocation_hooks::allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t& tag) noexcept {
  return allocation_hooks::allocate(size, tag);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return allocation_hooks::allocate(size, tag);
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
