#pragma once

// Memory for the arrays of the RLBWT rows, carved from 2 MB-aligned regions the
// kernel is asked to back with huge pages. At long histories a step reads lines on
// dozens of pages of its row, all cold by the time the row's turn comes in a batch;
// with 4 KB pages most of those reads also wait for a page walk. Freed blocks are
// kept by size class for any later allocation of the process, so memory given back
// by one state serves the next; regions are never unmapped.

#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <vector>

namespace lumo::rlbwt {

// Blocks aligned to 16 bytes; deallocation takes the size the block was allocated with.
void* huge_page_allocate(std::size_t bytes);
void huge_page_deallocate(void* block, std::size_t bytes) noexcept;
// The bytes a request of `bytes` occupies (its size class), for tests.
std::size_t huge_page_block_bytes(std::size_t bytes);
// Called before the arena hands out a block (blocks above a megabyte come from
// operator new instead). Does nothing; a test program defines it to count
// allocations or make one fail, as it does with operator new.
void huge_page_allocation_hook(std::size_t bytes);

template <class T>
struct HugePageAllocator {
  using value_type = T;

  HugePageAllocator() noexcept = default;
  template <class U>
  HugePageAllocator(const HugePageAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(huge_page_allocate(n * sizeof(T)));
  }
  void deallocate(T* block, std::size_t n) noexcept { huge_page_deallocate(block, n * sizeof(T)); }

  template <class U>
  bool operator==(const HugePageAllocator<U>&) const noexcept {
    return true;
  }
};

template <class T>
using RowVector = std::vector<T, HugePageAllocator<T>>;

// Frees an array of `count` trivially destructible T from huge_page_allocate.
template <class T, std::size_t count>
struct HugePageArrayDelete {
  void operator()(T* array) const noexcept { huge_page_deallocate(array, count * sizeof(T)); }
};

template <class T, std::size_t count>
using HugePageArray = std::unique_ptr<T[], HugePageArrayDelete<T, count>>;

// `count` zeroed T of a trivial type.
template <class T, std::size_t count>
HugePageArray<T, count> zeroed_huge_page_array() {
  void* array = huge_page_allocate(count * sizeof(T));
  std::memset(array, 0, count * sizeof(T));
  return HugePageArray<T, count>(static_cast<T*>(array));
}

}  // namespace lumo::rlbwt
