#pragma once

// Replaces the global allocation functions of one test program (include this header in
// exactly one file of the program) so tests can count the allocations of a call or make
// the n-th allocation fail. Everything goes through malloc and free, so sanitizer builds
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

inline void* allocate(std::size_t size) {
  if (counting_allocations) ++counted_allocations;
  if (allocations_before_failure == 0) {
    allocations_before_failure = -1;
    throw std::bad_alloc();
  }
  if (allocations_before_failure > 0) --allocations_before_failure;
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
