/*
 * Packs a leaf's LCS values into a compact layout and reads them back, for scans without unpacking
 * the whole leaf first. choose_mode picks the layout from extremes and deltas, encode_lcs_into
 * writes it, and encode_plain16_edit is a shorter path for an edited leaf that stays in mode 2.
 * Searches go through with_direct_reader in the random-access modes and otherwise decode one
 * 16-value delta block at a time. Writer and readers must agree on lcs_anchor_bytes and the block
 * arithmetic, since the codec stores neither.
 */
#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "rlbwt/sequence/unified_sequence.hpp"

namespace lumo {
namespace rlbwt {

namespace {

// Interleaves the signs so that small magnitudes give small codes: 0, -1, 1, -2 become 0, 1, 2, 3.
// A nibble therefore covers -8 (code 15) to 7 (code 14).
std::uint64_t zigzag(std::int64_t x) {
  return x >= 0 ? static_cast<std::uint64_t>(x) * 2 : static_cast<std::uint64_t>(-x) * 2 - 1;
}

// Undoes zigzag modulo 2^32: an odd z flips every bit of z >> 1, so 3 gives 0xFFFFFFFE, which acts
// as -2 when added. Decoders can thus step down with plain unsigned addition.
std::uint32_t unzigzag(std::uint32_t z) { return (z >> 1) ^ (0u - (z & 1)); }


// Sizes `bytes` to exactly `n` (reallocating only when too small) and zeroes it.
void size_zeroed(RowVector<std::uint8_t>& bytes, std::size_t n) {
  // A fresh buffer spares copying old contents that the assign overwrites anyway, and reserving n
  // avoids growing past the size asked for.
  if (bytes.capacity() < n) {
    RowVector<std::uint8_t> fresh;
    fresh.reserve(n);
    bytes.swap(fresh);
  }
  bytes.assign(n, 0);
}

// Assembles the value byte by byte, so p needs no alignment and the host's byte order doesn't
// matter. bytes may be at most 4, or the shift would reach the width of the type.
std::uint32_t read_le(const std::uint8_t* p, std::uint32_t bytes) {
  std::uint32_t value = 0;
  for (std::uint32_t b = 0; b < bytes; ++b) value |= static_cast<std::uint32_t>(p[b]) << (8 * b);
  return value;
}

// Keeps the low `bytes` bytes and drops the rest, so the width must already cover the value.
void write_le(std::uint8_t* p, std::uint32_t bytes, std::uint32_t value) {
  for (std::uint32_t b = 0; b < bytes; ++b) p[b] = static_cast<std::uint8_t>(value >> (8 * b));
}

// Even i is the low half of its byte, odd i the high half: i = 5 reads the high nibble of p[2].
std::uint32_t nibble(const std::uint8_t* p, std::uint32_t i) { return (p[i >> 1] >> ((i & 1) * 4)) & 0xF; }

// Preserves the neighbour that shares the byte. v must be below 16, since a larger one at an even
// index would spill into the other half.
void put_nibble(std::uint8_t* p, std::uint32_t i, std::uint32_t v) {
  std::uint8_t& b = p[i >> 1];
  b = (i & 1) ? static_cast<std::uint8_t>((b & 0x0F) | (v << 4)) : static_cast<std::uint8_t>((b & 0xF0) | v);
}

// k counts stored deltas over the whole leaf. Anchors take no slot, so the deltas of block b start
// at 15 * b.
std::uint32_t delta_at(const LcsCodec& codec, std::uint32_t k) {
  return codec.mode == 5 ? nibble(codec.payload.data(), k) : codec.payload[k];
}

// Modes 0 to 4 index straight to the value; the delta modes start from the block's anchor and add
// up to 15 deltas. For i = 35 the block is 2, its deltas start at 30, and deltas 30, 31 and 32 are
// added.
std::uint32_t codec_value(const LcsCodec& codec, std::uint32_t i, std::uint32_t anchor_bytes) {
  const std::uint8_t* p = codec.payload.data();
  switch (codec.mode) {
    case 0: return nibble(p, i);
    case 1: return p[i];
    case 2: return read_le(p + 2 * static_cast<std::size_t>(i), 2);
    case 3: return read_le(p + 4 * static_cast<std::size_t>(i), 4);
    case 4: return codec.base + p[i];
    default: {
      const std::uint32_t block = i / 16;
      std::uint32_t value = read_le(codec.anchors.data() + static_cast<std::size_t>(block) * anchor_bytes, anchor_bytes);
      const std::uint32_t first = 15 * block;
      for (std::uint32_t k = first; k < first + i % 16; ++k) value += unzigzag(delta_at(codec, k));
      return value;
    }
  }
}

// The delta width is a template parameter, so the loop need not test the mode per value. out[0] is
// written unconditionally, so count must be at least 1.
template <bool kNibbles>
void decode_delta_block_as(const LcsCodec& codec, std::uint32_t block, std::uint32_t count,
                           std::uint32_t anchor_bytes, std::uint32_t* out) {
  const std::uint8_t* p = codec.payload.data();
  std::uint32_t value = read_le(codec.anchors.data() + static_cast<std::size_t>(block) * anchor_bytes, anchor_bytes);
  out[0] = value;
  for (std::uint32_t j = 1, k = 15 * block; j < count; ++j, ++k) {
    value += unzigzag(kNibbles ? nibble(p, k) : p[k]);
    out[j] = value;
  }
}

// The first `count` values of delta block `block`, from its anchor.
void decode_delta_block(const LcsCodec& codec, std::uint32_t block, std::uint32_t count, std::uint32_t anchor_bytes,
                        std::uint32_t* out) {
  if (codec.mode == 5) {
    decode_delta_block_as<true>(codec, block, count, anchor_bytes, out);
  } else {
    decode_delta_block_as<false>(codec, block, count, anchor_bytes, out);
  }
}

// Returns `end` when no value in [start, end) is below bound, and also when the range is empty.
template <class Read>
std::uint32_t first_below(Read read, std::uint32_t start, std::uint32_t end, std::uint32_t bound) {
  for (std::uint32_t i = start; i < end; ++i) {
    if (read(i) < bound) return i;
  }
  return end;
}

// Searches [0, limit) from the back. The test comes before the decrement, so the unsigned index
// still reaches 0, and a limit of 0 reads nothing and gives kNoId.
template <class Read>
std::uint32_t last_below(Read read, std::uint32_t limit, std::uint32_t bound) {
  for (std::uint32_t i = limit; i-- > 0;) {
    if (read(i) < bound) return i;
  }
  return kNoId;
}

// Runs `scan` with a reader of the codec's values when its mode has random
// access; returns false for the delta modes.
template <class Scan>
bool with_direct_reader(const LcsCodec& codec, Scan scan) {
  // Each case passes a lambda of its own type, so the scan is instantiated per mode and the mode
  // is tested once, not per value.
  const std::uint8_t* p = codec.payload.data();
  switch (codec.mode) {
    case 0: scan([p](std::uint32_t i) { return nibble(p, i); }); return true;
    case 1: scan([p](std::uint32_t i) { return std::uint32_t{p[i]}; }); return true;
    case 2: scan([p](std::uint32_t i) { return read_le(p + 2 * static_cast<std::size_t>(i), 2); }); return true;
    case 3: scan([p](std::uint32_t i) { return read_le(p + 4 * static_cast<std::size_t>(i), 4); }); return true;
    case 4: scan([p, base = codec.base](std::uint32_t i) { return base + p[i]; }); return true;
    default: return false;
  }
}

// small4 implies small8. With fewer than two values there are no deltas and both hold.
struct DeltaFit {
  bool small4;  // every delta zigzags below 16, i.e. lies in [-8, 7]
  bool small8;  // every delta zigzags below 256, i.e. lies in [-128, 127]
};

// Over the non-anchor positions. With all values within 2^31 of each other a
// delta d lies in [-b, b - 1] exactly when d + b, wrapped to 32 bits, is below
// 2b, which lets the loop run branch-free on 32-bit lanes.
template <class Value>
DeltaFit delta_fit(const Value* values, std::uint32_t n, std::uint32_t spread) {
  if (spread < (1u << 31)) {
    std::uint32_t widest4 = 0;
    std::uint32_t widest8 = 0;
    for (std::uint32_t i = 1; i < n; ++i) {
      // Anchors sit at multiples of 16 and the step into one is never stored, so masking it to 0
      // keeps it out of the maximum. A delta of -8 gives 0 and 7 gives 15, while -9 wraps to
      // 0xFFFFFFFF and fails the test.
      const std::uint32_t keep = (i & 15) != 0 ? 0xFFFFFFFFu : 0;
      const std::uint32_t d = std::uint32_t{values[i]} - std::uint32_t{values[i - 1]};
      widest4 = std::max(widest4, (d + 8) & keep);
      widest8 = std::max(widest8, (d + 128) & keep);
    }
    return {widest4 < 16, widest8 < 256};
  }
  // With a wider spread a 32-bit difference is ambiguous: a step from 0 to 0xFFFFFFFF would look
  // like -1. These differences are taken in 64 bits instead.
  std::uint64_t widest = 0;
  for (std::uint32_t i = 1; i < n; ++i) {
    if (i % 16 == 0) continue;
    widest = std::max(widest, zigzag(static_cast<std::int64_t>(values[i]) - static_cast<std::int64_t>(values[i - 1])));
  }
  return {widest < 16, widest < 256};
}

// The most compact layout for n values (see LcsCodec), from their extremes and deltas.
template <class Value>
std::uint8_t choose_mode(const Value* values, std::uint32_t n, std::uint32_t anchor_bytes) {
  std::uint32_t max = n > 0 ? values[0] : 0;
  std::uint32_t min = max;
  for (std::uint32_t i = 1; i < n; ++i) {
    max = std::max<std::uint32_t>(max, values[i]);
    min = std::min<std::uint32_t>(min, values[i]);
  }
  // Size when each value gets the narrowest of 1, 2 or 4 bytes that holds the maximum: 100 values
  // up to 300 take 200 bytes.
  const std::uint64_t plain = static_cast<std::uint64_t>(n) << (max < 256 ? 0 : (max < 65536 ? 1 : 2));
  // Nibbles must be strictly smaller than bytes. A single value rounds up to a whole byte, so n of
  // 0 or 1 goes to mode 1.
  if (max < 16 && (static_cast<std::uint64_t>(n) + 1) / 2 < plain) return 0;
  if (max < 256) return 1;
  const DeltaFit fit = delta_fit(values, n, max - min);
  // Each started block of 16 has one anchor and no delta for it: n = 40 gives 3 anchors and 37
  // deltas.
  const std::uint32_t deltas = n - (n + 15) / 16;
  const std::uint64_t anchor_total = ((static_cast<std::uint64_t>(n) + 15) / 16) * anchor_bytes;
  const bool offset_bytes = max - min < 256 && plain > n;
  const std::uint64_t fallback_bytes = offset_bytes ? n : plain;
  // Ties go to the layout without deltas, which reads any value directly. With n = 32 and 2-byte
  // anchors, mode 5 takes 4 + 15 = 19 bytes, mode 4 takes 32, mode 6 takes 4 + 30 = 34 and mode 2
  // takes 64.
  if (fit.small4 && anchor_total + (deltas + 1) / 2 < fallback_bytes) return 5;
  if (fit.small8 && anchor_total + deltas < fallback_bytes) return 6;
  if (offset_bytes) return 4;
  return max < 65536 ? 2 : 3;
}

// Extremes and wide deltas of 16-bit values seen so far, block by block.
struct Wide16Scan {
  std::uint32_t min = 0xFFFF;
  std::uint32_t max = 0;
  bool wide = false;  // a delta inside a block left [-128, 127]

