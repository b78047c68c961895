#include "rlbwt/huge_page_memory.hpp"

#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <mutex>

namespace lumo::rlbwt {

namespace {

constexpr std::size_t kSmallStep = 16;                     // classes of 16, 32, ..., 256 bytes
constexpr std::size_t kSmallLimit = 256;
constexpr std::size_t kLargest = std::size_t{1} << 20;     // larger blocks come from operator new
constexpr std::size_t kClasses = 16 + 4 * 12;              // then four per doubling up to kLargest
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kRegionBytes = std::size_t{64} << 20;
constexpr std::size_t kCarveBatch = std::size_t{64} << 10;
constexpr std::size_t kLine = 64;

std::size_t class_index(std::size_t bytes) {
  if (bytes <= kSmallLimit) return (bytes + kSmallStep - 1) / kSmallStep - 1;
  const std::size_t exponent = std::bit_width(bytes - 1) - 1;  // 2^exponent < bytes <= 2^(exponent + 1)
  const std::size_t quarter = std::size_t{1} << (exponent - 2);
  const std::size_t step = (bytes - (std::size_t{1} << exponent) + quarter - 1) / quarter;  // 1..4
  return 16 + (exponent - 8) * 4 + (step - 1);
}

std::size_t class_bytes(std::size_t index) {
  if (index < 16) return (index + 1) * kSmallStep;
  const std::size_t exponent = 8 + (index - 16) / 4;
  const std::size_t step = (index - 16) % 4 + 1;
  return (std::size_t{1} << exponent) + step * (std::size_t{1} << (exponent - 2));
}

struct FreeBlock {
  FreeBlock* next;
};

// One cache line each: threads allocating from different classes do not contend.
struct alignas(64) SizeClass {
  std::mutex mutex;
  FreeBlock* free = nullptr;
};

// The process's regions and free lists. Never destroyed: a state may outlive the
// module's static objects at interpreter exit.
struct Arena {
  std::array<SizeClass, kClasses> classes;
  std::mutex region_mutex;
  char* next = nullptr;
  char* end = nullptr;

  void* carve(std::size_t bytes) {
    // Whole lines per batch: a class of whole lines then has its blocks on lines, so
    // an array of line-sized records keeps each record's first line whole.
    bytes = (bytes + kLine - 1) & ~(kLine - 1);
    std::lock_guard<std::mutex> lock(region_mutex);
    if (static_cast<std::size_t>(end - next) < bytes) map_region();
    void* block = next;
    next += bytes;
    return block;
  }

  // A fresh region aligned to the huge page size (the rest of the last one, under
  // a megabyte, stays unused).
  void map_region() {
    const std::size_t mapped = kRegionBytes + kHugePage;
    void* start = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (start == MAP_FAILED) throw std::bad_alloc();
    const auto address = reinterpret_cast<std::uintptr_t>(start);
    const std::uintptr_t aligned = (address + kHugePage - 1) & ~(kHugePage - 1);
    if (aligned > address) munmap(start, aligned - address);
    const std::uintptr_t tail = aligned + kRegionBytes;
    if (address + mapped > tail) munmap(reinterpret_cast<void*>(tail), address + mapped - tail);
    madvise(reinterpret_cast<void*>(aligned), kRegionBytes, MADV_HUGEPAGE);  // a hint: failure is harmless
    next = reinterpret_cast<char*>(aligned);
    end = next + kRegionBytes;
  }
};

Arena& arena();

// A fork while another thread holds one of the locks would leave it held in the
// child: every lock is taken around the fork, in the order allocation takes them
// (a class, then the regions), and released on both sides.
void lock_all() {
  for (SizeClass& size_class : arena().classes) size_class.mutex.lock();
  arena().region_mutex.lock();
}

void unlock_all() {
  arena().region_mutex.unlock();
  for (SizeClass& size_class : arena().classes) size_class.mutex.unlock();
}

Arena& arena() {
  static Arena* const instance = [] {
    auto* created = new Arena;
    pthread_atfork(lock_all, unlock_all, unlock_all);
    return created;
  }();
  return *instance;
}

// Made when the library loads, before any thread can allocate: a first allocation on
// one thread racing a fork on another would leave the child waiting on the guard of
// this initialisation.
[[maybe_unused]] const bool arena_made_at_load = (arena(), true);

}  // namespace

std::size_t huge_page_block_bytes(std::size_t bytes) {
  if (bytes == 0) bytes = 1;
  return bytes > kLargest ? bytes : class_bytes(class_index(bytes));
}

__attribute__((weak)) void huge_page_allocation_hook(std::size_t) {}

#if defined(LUMO_PLAIN_ALLOCATION)
// Sanitizer builds see every block as its own allocation.
void* huge_page_allocate(std::size_t bytes) { return ::operator new(bytes == 0 ? 1 : bytes); }
void huge_page_deallocate(void* block, std::size_t) noexcept { ::operator delete(block); }
#else
namespace {

// Blocks a thread keeps of each class below kCarveBatch bytes, so the pool threads of
// a prefill, which all allocate as their rows grow, seldom meet at a class lock.
std::size_t cache_limit(std::size_t index) { return std::min<std::size_t>(64, kCarveBatch / class_bytes(index)); }

// Moves up to `count` blocks from `from` to the front of `to`; returns how many.
std::size_t move_blocks(FreeBlock*& from, FreeBlock*& to, std::size_t count) {
  std::size_t moved = 0;
  while (moved < count && from != nullptr) {
    FreeBlock* block = from;
    from = block->next;
    block->next = to;
    to = block;
    ++moved;
  }
  return moved;
}

// Set once the thread's cache is gone: a block freed later on an ending thread goes
// straight to its class. (A flag without a destructor stays valid to the thread's end.)
thread_local bool thread_cache_closed = false;

struct ThreadCache {
  std::array<FreeBlock*, kClasses> blocks{};
  std::array<std::size_t, kClasses> counts{};

