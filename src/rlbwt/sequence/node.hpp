#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "rlbwt/sequence/leaf.hpp"

namespace lumo {
namespace rlbwt {

inline constexpr std::uint32_t kNodeFanout = 16;
// Codes below this have their counts per child kept in the lower nodes (see Node).
inline constexpr std::uint32_t kTabledCodes = 64;
// Parents of parents of leaves count the codes from kTabledCodes up to this bound too,
// in rows of their sequence's pool: such nodes are few, so the rows cost little.
inline constexpr std::uint32_t kParentTabledCodes = 512;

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
  // Whether code_counts is kept: in nodes whose children are leaves or parents of leaves.
  bool tables_codes = false;
  // A parent of parents of leaves: the first of its pool rows, which count codes
  // kTabledCodes to kTabledCodes + more_code_rows - 1 per child (kNoId: none).
  std::uint16_t more_code_rows = 0;
  std::uint32_t more_code_counts_at = kNoId;
  // Nodes sit in one array whose blocks start on a line: whole lines per node keep
  // the line with a child's histogram, which rank reads of every sibling node, whole.
  std::array<std::uint8_t, 3> line_padding{};
  // code_counts[c][i]: positions of child i holding code c < kTabledCodes. The small
  // codes are a row's first symbols, most of its text, and their rank at this node is
  // one read of a row instead of a histogram search per sibling. A child of a node that
  // keeps the table holds at most 16 leaves, so 16 bits count all its positions.
  std::array<std::array<std::uint16_t, kNodeFanout>, kTabledCodes> code_counts{};
};

inline constexpr std::size_t kNodeRecordBytes = 192;  // the fields before code_counts
static_assert(offsetof(Node, code_counts) == kNodeRecordBytes, "the table starts on a line");
static_assert(sizeof(Node) % 64 == 0, "a node spans whole cache lines");

}  // namespace rlbwt
}  // namespace lumo
