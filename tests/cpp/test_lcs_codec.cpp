// LCS block encodings: mode choice, exact sizes, round trips and random access;
// code/PA moves inside a leaf.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "rlbwt/sequence/unified_sequence.hpp"

namespace lumo::rlbwt {
namespace {

std::vector<std::uint32_t> rising(std::uint32_t from, std::uint32_t step, std::uint32_t n) {
  std::vector<std::uint32_t> v(n);
  for (std::uint32_t i = 0; i < n; ++i) v[i] = from + i * step;
  return v;
}

struct ModeCase {
  const char* what;
  std::vector<std::uint32_t> values;
  std::uint64_t sequence_capacity;  // decides the anchor width
  std::uint32_t codec_capacity;
  int mode;
  std::size_t payload;
  std::size_t anchors;
};

std::vector<ModeCase> mode_cases() {
  std::vector<std::uint32_t> anchored_jump = rising(1000, 1, 16);
  for (std::uint32_t v : rising(5000, 1, 16)) anchored_jump.push_back(v);
  std::vector<std::uint32_t> scattered = rising(290, 1, 20);
  for (std::uint32_t i = 0; i < 20; i += 2) scattered[i] = 100;
  return {
      {"empty block", {}, 1000, 128, 1, 128, 0},
      {"single zero", {0}, 1000, 128, 1, 128, 0},
      {"single small value", {15}, 1000, 128, 1, 128, 0},
      {"two small values", {3, 5}, 1000, 129, 0, 65, 0},
      {"bytes", {3, 200, 17}, 1000, 136, 1, 136, 0},
      {"16-bit jumps", {0, 1000, 0, 1000}, 1000, 128, 2, 8, 0},
      {"32-bit", {70000, 0}, 1 << 20, 128, 3, 8, 0},
      {"offset bytes, jumps too big for deltas", scattered, 1000, 128, 4, 20, 0},
      {"offset bytes, byte deltas not smaller", rising(100, 10, 20), 1000, 128, 4, 20, 0},
      {"nibble deltas within 255", rising(290, 1, 20), 1000, 128, 5, 9, 4},
      {"nibble deltas, 256 rising values", rising(1000, 1, 256), 1000, 256, 5, 120, 32},
      {"byte deltas", rising(300, 20, 64), 1000, 128, 6, 60, 8},
      {"jump on an anchor", anchored_jump, 1000, 128, 5, 15, 4},
      {"4-byte anchors", rising(1000, 1, 256), 1 << 20, 256, 5, 120, 64},
  };
}

TEST(LcsCodec, ModeChoiceSizesAndRoundTrip) {
  for (const ModeCase& c : mode_cases()) {
    SCOPED_TRACE(c.what);
    UnifiedSequence seq(c.sequence_capacity);
    Leaf leaf;
    leaf.size = static_cast<std::uint32_t>(c.values.size());
    seq.encode_lcs_into(c.values.data(), leaf.size, leaf.lcs, c.codec_capacity);
    EXPECT_EQ(leaf.lcs.mode, c.mode);
    EXPECT_EQ(leaf.lcs.payload.size(), c.payload);
    EXPECT_EQ(leaf.lcs.anchors.size(), c.anchors);
    std::vector<std::uint32_t> decoded(UnifiedSequence::kMaxLeafCapacity);
    seq.decode_lcs(leaf, decoded.data());
    decoded.resize(c.values.size());
    EXPECT_EQ(decoded, c.values);
    for (std::uint32_t i = 0; i < leaf.size; ++i) ASSERT_EQ(seq.decode_lcs_value(leaf, i), c.values[i]) << i;
  }
}

TEST(LcsCodec, RandomBlocksRoundTripAndReuseBuffers) {
  // One codec re-encoded many times (as the double buffers are): every mode
  // must decode exactly whatever the buffer held before.
  std::mt19937_64 random(7);
  UnifiedSequence seq(1 << 20);
  Leaf leaf;
  std::vector<std::uint32_t> decoded(UnifiedSequence::kMaxLeafCapacity);
  std::set<int> modes;
  for (int round = 0; round < 3000; ++round) {
    const std::uint32_t n = 1 + random() % 300;
    const std::uint32_t spread[] = {2, 16, 200, 300, 70000, 0xFFFFFFFFu};
    const std::uint32_t base = random() % 2 ? 0 : static_cast<std::uint32_t>(random() % 100000);
    const std::uint32_t step = static_cast<std::uint32_t>(random() % 12);
    const std::uint32_t noise = spread[random() % 6];
    std::vector<std::uint32_t> values(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      values[i] = random() % 4 == 0 ? base + static_cast<std::uint32_t>(random() % noise) : base + i * step;
    }
    leaf.size = n;
    seq.encode_lcs_into(values.data(), n, leaf.lcs, 300);
    modes.insert(leaf.lcs.mode);
    seq.decode_lcs(leaf, decoded.data());
    ASSERT_TRUE(std::equal(values.begin(), values.end(), decoded.begin())) << "round " << round;
    for (std::uint32_t i : {0u, n / 2, n - 1, std::min(n - 1, 15u), std::min(n - 1, 16u), std::min(n - 1, 17u)}) {
      ASSERT_EQ(seq.decode_lcs_value(leaf, i), values[i]);
    }
    // The in-place searches of the nearest-smaller queries, against a scan.
    for (int probe = 0; probe < 4; ++probe) {
      const auto from = static_cast<std::uint32_t>(random() % (n + 1));
      const std::uint32_t bound = values[random() % n] + static_cast<std::uint32_t>(random() % 2);
      std::uint32_t first = from;
      while (first < n && values[first] >= bound) ++first;
      std::uint32_t last = from;
      while (last > 0 && values[last - 1] >= bound) --last;
      ASSERT_EQ(seq.first_lcs_below(leaf, from, bound), first) << "round " << round << " from " << from;
      ASSERT_EQ(seq.last_lcs_below(leaf, from, bound), last == 0 ? kNoId : last - 1)
          << "round " << round << " limit " << from;
    }
  }
  EXPECT_EQ(modes.size(), 7u);
}

// The 16-bit edit path must leave exactly what decoding, editing and encoding
// again leaves (layout, bytes, buffer capacities), or decline and touch nothing.
// Half the rounds are walks whose layout turns on a single delta at the edge of
// [-128, 127] (which an insertion can move onto a block's anchor) or on a spread
// at 256.
TEST(LcsCodec, Plain16EditMatchesReencoding) {
  std::mt19937_64 random(16);
  UnifiedSequence seq(1000);
  int taken = 0;
  int declined = 0;
  for (int round = 0; round < 20000; ++round) {
    const bool walk = round % 2 == 1;
    const std::uint32_t n = 1 + random() % (walk && random() % 2 ? 40 : 300);
    const std::uint32_t noise[] = {100, 300, 5000, 65536, 70000};
    const std::uint32_t spread = noise[random() % 5];
    // A walk moves by 0 or by a step at the edge of a byte delta, so the spread and the
    // one wide delta that keep it plain sit at the boundaries; starting mid-range, it
    // stays within 16 bits.
    const std::int32_t steps[] = {-129, -128, -127, 127, 128, 129};
    const std::uint32_t stillness = 2 + static_cast<std::uint32_t>(random() % (n / 4 + 2));
    auto step = [&] { return random() % stillness == 0 ? steps[random() % 6] : 0; };
    std::vector<std::uint32_t> values(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      if (walk) {
        values[i] = static_cast<std::uint32_t>((i == 0 ? 32768 : static_cast<std::int32_t>(values[i - 1])) + step());
      } else {
        values[i] = random() % 3 == 0 ? 256 + static_cast<std::uint32_t>(random() % spread) : 300;
      }
    }
    auto near = [&](std::uint32_t i) {
      return static_cast<std::uint32_t>(static_cast<std::int32_t>(values[std::min(i, n - 1)]) + step());
    };
    LcsCodec from;
    seq.encode_lcs_into(values.data(), n, from, 300);
    const bool inserting = random() % 4 != 0;
    const std::uint32_t insert_at = inserting ? static_cast<std::uint32_t>(random() % (n + 1)) : kNoId;
    const std::uint32_t count = inserting ? n + 1 : n;
    const std::uint32_t replace_at = random() % 2 ? static_cast<std::uint32_t>(random() % count) : kNoId;
    const std::uint32_t inserted = walk ? near(insert_at) : 256 + static_cast<std::uint32_t>(random() % spread);
    const std::uint32_t replaced = walk ? near(replace_at)
                                        : random() % 8 == 0 ? static_cast<std::uint32_t>(random() % 256) : 300;
    std::vector<std::uint32_t> edited = values;
    if (inserting) edited.insert(edited.begin() + insert_at, inserted);
    if (replace_at != kNoId) edited[replace_at] = replaced;

    LcsCodec expected;
    LcsCodec fast;
    const std::size_t reserved = 2 * (random() % 700);  // a double buffer's earlier capacity
    expected.payload.reserve(reserved);
    fast.payload.reserve(reserved);
    seq.encode_lcs_into(edited.data(), count, expected, 300);
    if (!seq.encode_plain16_edit(from, n, insert_at, inserted, replace_at, replaced, fast)) {
      ++declined;
      ASSERT_TRUE(from.mode != 2 || expected.mode != 2) << "round " << round;
      ASSERT_EQ(fast.payload.size(), 0u);
      continue;
    }
    ++taken;
    ASSERT_EQ(fast.mode, 2);
    ASSERT_EQ(expected.mode, 2) << "round " << round;
    ASSERT_EQ(fast.payload, expected.payload) << "round " << round;
    ASSERT_EQ(fast.payload.capacity(), expected.payload.capacity());
    ASSERT_EQ(fast.anchors.size(), expected.anchors.size());
    ASSERT_EQ(fast.base, expected.base);
  }
  EXPECT_GT(taken, 500);
  EXPECT_GT(declined, 500);
}

TEST(LeafPayload, MovePackedNibblesRight) {
  std::mt19937_64 random(3);
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::uint8_t> bytes(40);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    const auto offset = static_cast<std::uint32_t>(random() % 60);
    const auto count = static_cast<std::uint32_t>(random() % (79 - offset));
    std::vector<std::uint32_t> nibbles(80);
    for (std::uint32_t i = 0; i < 80; ++i) nibbles[i] = (bytes[i / 2] >> ((i & 1) * 4)) & 0xF;
    std::vector<std::uint32_t> expected = nibbles;
    for (std::uint32_t i = offset + 1; i <= offset + count; ++i) expected[i] = nibbles[i - 1];
    UnifiedSequence::move_packed4_right(bytes.data(), offset, count);
    for (std::uint32_t i = 0; i < 80; ++i) {
      if (i == offset && count > 0) continue;  // left for the caller
      ASSERT_EQ((bytes[i / 2] >> ((i & 1) * 4)) & 0xF, expected[i]) << offset << "+" << count << " at " << i;
    }
  }
}

TEST(LeafPayload, MoveRightForEveryPaWidthAndCodeWidth) {
  // Widths that are whole bytes take the byte-move path, the others move field
  // by field; both must shift exactly [offset, offset + count).
  std::mt19937_64 random(5);
  for (std::uint32_t pa_bits = 1; pa_bits <= 32; ++pa_bits) {
    for (std::uint32_t code_width : {0u, 1u, 2u, 4u}) {
      UnifiedSequence seq(1000);
      seq.pa_bits = pa_bits;
      seq.code_width = code_width;
      Leaf leaf = seq.make_leaf(code_width, 200);
      const std::uint32_t size = 150;
      const std::uint64_t pa_mask = pa_bits == 32 ? 0xFFFFFFFFull : (1ull << pa_bits) - 1;
      const std::uint32_t code_mask = code_width == 0 ? 0xF : code_width == 1 ? 0xFF : code_width == 2 ? 0xFFFF : ~0u;
      std::vector<std::uint32_t> codes(size + 1), pas(size + 1);
      for (std::uint32_t i = 0; i < size; ++i) {
        codes[i] = static_cast<std::uint32_t>(random()) & code_mask;
        pas[i] = static_cast<std::uint32_t>(random() & pa_mask);
      }
      seq.write_leaf(leaf, codes.data(), pas.data(), size);
      const auto offset = static_cast<std::uint32_t>(random() % size);
      const std::uint32_t count = size - offset;
      seq.move_right(leaf, offset, count);
      for (std::uint32_t i = 0; i <= size; ++i) {
        if (i == offset) continue;
        const std::uint32_t from = i < offset ? i : i - 1;
        ASSERT_EQ(seq.code_at(leaf, i), codes[from]) << "pa_bits " << pa_bits << " width " << code_width;
        ASSERT_EQ(UnifiedSequence::read_pa_field(leaf.pa.data(), i, pa_bits), pas[from])
            << "pa_bits " << pa_bits << " width " << code_width << " at " << i;
      }
    }
  }
}

TEST(LeafPayload, ShiftBitsUpMovesExactlyTheRange) {
  // Against a bit-by-bit reference: the destination range holds the source
  // bits and every other bit of the array, the end words included, is kept.
  std::mt19937_64 random(9);
  auto bit = [](const std::vector<std::uint8_t>& b, std::uint64_t i) { return (b[i / 8] >> (i % 8)) & 1; };
  for (int round = 0; round < 4000; ++round) {
    // Up to 40 words: long ranges take the middle words two at a time, short ones one.
    const std::size_t data_bytes = 8 * (1 + random() % 40);
    std::vector<std::uint8_t> bytes(data_bytes + 8);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    const auto shift = static_cast<std::uint32_t>(random() % 64);
    const std::uint64_t limit = data_bytes * 8 - shift;  // at least 1: shift < 64
    const std::uint64_t low = random() % limit;
    const std::uint64_t high = low + random() % (limit - low + 1);
    std::vector<std::uint8_t> expected = bytes;
    for (std::uint64_t i = low; i < high; ++i) {
      const std::uint64_t to = i + shift;
      expected[to / 8] = static_cast<std::uint8_t>((expected[to / 8] & ~(1u << (to % 8))) | (bit(bytes, i) << (to % 8)));
    }
    UnifiedSequence::shift_bits_up(bytes.data(), low, high, shift);
    ASSERT_EQ(bytes, expected) << "low " << low << " high " << high << " shift " << shift;
  }
}

}  // namespace
}  // namespace lumo::rlbwt
