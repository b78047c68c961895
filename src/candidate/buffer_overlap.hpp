#pragma once

// Rows run in parallel and write their outputs directly, so no caller buffer may share
// bytes with another buffer of the call or with the state's own storage.

#include <cstdint>
#include <span>

namespace lumo {

struct ByteExtent {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;  // one past the last byte

  bool empty() const { return end <= begin; }
  bool intersects(const ByteExtent& other) const {
    return !empty() && !other.empty() && begin < other.end && other.begin < end;
  }
};

inline ByteExtent byte_extent(const void* data, std::int64_t elements, std::int64_t item_size) {
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  return {begin, begin + static_cast<std::uintptr_t>(elements * item_size)};
}

// Throws std::invalid_argument when two call buffers, or a call buffer and a state
// array, share a byte.
void validate_disjoint(std::span<const ByteExtent> buffers, std::span<const ByteExtent> storage);

}  // namespace lumo
