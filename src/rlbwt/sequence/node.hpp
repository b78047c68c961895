#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "rlbwt/sequence/leaf.hpp"

namespace lumo {
namespace rlbwt {

inline constexpr std::uint32_t kNodeFanout = 16;

// An inner node: up to 16 children (all leaves or all nodes) with their sizes,
// and summaries of the whole subtree.
struct Node {
  std::array<std::uint32_t, kNodeFanout> children{};
  std::array<std::uint32_t, kNodeFanout> sizes{};
  RowVector<std::uint8_t> histogram;  // sorted (code, u32 count) entries
  std::uint32_t parent = kNoId;
  std::uint32_t slot = 0;
  std::uint32_t child_count = 0;
  std::uint32_t size = 0;
  std::uint32_t min_lcs = 0xFFFFFFFFu;
  std::uint32_t max_pa = 0;
  std::uint32_t second_pa = 0;
  bool leaf_children = false;
  // Nodes sit in one array whose blocks start on a line: whole lines per node keep
  // the line with a child's histogram, which rank reads of every sibling node, whole.
  std::array<std::uint8_t, 8> line_padding{};
};

static_assert(sizeof(Node) % 64 == 0, "a node spans whole cache lines");

}  // namespace rlbwt
}  // namespace lumo