  // The extremes carry over between calls but deltas do not: the first value of a call counts as
  // an anchor, so each call must start on a multiple of 16.
  void block(const std::uint16_t* values, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) {
      min = std::min<std::uint32_t>(min, values[i]);
      max = std::max<std::uint32_t>(max, values[i]);
      if (i == 0) continue;
      const std::int32_t d = std::int32_t{values[i]} - std::int32_t{values[i - 1]};
      wide |= d < -128 || d > 127;
    }
  }

#if defined(__SSE2__)
  // A whole block on 16-bit lanes: extremes in the order-preserving signed view
  // (v ^ 0x8000), deltas as saturated differences either way.
  void block16(const std::uint16_t* values) {
    const auto load = [values](std::uint32_t at) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + at));
    };
    // SSE2 has 16-bit min and max for signed lanes only. Flipping the top bit maps 0 to -32768 and
    // 65535 to 32767, which keeps the order, and the same xor undoes it below.
    const __m128i bias = _mm_set1_epi16(static_cast<short>(0x8000));
    const __m128i low = _mm_xor_si128(load(0), bias);
    const __m128i high = _mm_xor_si128(load(8), bias);
    __m128i least = _mm_min_epi16(low, high);
    __m128i most = _mm_max_epi16(low, high);
    // Folds eight lanes into one: swap the 64-bit halves, then the 32-bit neighbours, then bring
    // the upper 16 bits of each pair down. Lane 0 ends with the extreme of all lanes; the one
    // above holds leftovers, hence the 0xFFFF mask.
    least = _mm_min_epi16(least, _mm_shuffle_epi32(least, 0x4E));
    most = _mm_max_epi16(most, _mm_shuffle_epi32(most, 0x4E));
    least = _mm_min_epi16(least, _mm_shuffle_epi32(least, 0xB1));
    most = _mm_max_epi16(most, _mm_shuffle_epi32(most, 0xB1));
    least = _mm_min_epi16(least, _mm_srli_epi32(least, 16));
    most = _mm_max_epi16(most, _mm_srli_epi32(most, 16));
    min = std::min<std::uint32_t>(min, (_mm_cvtsi128_si32(least) ^ 0x8000) & 0xFFFF);
    max = std::max<std::uint32_t>(max, (_mm_cvtsi128_si32(most) ^ 0x8000) & 0xFFFF);
    // Pairs (i - 1, i) for i = 1..8 and 8..15: every pair inside the block.
    __m128i out = _mm_setzero_si128();
    for (const std::uint32_t first : {0u, 7u}) {
      const __m128i before = load(first);
      const __m128i now = load(first + 1);
      // Saturating subtraction stops at 0, so a lane becomes nonzero here only for a rise above
      // 127, and on the next line for a fall beyond 128. A rise of 130 leaves 3.
      out = _mm_or_si128(out, _mm_subs_epu16(_mm_subs_epu16(now, before), _mm_set1_epi16(127)));
      out = _mm_or_si128(out, _mm_subs_epu16(_mm_subs_epu16(before, now), _mm_set1_epi16(128)));
    }
    // A zero lane compares to all ones, so a full mask of 0xFFFF means that every delta fits a
    // signed byte.
    wide |= _mm_movemask_epi8(_mm_cmpeq_epi16(out, _mm_setzero_si128())) != 0xFFFF;
  }
