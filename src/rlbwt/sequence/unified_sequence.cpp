/*
 * Creates leaves and controls how their rows are packed: codes in 4, 8, 16 or 32 bits, PA values
 * in bit fields whose width is set per leaf. A new sequence starts as a single leaf with one row,
 * which is both root and endpoint. Rows can be shifted to open a slot, or copied into a leaf with
 * wider fields. Widening all codes takes two steps: prepare builds complete new arrays, then
 * commit swaps them in without throwing, so a failed allocation leaves the sequence unchanged.
 */
#include "rlbwt/sequence/unified_sequence.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace lumo {
namespace rlbwt {

namespace {

// The value 0 has a bit width of 0 and is raised to 1, so a field always has some width; 5 gives
// 3.
std::uint32_t significant_bits(std::uint64_t value) {
  return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::bit_width(value)));
}

// Goes by which array is filled, not by code_width, because a leaf can be prepared at a width the
// sequence does not use yet. 0 means 4-bit codes.
std::uint32_t held_width(const Leaf& leaf) {
  if (!leaf.codes32.empty()) return 4;
  if (!leaf.codes16.empty()) return 2;
  if (!leaf.codes8.empty()) return 1;
  return 0;
}

template <class Vector>
void release(Vector& v) {
  // Swapping with an empty temporary gives the memory back, which clear() would not promise.
  Vector().swap(v);
}

}  // namespace

UnifiedSequence::UnifiedSequence(std::uint64_t capacity_) {
  capacity = capacity_;
  pending_lcs.mode = 1;
  pending_next_lcs.mode = 1;
  pending_next_leaf = kNone;
  pa_bits = 1;
  code_width = 0;
  root_is_leaf = true;

  // Bits for the largest PA the capacity allows: 1000 gives 999 and so 10 bits. The test keeps
  // capacity 0 from wrapping around.
  max_pa_bits = significant_bits(capacity > 0 ? capacity - 1 : 0);
  // True for capacities up to 1048576, whose largest value still fits in 20 bits.
  const bool small = max_pa_bits < 21;
  leaf_capacity = small ? 512 : 2048;
  split_left = leaf_capacity / 2;
  // The two shares add up to a full leaf plus one row, 256 and 257 for a leaf of 512.
  split_right = split_left + 1;
  split_capacity = small ? 272 : 1088;
  leaf_growth = small ? 64 : 256;
  lcs_anchor_bytes = capacity <= 65536 ? 2 : 4;

  leaves.reserve(2);
  nodes.reserve(2);
  pending_nodes.reserve(4);

  // make_leaf reads pa_bits, so that has to be set first.
  leaves.push_back(make_leaf(0, leaf_capacity / 2));
  Leaf& first = leaves.front();
  first.size = 1;
  first.lcs.mode = 1;
  first.lcs.payload.assign(first.capacity, 0);
  first.min_lcs = 0;
  first.min_lcs_count = 1;
  first.max_pa = 0;
  first.second_pa = 0;

  endpoint_leaf = 0;
  endpoint_offset = 0;
  endpoint_at = 0;
  root = first_leaf = last_leaf = 0;
  size = 1;
}

// Fills exactly one code array, which held_width depends on; width 0 takes the default case with
// two codes per byte. The leaf has no rows, links or real minimum yet.
Leaf UnifiedSequence::make_leaf(std::uint32_t width, std::uint32_t leaf_cap) const {
  Leaf leaf;
  leaf.capacity = leaf_cap;
  switch (width) {
    case 1: leaf.codes8.assign(leaf_cap, 0); break;
    case 2: leaf.codes16.assign(leaf_cap, 0); break;
    case 4: leaf.codes32.assign(leaf_cap, 0); break;
    default: leaf.codes4.assign((leaf_cap + 1) / 2, 0); break;
  }
  leaf.pa.assign(pa_bytes(leaf_cap, pa_bits), 0);
  leaf.pa_bits = static_cast<std::uint8_t>(pa_bits);
  leaf.wide_histogram = width >= 2;
  leaf.lcs.mode = 1;
  leaf.min_lcs = 0xFFFFFFFFu;
  leaf.parent = leaf.prev = leaf.next = kNone;
  leaf.size = 0;
  return leaf;
}