  // A thread that ends gives its blocks back to every thread.
  ~ThreadCache() {
    thread_cache_closed = true;
    for (std::size_t index = 0; index < kClasses; ++index) {
      SizeClass& size_class = arena().classes[index];
      std::lock_guard<std::mutex> lock(size_class.mutex);
      move_blocks(blocks[index], size_class.free, counts[index]);
    }
  }
};

thread_local ThreadCache thread_cache;

// Under the class lock: `count` blocks into `to`, carving fresh ones a batch at a time.
void take_from_class(std::size_t index, FreeBlock*& to, std::size_t count, std::size_t& taken) {
  SizeClass& size_class = arena().classes[index];
  std::lock_guard<std::mutex> lock(size_class.mutex);
  if (size_class.free == nullptr) {
    const std::size_t bytes_each = class_bytes(index);
    const std::size_t carved = std::max<std::size_t>(1, kCarveBatch / bytes_each);
    auto* batch = static_cast<char*>(arena().carve(bytes_each * carved));
    for (std::size_t i = carved; i-- > 0;) {
      auto* block = reinterpret_cast<FreeBlock*>(batch + i * bytes_each);
      block->next = size_class.free;
      size_class.free = block;
    }
  }
  taken += move_blocks(size_class.free, to, count);
}

}  // namespace

void* huge_page_allocate(std::size_t bytes) {
  if (bytes == 0) bytes = 1;
  if (bytes > kLargest) return ::operator new(bytes);
  huge_page_allocation_hook(bytes);
  const std::size_t index = class_index(bytes);
  const std::size_t limit = thread_cache_closed ? 0 : cache_limit(index);
  if (limit == 0) {
    FreeBlock* block = nullptr;
    std::size_t taken = 0;
    take_from_class(index, block, 1, taken);
    return block;
  }
  ThreadCache& cache = thread_cache;
  if (cache.blocks[index] == nullptr) take_from_class(index, cache.blocks[index], (limit + 1) / 2, cache.counts[index]);
  FreeBlock* block = cache.blocks[index];
  cache.blocks[index] = block->next;
  --cache.counts[index];
  return block;
}

void huge_page_deallocate(void* block, std::size_t bytes) noexcept {
  if (block == nullptr) return;
  if (bytes == 0) bytes = 1;
  if (bytes > kLargest) {
    ::operator delete(block);
    return;
  }
  const std::size_t index = class_index(bytes);
  const std::size_t limit = thread_cache_closed ? 0 : cache_limit(index);
  auto* freed = static_cast<FreeBlock*>(block);
  if (limit == 0) {
    SizeClass& size_class = arena().classes[index];
    std::lock_guard<std::mutex> lock(size_class.mutex);
    freed->next = size_class.free;
    size_class.free = freed;
    return;
  }
  ThreadCache& cache = thread_cache;
  freed->next = cache.blocks[index];
  cache.blocks[index] = freed;
  if (++cache.counts[index] <= limit) return;
  SizeClass& size_class = arena().classes[index];
  std::lock_guard<std::mutex> lock(size_class.mutex);
  cache.counts[index] -= move_blocks(cache.blocks[index], size_class.free, limit / 2 + 1);
}
#endif

}  // namespace lumo::rlbwt