#else
  void block16(const std::uint16_t* values) { block(values, 16); }
#endif

  // A wide delta alone is not enough, because a spread below 256 still fits bytes above a base.
  // Before any value is seen wide is false, so the wrapped max - min is not consulted.
  bool plain() const { return wide && max - min >= 256; }
};

// Whether 16-bit values spread over 256 or more and a delta between two values of one
// 16-value block leaves [-128, 127]: then neither a byte, offset nor delta layout holds
// them, and choose_mode keeps them plain (mode 2). Leaves of long byte histories stored
// plain almost always stay so, and this one pass on 16-bit lanes decides it where
// choose_mode reads every value twice at 32 bits.
bool plainly_wide16(const std::uint16_t* values, std::uint32_t n) {
  Wide16Scan scan;
  std::uint32_t start = 0;
  for (; start + 16 <= n; start += 16) {
    scan.block16(values + start);
    // Stopping early is sound because neither condition can be undone: wide is never cleared and
    // the spread can only grow.
    if (scan.plain()) return true;
  }
  // The remaining 0 to 15 values start on a multiple of 16, so the first of them is again an
  // anchor.
  scan.block(values + start, n - start);
  return scan.plain();
}

}  // namespace

// Finds the first offset from start on whose value is below bound, or leaf.size if there is none.
// Delta modes decode whole blocks from the one holding start, since a value is known only by
// summing from its anchor.
std::uint32_t UnifiedSequence::first_lcs_below(const Leaf& leaf, std::uint32_t start, std::uint32_t bound) const {
  std::uint32_t found = leaf.size;
  if (with_direct_reader(leaf.lcs, [&](auto read) { found = first_below(read, start, leaf.size, bound); })) {
    return found;
  }
  std::uint32_t values[16];
  for (std::uint32_t block = start / 16; block * 16 < leaf.size; ++block) {
    const std::uint32_t count = std::min<std::uint32_t>(16, leaf.size - block * 16);
    decode_delta_block(leaf.lcs, block, count, lcs_anchor_bytes, values);
    // The first block may be entered midway: start = 20 decodes block 1 from its anchor but tests
    // from j = 4.
    for (std::uint32_t j = block == start / 16 ? start % 16 : 0; j < count; ++j) {
      if (values[j] < bound) return block * 16 + j;
    }
  }
  return leaf.size;
}