// Adds up the sizes of the left siblings at each level. In slot 2 behind sizes 10 and 20, under a
// node that follows a sibling of 100 rows, a leaf starts at 130. A root leaf has no parent and
// gives 0.
std::uint64_t UnifiedSequence::leaf_first_position(std::uint32_t leaf) const {
  std::uint64_t position = 0;
  std::uint32_t slot = leaves[leaf].slot;
  std::uint32_t parent = leaves[leaf].parent;
  while (parent != kNone) {
    const Node& node = nodes[parent];
    for (std::uint32_t j = 0; j < slot; ++j) position += node.sizes[j];
    slot = node.slot;
    parent = node.parent;
  }
  return position;
}

void UnifiedSequence::set_code(Leaf& leaf, std::uint32_t offset, std::uint32_t code) const {
  switch (code_width) {
    case 4: leaf.codes32[offset] = code; break;
    case 2: leaf.codes16[offset] = static_cast<std::uint16_t>(code); break;
    case 1: leaf.codes8[offset] = static_cast<std::uint8_t>(code); break;
    default: {
      // Even offsets use the low half of the byte and odd ones the high half, and the other half
      // is kept: offset 5 is the high half of byte 2.
      std::uint8_t& byte = leaf.codes4[offset >> 1];
      byte = (offset & 1) ? static_cast<std::uint8_t>((byte & 0x0F) | ((code & 0xF) << 4))
                          : static_cast<std::uint8_t>((byte & 0xF0) | (code & 0xF));
    }
  }
}

// Rounds the fields up to whole bytes and adds 8, so an eight-byte load at the last field stays
// inside the buffer. 256 fields of 10 bits take 320 + 8 bytes.
std::uint64_t UnifiedSequence::pa_bytes(std::uint32_t leaf_cap, std::uint32_t bits) {
  return (static_cast<std::uint64_t>(leaf_cap) * bits + 7) / 8 + 8;
}

// Leaves LCS values and summaries untouched, so both are out of date until the caller sets them.
// count must not exceed the capacity.
void UnifiedSequence::write_leaf(Leaf& leaf, const std::uint32_t* codes, const std::uint32_t* pa_values,
                                 std::uint32_t count) const {
  leaf.size = count;
  for (std::uint32_t i = 0; i < count; ++i) {
    set_code(leaf, i, codes[i]);
    write_pa_field(leaf.pa.data(), i, leaf.pa_bits, pa_values[i]);
  }
}

void UnifiedSequence::move_packed4_right(std::uint8_t* bytes, std::uint32_t offset, std::uint32_t count) {
  if (count == 0) return;
  auto get = [bytes](std::uint32_t n) { return (bytes[n >> 1] >> ((n & 1) * 4)) & 0xF; };
  auto put = [bytes](std::uint32_t n, std::uint32_t v) {
    std::uint8_t& b = bytes[n >> 1];
    b = (n & 1) ? static_cast<std::uint8_t>((b & 0x0F) | (v << 4)) : static_cast<std::uint8_t>((b & 0xF0) | v);
  };
  // Works from the top down so each nibble is read before it is overwritten. Offset 1 and count 4
  // start at nibble 5: byte 2 takes nibbles 3 and 4, then byte 1 takes 1 and 2.
  std::uint32_t i = offset + count;  // next destination nibble, walking down
  if (!(i & 1)) {
    put(i, get(i - 1));
    --i;
  }
  // i is odd: byte i / 2 takes nibbles i - 2 and i - 1 as a whole.
  while (i > offset + 1) {
    const std::uint32_t j = i >> 1;
    bytes[j] = static_cast<std::uint8_t>((bytes[j] << 4) | (bytes[j - 1] >> 4));
    i -= 2;
  }
  // One nibble is left when offset is even, and its byte's low half must survive.
  if (i > offset) put(i, get(i - 1));
}

