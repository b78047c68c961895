#pragma once

#include <cstdint>
#include <vector>

#include "rlbwt/huge_page_memory.hpp"

namespace lumo {
namespace rlbwt {

// A leaf's LCS values in one of seven layouts, chosen per leaf by the most
// compact fit:
//   0 nibbles, 1 bytes, 2 16-bit, 3 32-bit, 4 bytes above `base`,
//   5 nibble deltas, 6 byte deltas (delta modes keep an anchor every 16 values).
// Modes 0 and 1 are sized for a full leaf so small values can be patched in place.
struct LcsCodec {
  RowVector<std::uint8_t> payload;
  RowVector<std::uint8_t> anchors;
  std::uint32_t base = 0;
  std::uint8_t mode = 1;
};

}  // namespace rlbwt
}  // namespace lumo
