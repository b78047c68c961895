#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <vector>

#include "rlbwt/huge_page_memory.hpp"
#include "rlbwt/sequence/lcs_codec.hpp"

namespace lumo {
namespace rlbwt {

inline constexpr std::uint32_t kNoId = 0xFFFFFFFFu;

// A run of consecutive sequence positions: symbol codes (one array live, as the
// sequence's code width says), packed PA fields, encoded LCS values, a symbol
// histogram and the summaries the tree queries skip by.
struct Leaf {
  // The first line holds what rank's walk reads of every sibling leaf it counts in.
  // Narrow histogram (codes 0..255): present-code set; symbol_counts holds one
  // counter byte per present code in code order (0 reads as 256 + overflow extra),
  // then the overflow entries, 4 bytes each, code | extra << 8. Only leaves of more
  // than 256 positions ever have such entries, so they are not kept in every leaf.
  // With a wide histogram the same bits filter its codes: bit code % 256 is set for
  // every code it holds, so a clear bit proves a code absent without a search.
  std::array<std::uint64_t, 4> symbol_bits{};
  // Wide histogram: sorted (code, u32 count) entries.
  RowVector<std::uint8_t> histogram;
  bool wide_histogram = false;
  // Width of this leaf's PA fields: at most the sequence's pa_bits, and enough for every
  // value it stores. A leaf widens when it next stores a value, not when the endpoint's
  // PA first needs another bit, so no step widens every leaf of the row at once.
  std::uint8_t pa_bits = 1;
  std::uint32_t size = 0;
  RowVector<std::uint8_t> symbol_counts;
  RowVector<std::uint8_t> codes4;    // two codes per byte, low nibble first
  RowVector<std::uint8_t> codes8;
  RowVector<std::uint16_t> codes16;
  RowVector<std::uint32_t> codes32;
  RowVector<std::uint8_t> pa;        // pa_bits per field (the leaf's own), little-endian bit order, 8 spare bytes
  LcsCodec lcs;
  std::uint32_t capacity = 0;
  std::uint32_t min_lcs = 0xFFFFFFFFu;
  std::uint32_t min_lcs_count = 0;
  std::uint32_t max_pa = 0;     // the endpoint counts with its implied PA
  std::uint32_t second_pa = 0;
  std::uint32_t parent = kNoId;
  std::uint32_t slot = 0;
  std::uint32_t prev = kNoId;
  std::uint32_t next = kNoId;
  // Leaves sit in one array whose blocks start on a line: whole lines per leaf keep
  // every leaf's first line whole.
  std::array<std::uint8_t, 20> line_padding{};
};

static_assert(sizeof(Leaf) % 64 == 0, "a leaf spans whole cache lines");
static_assert(offsetof(Leaf, size) + sizeof(std::uint32_t) <= 64, "the walk's fields share the first line");

inline void note_wide_code(Leaf& leaf, std::uint32_t code) {
  leaf.symbol_bits[(code % 256) / 64] |= std::uint64_t{1} << (code % 64);
}

// False only when the wide histogram holds no entry for `code`.
inline bool wide_may_hold(const Leaf& leaf, std::uint32_t code) {
  return (leaf.symbol_bits[(code % 256) / 64] >> (code % 64)) & 1;
}

inline std::uint32_t narrow_present_codes(const Leaf& leaf) {
  std::uint32_t present = 0;
  for (std::uint64_t word : leaf.symbol_bits) present += static_cast<std::uint32_t>(std::popcount(word));
  return present;
}

inline std::uint32_t narrow_overflow_entries(const Leaf& leaf) {
  return static_cast<std::uint32_t>((leaf.symbol_counts.size() - narrow_present_codes(leaf)) / 4);
}

// Where overflow entry i of a narrow histogram starts in symbol_counts.
inline std::size_t narrow_overflow_offset(const Leaf& leaf, std::uint32_t i) {
  return narrow_present_codes(leaf) + 4 * static_cast<std::size_t>(i);
}

// Overflow entry i of a narrow histogram: code | extra << 8.
inline std::uint32_t narrow_overflow_entry(const Leaf& leaf, std::uint32_t i) {
  std::uint32_t entry;
  std::memcpy(&entry, leaf.symbol_counts.data() + narrow_overflow_offset(leaf, i), 4);
  return entry;
}

// The code at `offset` in the array that `width` names (0 = nibbles, 1, 2, 4 bytes).
inline std::uint32_t leaf_code(const Leaf& leaf, std::uint32_t width, std::uint32_t offset) {
  switch (width) {
    case 4: return leaf.codes32[offset];
    case 2: return leaf.codes16[offset];
    case 1: return leaf.codes8[offset];
    default: return (leaf.codes4[offset >> 1] >> ((offset & 1) * 4)) & 0xF;
  }
}

}  // namespace rlbwt
}  // namespace lumo