// Opens a slot at offset, which keeps its old contents until the caller writes it. The leaf needs
// room for one more row and size is not changed here.
void UnifiedSequence::move_right(Leaf& leaf, std::uint32_t offset, std::uint32_t count) const {
  if (count == 0) return;
  switch (code_width) {
    case 4: std::memmove(&leaf.codes32[offset + 1], &leaf.codes32[offset], count * 4u); break;
    case 2: std::memmove(&leaf.codes16[offset + 1], &leaf.codes16[offset], count * 2u); break;
    case 1: std::memmove(&leaf.codes8[offset + 1], &leaf.codes8[offset], count); break;
    default: move_packed4_right(leaf.codes4.data(), offset, count);
  }
  std::uint8_t* pa = leaf.pa.data();
  const std::uint32_t bits = leaf.pa_bits;
  // Fields of whole bytes can be moved directly; other widths need a shift across byte borders.
  if (bits % 8 == 0) {
    const std::uint32_t field = bits / 8;
    std::memmove(pa + static_cast<std::size_t>(offset + 1) * field, pa + static_cast<std::size_t>(offset) * field,
                 static_cast<std::size_t>(count) * field);
    return;
  }
  const std::uint64_t low = static_cast<std::uint64_t>(offset) * bits;
  shift_bits_up(pa, low, low + static_cast<std::uint64_t>(count) * bits, bits);
}

void UnifiedSequence::shift_bits_up(std::uint8_t* bytes, std::uint64_t low, std::uint64_t high, std::uint32_t shift) {
  const std::uint64_t first = low + shift;
  const std::uint64_t end = high + shift;
  // A shift of 0 would make 64 - shift a shift by the full word width, which is undefined. shift
  // must stay below 64 as well.
  if (shift == 0 || first >= end) return;
  auto load = [bytes](std::uint64_t w) {
    std::uint64_t value;
    std::memcpy(&value, bytes + 8 * w, sizeof(value));
    return value;
  };
  // Destination word w holds source bits [64w - shift, 64w + 64 - shift): the low bits
  // of word w moved up and the top bits of word w - 1. Going from the top down, both
  // are read before either is written, and only the two end words keep other bits.
  const std::uint64_t top = (end - 1) / 64;
  const std::uint64_t bottom = first / 64;
  auto shifted = [&](std::uint64_t w) {
    const std::uint64_t up = load(w) << shift;
    return w == 0 ? up : up | (load(w - 1) >> (64 - shift));
  };
  auto merge = [&](std::uint64_t w) {
    const std::uint64_t from = std::max(first, 64 * w) - 64 * w;
    const std::uint64_t to = std::min(end, 64 * w + 64) - 64 * w;
    // The mask marks the destination bits within this word. For low 10, high 70 and shift 10 it
    // covers bits 0 to 15 of word 1 and 20 to 63 of word 0. A to of 64 is handled apart, as
    // shifting by 64 is undefined.
    const std::uint64_t mask = (to == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << to) - 1) & ~((std::uint64_t{1} << from) - 1);
    const std::uint64_t merged = (load(w) & ~mask) | (shifted(w) & mask);
    std::memcpy(bytes + 8 * w, &merged, sizeof(merged));
  };
  merge(top);
  // Merging a single word twice would shift its bits a second time.
  if (top == bottom) return;
  for (std::uint64_t w = top - 1; w > bottom; --w) {
    const std::uint64_t value = shifted(w);
    std::memcpy(bytes + 8 * w, &value, sizeof(value));
  }
  merge(bottom);
}

// to must be at least as wide as code_width and have room for the rows. Equal widths are copied as
// they are, others code by code.
void UnifiedSequence::copy_payload(const Leaf& from, Leaf& to) const {
  const std::uint32_t width = held_width(to);
  if (width == code_width) {
    switch (width) {
      case 4: std::copy_n(from.codes32.begin(), from.size, to.codes32.begin()); break;
      case 2: std::copy_n(from.codes16.begin(), from.size, to.codes16.begin()); break;
      case 1: std::copy_n(from.codes8.begin(), from.size, to.codes8.begin()); break;
      default: std::copy_n(from.codes4.begin(), (from.size + 1) / 2, to.codes4.begin());
    }
  } else {
    for (std::uint32_t i = 0; i < from.size; ++i) {
      const std::uint32_t code = leaf_code(from, code_width, i);
      switch (width) {
        case 4: to.codes32[i] = code; break;
        case 2: to.codes16[i] = static_cast<std::uint16_t>(code); break;
        default: to.codes8[i] = static_cast<std::uint8_t>(code); break;
      }
    }
  }
  copy_pa_fields(from, to.pa.data(), to.pa_bits);
}