// Finds the last offset in [0, limit) whose value is below bound, or kNone. limit itself is
// excluded and must not exceed leaf.size.
std::uint32_t UnifiedSequence::last_lcs_below(const Leaf& leaf, std::uint32_t limit, std::uint32_t bound) const {
  std::uint32_t found = kNone;
  if (with_direct_reader(leaf.lcs, [&](auto read) { found = last_below(read, limit, bound); })) return found;
  std::uint32_t values[16];
  // Rounding up includes a partly covered block: limit = 20 visits block 1 with 4 values, then
  // block 0 with 16. A limit of 0 visits none.
  for (std::uint32_t block = (limit + 15) / 16; block-- > 0;) {
    const std::uint32_t count = std::min<std::uint32_t>(16, limit - block * 16);
    decode_delta_block(leaf.lcs, block, count, lcs_anchor_bytes, values);
    for (std::uint32_t j = count; j-- > 0;) {
      if (values[j] < bound) return block * 16 + j;
    }
  }
  return kNone;
}

// Minimum over [from, to). An empty range gives 0xFFFFFFFF, which leaves any further minimum
// unchanged.
std::uint32_t UnifiedSequence::min_lcs_between(const Leaf& leaf, std::uint32_t from, std::uint32_t to) const {
  std::uint32_t least = 0xFFFFFFFFu;
  if (with_direct_reader(leaf.lcs, [&](auto read) {
        for (std::uint32_t i = from; i < to; ++i) least = std::min(least, read(i));
      })) {
    return least;
  }
  std::uint32_t values[16];
  for (std::uint32_t block = from / 16; block * 16 < to; ++block) {
    const std::uint32_t count = std::min<std::uint32_t>(16, to - block * 16);
    decode_delta_block(leaf.lcs, block, count, lcs_anchor_bytes, values);
    for (std::uint32_t j = block == from / 16 ? from % 16 : 0; j < count; ++j) least = std::min(least, values[j]);
  }
  return least;
}

