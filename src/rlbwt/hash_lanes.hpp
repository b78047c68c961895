#pragma once

// Polynomial prefix hashes of a row's code sequence, two or three independent
// lanes, so long common suffixes cost a binary search instead of a code walk.

#include <array>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

namespace lumo::rlbwt {

inline constexpr std::uint32_t max_hash_lanes = 3;

// Zeroed memory straight from calloc, and value-initialisation that leaves it as it is:
// a prefix-hash table sized in full at construction is backed by memory only as its
// entries are written. Vectors using it must only grow.
template <class T>
struct ZeroedAllocator {
  using value_type = T;

  ZeroedAllocator() = default;
  template <class U>
  ZeroedAllocator(const ZeroedAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    void* memory = std::calloc(n == 0 ? 1 : n, sizeof(T));
    if (memory == nullptr) throw std::bad_alloc();
    return static_cast<T*>(memory);
  }
  void deallocate(T* memory, std::size_t) noexcept { std::free(memory); }

  template <class U>
  void construct(U*) noexcept {}  // calloc already zeroed it
  template <class U, class... Args>
  void construct(U* place, Args&&... args) {
    ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
  }

  template <class U>
  bool operator==(const ZeroedAllocator<U>&) const noexcept {
    return true;
  }
};

// Hi[0..max_length]: the prefix hashes of one row in one lane.
using PrefixHashes = std::vector<std::uint64_t, ZeroedAllocator<std::uint64_t>>;

// Odd multipliers of at least 257, pairwise different, drawn from SplitMix64.
std::array<std::uint64_t, max_hash_lanes> lane_multipliers_from_seed(std::uint64_t seed,
                                                                     std::uint32_t lanes);

// powers[0] = 1, powers[k] = multiplier * powers[k - 1] (mod 2^64).
std::vector<std::uint64_t> lane_power_table(std::uint64_t multiplier, std::uint64_t entries);

// Hash of the codes at positions n - length .. n - 1.
inline std::uint64_t suffix_hash(const std::uint64_t* prefix_hashes, const std::uint64_t* powers,
                                 std::uint64_t n, std::uint64_t length) {
  return prefix_hashes[n] - powers[length] * prefix_hashes[n - length];
}

struct HashLane {
  const std::uint64_t* prefix_hashes;
  const std::uint64_t* powers;
};

// Longest length whose suffix hashes at a and b agree in every lane, found by
// binary search over [0, min(a, b)]; exact unless hashes collide.
std::uint64_t hashed_common_suffix(const HashLane* lanes, std::uint32_t lane_count, std::uint64_t a,
                                   std::uint64_t b);

}  // namespace lumo::rlbwt