void UnifiedSequence::copy_pa_fields(const Leaf& from, std::uint8_t* to, std::uint32_t to_bits) {
  if (to_bits == from.pa_bits) {
    // Copies the fields of the whole source capacity, so the target needs at least that many.
    std::memcpy(to, from.pa.data(), (static_cast<std::uint64_t>(from.capacity) * to_bits + 7) / 8);
    return;
  }
  // Assembled a 64-bit word at a time instead of a read-modify-write per field.
  std::uint64_t word = 0;
  std::uint32_t filled = 0;
  for (std::uint32_t i = 0; i < from.size; ++i) {
    const std::uint64_t value = read_pa_field(from.pa.data(), i, from.pa_bits);
    // Values are not masked, so each must fit in to_bits.
    word |= value << filled;
    filled += to_bits;
    if (filled >= 64) {
      std::memcpy(to, &word, sizeof(word));
      to += sizeof(word);
      filled -= 64;
      // Carries the bits that did not fit into the next word. With 20-bit fields the fourth
      // reaches 80, so 4 bits went into the full word and the other 16 are kept.
      word = filled == 0 ? 0 : value >> (to_bits - filled);
    }
  }
  std::memcpy(to, &word, (filled + 7) / 8);
}

// Does all the allocating and changes nothing in the sequence. The arrays follow the order of
// leaves, which commit_codes matches by index, so no leaf may be added in between.
template <class Wide>
std::vector<RowVector<Wide>> UnifiedSequence::prepare_codes() const {
  std::vector<RowVector<Wide>> arrays;
  arrays.reserve(leaves.size());
  for (const Leaf& leaf : leaves) {
    RowVector<Wide>& codes = arrays.emplace_back(leaf.capacity, Wide{0});
    for (std::uint32_t i = 0; i < leaf.size; ++i) codes[i] = static_cast<Wide>(code_at(leaf, i));
  }
  return arrays;
}

UnifiedSequence::Codes8 UnifiedSequence::prepare_codes8() const { return prepare_codes<std::uint8_t>(); }
UnifiedSequence::Codes16 UnifiedSequence::prepare_codes16() const { return prepare_codes<std::uint16_t>(); }
UnifiedSequence::Codes32 UnifiedSequence::prepare_codes32() const { return prepare_codes<std::uint32_t>(); }

// Only swaps and frees, which is why it can be noexcept. Afterwards arrays holds whatever the
// leaves had at that width.
template <class Wide>
void UnifiedSequence::commit_codes(std::vector<RowVector<Wide>>& arrays) noexcept {
  for (std::size_t i = 0; i < leaves.size() && i < arrays.size(); ++i) {
    Leaf& leaf = leaves[i];
    if constexpr (sizeof(Wide) == 1) {
      leaf.codes8.swap(arrays[i]);
    } else {
      release(leaf.codes8);
    }
    if constexpr (sizeof(Wide) == 2) {
      leaf.codes16.swap(arrays[i]);
    } else {
      release(leaf.codes16);
    }
    if constexpr (sizeof(Wide) == 4) {
      leaf.codes32.swap(arrays[i]);
    } else {
      release(leaf.codes32);
    }
    release(leaf.codes4);
  }
}

void UnifiedSequence::commit_codes8(Codes8& arrays, HistogramRepack repack) noexcept {
  commit_codes(arrays);
  commit_histograms(std::move(repack));
  // Has to change together with the arrays, because code_width selects the array that reads and
  // writes of codes go to.
  code_width = 1;
}

void UnifiedSequence::commit_codes16(Codes16& arrays, HistogramRepack repack) noexcept {
  commit_codes(arrays);
  commit_histograms(std::move(repack));
  code_width = 2;
}

void UnifiedSequence::commit_codes32(Codes32& arrays, HistogramRepack repack) noexcept {
  commit_codes(arrays);
  commit_histograms(std::move(repack));
  code_width = 4;
}

std::uint64_t UnifiedSequence::held_code_bytes(const Leaf& leaf) {
  switch (held_width(leaf)) {
    case 4: return 4ull * leaf.capacity;
    case 2: return 2ull * leaf.capacity;
    case 1: return leaf.capacity;
    default: return (static_cast<std::uint64_t>(leaf.capacity) + 1) / 2;
  }
}

}  // namespace rlbwt
}  // namespace lumo