// Chooses the layout afresh, sizes both arrays for it, then writes the values. codec_capacity
// matters in modes 0 and 1, where the spare room lets write_lcs_in_place and shift_lcs_in_place
// work without resizing.
void UnifiedSequence::encode_lcs_into(const std::uint32_t* values, std::uint32_t n, LcsCodec& codec,
                                      std::uint32_t codec_capacity) const {
  const std::uint8_t mode = choose_mode(values, n, lcs_anchor_bytes);
  const std::uint32_t deltas = n - (n + 15) / 16;
  const std::uint32_t min = mode == 4 ? *std::min_element(values, values + n) : 0;

  std::size_t payload_bytes = 0;
  switch (mode) {
    // Sized from the capacity alone, so n must not exceed codec_capacity; a capacity of 65 takes
    // 33 bytes.
    case 0: payload_bytes = (static_cast<std::size_t>(codec_capacity) + 1) / 2; break;
    case 1: payload_bytes = std::max(codec_capacity, n); break;
    case 2: payload_bytes = 2 * static_cast<std::size_t>(n); break;
    case 3: payload_bytes = 4 * static_cast<std::size_t>(n); break;
    case 4: payload_bytes = n; break;
    case 5: payload_bytes = (deltas + 1) / 2; break;
    default: payload_bytes = deltas; break;
  }
  // size_zeroed would keep a larger buffer, but a nibble payload is moved to one reserved for its
  // size whenever the capacity differs, so memory left from a wider layout is given back.
  if (mode == 0 && codec.payload.capacity() != payload_bytes) {
    RowVector<std::uint8_t> exact;
    exact.reserve(payload_bytes);
    codec.payload.swap(exact);
  }
  size_zeroed(codec.payload, payload_bytes);
  if (mode == 0) {
    // Swapping with a temporary releases the anchor storage, whereas clear() in the other branch
    // keeps it for reuse.
    RowVector<std::uint8_t>().swap(codec.anchors);
  } else {
    codec.anchors.clear();
    if (mode >= 5) size_zeroed(codec.anchors, ((static_cast<std::size_t>(n) + 15) / 16) * lcs_anchor_bytes);
  }
  codec.base = mode == 4 ? min : 0;
  codec.mode = mode;

  std::uint8_t* p = codec.payload.data();
  switch (mode) {
    case 0:
      for (std::uint32_t i = 0; i < n; ++i) put_nibble(p, i, values[i]);
      break;
    case 1:
      for (std::uint32_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(values[i]);
      break;
    case 2:
      for (std::uint32_t i = 0; i < n; ++i) write_le(p + 2 * static_cast<std::size_t>(i), 2, values[i]);
      break;
    case 3:
      for (std::uint32_t i = 0; i < n; ++i) write_le(p + 4 * static_cast<std::size_t>(i), 4, values[i]);
      break;
    case 4:
      // choose_mode returns 4 only for a spread below 256, so the difference fits a byte.
      for (std::uint32_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(values[i] - min);
      break;
    default:
      // Each block's first value goes to the anchors and the others to payload slots from 15 *
      // block. Values 100, 103, 101 store anchor 100 and the zigzag codes 6 and 3.
      // lcs_anchor_bytes must be wide enough for every anchor, as write_le drops higher bytes.
      for (std::uint32_t block = 0; block * 16 < n; ++block) {
        const std::uint32_t first = block * 16;
        write_le(codec.anchors.data() + static_cast<std::size_t>(block) * lcs_anchor_bytes, lcs_anchor_bytes,
                 values[first]);
        const std::uint32_t end = std::min(n, first + 16);
        for (std::uint32_t i = first + 1, k = 15 * block; i < end; ++i, ++k) {
          const auto z = static_cast<std::uint32_t>(
              zigzag(static_cast<std::int64_t>(values[i]) - static_cast<std::int64_t>(values[i - 1])));
          if (mode == 5) {
            p[k >> 1] |= static_cast<std::uint8_t>(z << ((k & 1) * 4));  // the payload starts zeroed
          } else {
            p[k] = static_cast<std::uint8_t>(z);
          }
        }
      }
  }
}

// Applies an optional insertion and then an optional replacement to a mode 2 codec. replace_at
// counts positions after the insertion: with insert_at = 2, the old value 2 is at 3. On false,
// codec is untouched and nothing has been encoded. The edit is built in a local array first, so
// from and codec may be the same object.
bool UnifiedSequence::encode_plain16_edit(const LcsCodec& from, std::uint32_t n, std::uint32_t insert_at,
                                         std::uint32_t inserted, std::uint32_t replace_at, std::uint32_t replaced,
                                         LcsCodec& codec) const {
  static_assert(std::endian::native == std::endian::little, "16-bit LCS values are stored little-endian");
  const std::uint32_t count = insert_at == kNone ? n : n + 1;
  if (from.mode != 2 || count > kMaxLeafCapacity) return false;
  // The casts below would silently truncate a value that needs more than 16 bits.
  if ((insert_at != kNone && inserted > 0xFFFF) || (replace_at != kNone && replaced > 0xFFFF)) return false;
  std::uint16_t values[kMaxLeafCapacity];
  const std::uint8_t* old = from.payload.data();
  if (insert_at == kNone) {
    std::memcpy(values, old, 2 * static_cast<std::size_t>(n));
  } else {
    std::memcpy(values, old, 2 * static_cast<std::size_t>(insert_at));
    values[insert_at] = static_cast<std::uint16_t>(inserted);
    std::memcpy(values + insert_at + 1, old + 2 * static_cast<std::size_t>(insert_at),
                2 * static_cast<std::size_t>(n - insert_at));
  }
  if (replace_at != kNone) values[replace_at] = static_cast<std::uint16_t>(replaced);
  // A false from plainly_wide16 does not rule out mode 2, so choose_mode has the last word. If it
  // prefers another layout, the edit is refused.
  if (!plainly_wide16(values, count) && choose_mode(values, count, lcs_anchor_bytes) != 2) return false;
  // What encode_lcs_into leaves for these values, without widening them first: a
  // payload of exactly their bytes, reallocated (to that size) only when too small.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(values);
  codec.payload.assign(bytes, bytes + 2 * static_cast<std::size_t>(count));
  codec.anchors.clear();
  codec.base = 0;
  codec.mode = 2;
  return true;
}

// out needs room for n values. In the delta modes the last block may be short: n = 40 decodes 16,
// 16 and 8.
void UnifiedSequence::decode_codec(const LcsCodec& codec, std::uint32_t n, std::uint32_t* out) const {
  const std::uint8_t* p = codec.payload.data();
  switch (codec.mode) {
    case 0:
      for (std::uint32_t i = 0; i < n; ++i) out[i] = nibble(p, i);
      return;
    case 1:
      for (std::uint32_t i = 0; i < n; ++i) out[i] = p[i];
      return;
    case 2:
      for (std::uint32_t i = 0; i < n; ++i) out[i] = read_le(p + 2 * static_cast<std::size_t>(i), 2);
      return;
    case 3:
      for (std::uint32_t i = 0; i < n; ++i) out[i] = read_le(p + 4 * static_cast<std::size_t>(i), 4);
      return;
    case 4:
      for (std::uint32_t i = 0; i < n; ++i) out[i] = codec.base + p[i];
      return;
    default:
      for (std::uint32_t block = 0; block * 16 < n; ++block) {
        decode_delta_block(codec, block, std::min<std::uint32_t>(16, n - block * 16), lcs_anchor_bytes,
                           out + block * 16);
      }
  }
}

void UnifiedSequence::decode_lcs(const Leaf& leaf, std::uint32_t* out) const {
  decode_codec(leaf.lcs, leaf.size, out);
}

// Sums up to 15 deltas in a delta mode, so decode_lcs is cheaper for reading a run of values.
std::uint32_t UnifiedSequence::decode_lcs_value(const Leaf& leaf, std::uint32_t offset) const {
  return codec_value(leaf.lcs, offset, lcs_anchor_bytes);
}

// Rebuilds the minimum and its count from the encoded values, so the codec and leaf.size must be
// up to date first. An empty leaf ends with 0xFFFFFFFF and a count of 0. leaf.size may not exceed
// kMaxLeafCapacity, the size of the stack buffer.
void UnifiedSequence::recompute_leaf_lcs(Leaf& leaf) const {
  std::uint32_t values[kMaxLeafCapacity];
  decode_lcs(leaf, values);
  // Two branch-free passes (the minimum, then how often it occurs) vectorise.
  leaf.min_lcs = 0xFFFFFFFFu;
  leaf.min_lcs_count = 0;
  for (std::uint32_t i = 0; i < leaf.size; ++i) leaf.min_lcs = std::min(leaf.min_lcs, values[i]);
  if (leaf.size == 0) return;
  std::uint32_t count = 0;
  for (std::uint32_t i = 0; i < leaf.size; ++i) count += values[i] == leaf.min_lcs;
  leaf.min_lcs_count = count;
}

// For modes 0 and 1 alone, with a value below 16 or 256 respectively: other modes would fall into
// the byte branch and corrupt their payload. min_lcs and min_lcs_count are not updated here.
void UnifiedSequence::write_lcs_in_place(Leaf& leaf, std::uint32_t offset, std::uint32_t value) const {
  if (leaf.lcs.mode == 0) {
    put_nibble(leaf.lcs.payload.data(), offset, value);
  } else {
    leaf.lcs.payload[offset] = static_cast<std::uint8_t>(value);
  }
}

// Makes room at offset by moving count values up one slot, in modes 0 and 1 alone. Offset 2 with
// count 3 moves slots 2..4 to 3..5, so offset + count must stay inside the payload. The new value
// is still to be written afterwards.
void UnifiedSequence::shift_lcs_in_place(Leaf& leaf, std::uint32_t offset, std::uint32_t count) const {
  if (leaf.lcs.mode == 0) {
    move_packed4_right(leaf.lcs.payload.data(), offset, count);
  } else if (count > 0) {
    // Source and target overlap by all but one byte, which memmove allows and memcpy does not.
    std::memmove(leaf.lcs.payload.data() + offset + 1, leaf.lcs.payload.data() + offset, count);
  }
}

}  // namespace rlbwt
}  // namespace lumo
