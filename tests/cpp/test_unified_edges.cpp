// Edge cases of the unified sequence that the model-based tests do not pin
// down: sizing constants and exact storage figures, growth steps of leaves,
// record arrays and histograms, LCS mode boundaries and codec buffer reuse,
// in-place LCS updates, PA width limits, and a commit that allocates nothing.

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_sequence_model.hpp"

#include "allocation_hooks.hpp"

using allocation_hooks::counted_allocations;
using allocation_hooks::counting_allocations;

namespace lumo::rlbwt {
namespace {

using testing::SequenceDriver;

// The largest capacity that still uses 2-byte LCS anchors.
constexpr std::uint64_t kSmall = 1 << 16;
// One more than 2^20, where leaves of 2048 positions replace those of 512 and the anchors take 4
// bytes.
constexpr std::uint64_t kLarge = (1 << 20) + 1;

std::vector<std::uint32_t> decoded_lcs(const UnifiedSequence& seq, const Leaf& leaf) {
  // Decoding goes into a buffer sized for the largest leaf, which is then cut to the positions in
  // use.
  std::vector<std::uint32_t> values(UnifiedSequence::kMaxLeafCapacity);
  seq.decode_lcs(leaf, values.data());
  values.resize(leaf.size);
  return values;
}

// ---------------------------------------------------------------- sizing

TEST(UnifiedEdgesSizing, ConstantsAndFreshStorageForSmallAndLargeSequences) {
  struct Case {
    std::uint64_t capacity;
    // A full leaf of 512 plus the new position makes 513, split into 256 and 257. Both halves get
    // room for 272, so the right one can take 15 more before it grows. Growth steps are an eighth
    // of the full capacity: 64 of 512, 256 of 2048.
    std::uint32_t leaf_capacity, split_left, split_right, split_capacity, leaf_growth, first_leaf;
    std::uint64_t bwt, pa, lcs;
  };
  // Fresh storage of the first leaf, half a full leaf: nibble codes, 1-bit PA
  // fields plus 8 spare bytes, and a mode-1 LCS block of a byte per position.
  // 256 positions take 128, 32 + 8 and 256 bytes; 1024 take 512, 128 + 8 and 1024.
  const Case cases[] = {
      {2, 512, 256, 257, 272, 64, 256, 128, 40, 256},
      {kSmall, 512, 256, 257, 272, 64, 256, 128, 40, 256},
      {1 << 20, 512, 256, 257, 272, 64, 256, 128, 40, 256},
      {kLarge, 2048, 1024, 1025, 1088, 256, 1024, 512, 136, 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capacity);
    UnifiedSequence seq(c.capacity);
    EXPECT_EQ(seq.leaf_capacity, c.leaf_capacity);
    EXPECT_EQ(seq.split_left, c.split_left);
    EXPECT_EQ(seq.split_right, c.split_right);
    EXPECT_EQ(seq.split_capacity, c.split_capacity);
    EXPECT_EQ(seq.leaf_growth, c.leaf_growth);
    EXPECT_EQ(seq.leaves[0].capacity, c.first_leaf);
    EXPECT_EQ(seq.leaves[0].lcs.mode, 1);
    EXPECT_EQ(seq.pending_lcs.mode, 1);
    EXPECT_EQ(seq.pending_next_lcs.mode, 1);
    const auto parts = seq.storage_components();
    // A fresh sequence already reserves two leaf records, two node records and four slots for
    // pending nodes. They count as storage although a single leaf is in use.
    EXPECT_EQ(parts.arenas, 2 * sizeof(Leaf) + 2 * sizeof(Node) + 4 * sizeof(std::unique_ptr<Node>));
    EXPECT_EQ(parts.bwt, c.bwt);
    EXPECT_EQ(parts.pa, c.pa);
    EXPECT_EQ(parts.lcs, c.lcs);
    EXPECT_EQ(parts.histograms, 0u);
    EXPECT_EQ(seq.storage_bytes(), parts.arenas + c.bwt + c.pa + c.lcs);
  }
}

// ---------------------------------------------------------------- growth

// Capacities a leaf goes through while a run of one code appends to it.
TEST(UnifiedEdgesGrowth, LeavesGrowByStepsThenSplitInHalves) {
  struct Case {
    const char* name;
    std::uint64_t capacity;
    std::vector<std::uint32_t> first_leaf_chain;  // constructor leaf up to its first split
    std::vector<std::uint32_t> right_leaf_chain;  // the split's right leaf up to its own split
    std::uint32_t left, right, split_capacity;
  };
  const Case cases[] = {
      {"small", kSmall, {256, 320, 384, 448, 512}, {272, 336, 400, 464, 512}, 256, 257, 272},
      {"large", kLarge, {1024, 1280, 1536, 1792, 2048}, {1088, 1344, 1600, 1856, 2048}, 1024, 1025, 1088},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SequenceDriver driver({c.capacity, 1000, 0, false, 1});
    // Appends code 3 until the number of leaves changes and records every capacity the given leaf
    // takes on the way. A failed assertion in here leaves the lambda, not the test.
    auto follow = [&](std::uint32_t leaf_id, std::vector<std::uint32_t>& chain) {
      const std::size_t leaves_before = driver.seq.leaves.size();
      chain.push_back(driver.seq.leaves[leaf_id].capacity);
      while (driver.seq.leaves.size() == leaves_before) {
        ASSERT_EQ(driver.step(3), "");
        // The split gives the leaf its split capacity, which is not a growth step, so the loop
        // ends before that could be recorded.
        if (driver.seq.leaves.size() != leaves_before) break;
        if (driver.seq.leaves[leaf_id].capacity != chain.back()) chain.push_back(driver.seq.leaves[leaf_id].capacity);
      }
    };
    std::vector<std::uint32_t> first_chain;
    follow(0, first_chain);
    EXPECT_EQ(first_chain, c.first_leaf_chain);
    // The run of equal codes keeps appending at the end, so the last leaf is the one that fills up
    // next.
    const std::uint32_t right = driver.seq.last_leaf;
    EXPECT_EQ(driver.seq.leaves[0].size, c.left);
    EXPECT_EQ(driver.seq.leaves[right].size, c.right);
    EXPECT_EQ(driver.seq.leaves[0].capacity, c.split_capacity);

    // Growth from 272 goes to 336, 400 and 464; another 64 would make 528, so the last step is
    // capped at 512.
    std::vector<std::uint32_t> right_chain;
    follow(right, right_chain);
    EXPECT_EQ(right_chain, c.right_leaf_chain);
    // The right leaf has now been split in turn: it keeps 256 positions and the new last leaf
    // holds 257.
    EXPECT_EQ(driver.seq.leaves[right].size, c.left);
    EXPECT_EQ(driver.seq.leaves[driver.seq.last_leaf].size, c.right);
    ASSERT_EQ(driver.full_check(), "");
  }
}

TEST(UnifiedEdgesGrowth, RecordArraysGrowByAnEighthNotByDoubling) {
  // Leaf and node counts against the capacity each must have by then.
  struct Checkpoint {
    std::size_t count;
    std::size_t capacity;
  };
  // The figures follow capacity + max(1, capacity / 8). Up to 16 that adds one record at a time;
  // then 16 grows to 18, 18 to 20, 24 to 27, 27 to 30 and 30 to 33, which is the capacity seen
  // with 31 leaves.
  const Checkpoint leaf_checkpoints[] = {{1, 2},   {2, 2},   {3, 3},   {8, 8},   {9, 9},   {16, 16},
                                         {17, 18}, {18, 18}, {19, 20}, {24, 24}, {25, 27}, {31, 33}};
  const Checkpoint node_checkpoints[] = {{1, 2}, {3, 3}, {4, 4}};
  SequenceDriver driver({kSmall, 5000, 0, false, 1});
  std::size_t next_leaf = 0;
  std::size_t next_node = 0;
  // The loop ends when the last leaf checkpoint has been met. If a count were skipped, its
  // equality test could never hold, so the assertion inside stops the test instead of letting it
  // run on.
  while (next_leaf < std::size(leaf_checkpoints)) {
    const UnifiedSequence& seq = driver.seq;
    // A split adds one leaf per step, so every count is seen.
    ASSERT_LE(seq.leaves.size(), leaf_checkpoints[next_leaf].count);
    if (seq.leaves.size() == leaf_checkpoints[next_leaf].count) {
      EXPECT_EQ(seq.leaves.capacity(), leaf_checkpoints[next_leaf].capacity) << seq.leaves.size() << " leaves";
      ++next_leaf;
    }
    // The index is tested first because the node checkpoints run out before the leaf checkpoints
    // do.
    if (next_node < std::size(node_checkpoints) && seq.nodes.size() == node_checkpoints[next_node].count) {
      EXPECT_EQ(seq.nodes.capacity(), node_checkpoints[next_node].capacity) << seq.nodes.size() << " nodes";
      ++next_node;
    }
    ASSERT_EQ(driver.step(7), "");
  }
  // Nothing in the loop notices a missed node count, so this confirms that the three checkpoints
  // were reached.
  EXPECT_EQ(next_node, std::size(node_checkpoints));
  EXPECT_EQ(driver.seq.pending_nodes.capacity(), 4u) << "no split here needs more than the reserved slots";
  ASSERT_EQ(driver.full_check(), "");
}

// ---------------------------------------------------------------- histograms

TEST(UnifiedEdgesHistograms, ReservationsGrowNarrowCountersBy16AndWideEntriesByOne) {
  // Every step brings a new, largest code, so all positions stay in one leaf
  // and each step needs room for one more distinct code. The counters keep room
  // beside them for every overflow entry the leaf can need, so counting never
  // allocates in the commit: 512 positions can count one code past 256, 4 bytes.
  constexpr std::size_t kOverflowRoom = 4;
  struct Case {
    const char* name;
    std::uint32_t first_code;
    std::uint32_t steps;
  };
  for (const Case& c : {Case{"narrow", 0, 255}, Case{"wide", 256, 120}}) {
    SCOPED_TRACE(c.name);
    SequenceDriver driver({kSmall, 64, 0, false, 1});
    // After step i the leaf holds exactly i distinct codes, which is what the capacity formulas
    // below take as input.
    for (std::uint32_t i = 1; i <= c.steps; ++i) {
      ASSERT_EQ(driver.step(c.first_code + i - 1), "");
      ASSERT_TRUE(driver.seq.root_is_leaf);
      const Leaf& leaf = driver.seq.leaves[0];
      // Narrow counters take a byte per code, rounded up to 16: one code gives 16 + 4 = 20 bytes,
      // 17 codes give 32 + 4 = 36. Wide entries take 6 bytes, a 2-byte code and a 4-byte count, so
      // the capacity stays at 20 entries or 120 bytes until the 21st code, then grows by one entry
      // per code.
      if (c.first_code == 0) {
        ASSERT_EQ(leaf.symbol_counts.capacity(), 16 * ((i + 15) / 16) + kOverflowRoom) << "after " << i << " codes";
      } else {
        // The first widening repacks the 16 + 4 reserved counter bytes into as many entries.
        ASSERT_EQ(leaf.histogram.capacity(), 6u * std::max<std::size_t>(16 + kOverflowRoom, i))
            << "after " << i << " codes";
      }
    }
    ASSERT_EQ(driver.full_check(), "");
  }
  // A split of a full leaf with 255 codes gives the right leaf the full 256
  // counters and the overflow room. Codes 0..254 in turn fill the leaf's 512
  // positions (the endpoint is one), then the new code 255 splits it.
  SequenceDriver driver({kSmall, 64, 0, false, 1});
  for (std::uint32_t i = 0; i < 511; ++i) ASSERT_EQ(driver.step(i % 255), "");
  ASSERT_TRUE(driver.seq.root_is_leaf);
  ASSERT_EQ(driver.seq.leaves[0].size, 512u);
  ASSERT_EQ(driver.step(255), "");
  // The new code needs a 513th position, so the full leaf has to split.
  ASSERT_FALSE(driver.seq.root_is_leaf);
  EXPECT_EQ(driver.seq.leaves[driver.seq.last_leaf].symbol_counts.capacity(), 256u + kOverflowRoom);
  ASSERT_EQ(driver.full_check(), "");
}

TEST(UnifiedEdgesHistograms, WideningRepackKeepsEntryCapacities) {
  struct Case {
    const char* name;
    std::uint32_t alphabet;  // codes of the text before the widening
    std::uint32_t width;     // the new code width
  };
  const Case cases[] = {{"nibbles_to_bytes", 16, 1}, {"nibbles_to_16", 16, 2}, {"bytes_to_32", 200, 4},
                        {"16_to_32", 1000, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SequenceDriver driver({kSmall, 1000, 0, false, 2});
    std::mt19937_64 random(c.alphabet);
    ASSERT_EQ(driver.step(c.alphabet - 1), "");  // the widest code first fixes the width
    for (int i = 0; i < 3000; ++i) ASSERT_EQ(driver.step(static_cast<std::uint32_t>(random() % c.alphabet)), "");
    UnifiedSequence& seq = driver.seq;
    ASSERT_FALSE(seq.root_is_leaf);
    // An entry is a code plus a 4-byte count. Nibble codes have width 0 but still take a whole
    // byte here, so entries measure 5 bytes for nibbles and bytes, 6 for 16-bit and 8 for 32-bit
    // codes.
    const std::uint32_t old_entry = std::max<std::uint32_t>(1, seq.code_width) + 4;
    const std::uint32_t new_entry = std::max<std::uint32_t>(1, c.width) + 4;
    std::vector<std::size_t> node_entries;
    // Capacities are noted in entries, not bytes, because the entry size may change with the width
    // while the number of entries must not.
    for (const Node& node : seq.nodes) node_entries.push_back(node.histogram.capacity() / old_entry);
    std::vector<std::size_t> leaf_entries;
    std::vector<std::size_t> leaf_counter_bytes;
    for (const Leaf& leaf : seq.leaves) {
      leaf_counter_bytes.push_back(leaf.symbol_counts.capacity());
      // A leaf with narrow counters has no entries yet. After widening it must have room for as
      // many entries as it had counter bytes, or for its distinct codes if those are more.
      leaf_entries.push_back(leaf.wide_histogram
                                 ? leaf.histogram.capacity() / old_entry
                                 : std::max<std::size_t>(UnifiedSequence::leaf_distinct_codes(leaf, seq.code_width),
                                                         leaf.symbol_counts.capacity()));
    }
    testing::widen_codes(seq, c.width);
    ASSERT_EQ(seq.code_width, c.width);
    for (std::size_t i = 0; i < seq.nodes.size(); ++i) {
      EXPECT_EQ(seq.nodes[i].histogram.capacity(), node_entries[i] * new_entry) << "node " << i;
    }
    for (std::size_t i = 0; i < seq.leaves.size(); ++i) {
      const Leaf& leaf = seq.leaves[i];
      // Leaves switch from byte counters to explicit entries when codes need 2 bytes or more;
      // going from nibbles to bytes keeps the counters as they are.
      ASSERT_EQ(leaf.wide_histogram, c.width >= 2) << "leaf " << i;
      if (c.width >= 2) {
        EXPECT_EQ(leaf.histogram.capacity(), leaf_entries[i] * new_entry) << "leaf " << i;
        // The counters have been replaced by entries, so their buffer must be gone and not merely
        // empty.
        EXPECT_EQ(leaf.symbol_counts.capacity(), 0u);
      } else {
        EXPECT_EQ(leaf.symbol_counts.capacity(), leaf_counter_bytes[i]) << "leaf " << i;
      }
    }
    ASSERT_EQ(driver.full_check(), "");
    // More steps after the widening show that the repacked histograms can still be updated.
    for (int i = 0; i < 300; ++i) ASSERT_EQ(driver.step(static_cast<std::uint32_t>(random() % c.alphabet)), "");
    ASSERT_EQ(driver.full_check(), "");
  }
}

// ---------------------------------------------------------------- LCS codec

TEST(UnifiedEdgesLcsCodec, ModeChoiceAtItsBoundaries) {
  struct Case {
    const char* what;
    std::vector<std::uint32_t> values;
    std::uint64_t sequence_capacity;  // 2-byte anchors up to 65536, else 4
    // The cases show the modes as follows: 1 is a byte per value, 2 is 16 bits, 3 is 32 bits, 4 is
    // byte offsets from the minimum, 5 is nibble deltas and 6 is byte deltas, the last two with
    // anchors.
    int mode;
    std::size_t payload;
  };
  // Builds an arithmetic sequence. The product is formed in signed 64-bit arithmetic so that
  // negative steps work: run(5000, -128, 32) goes from 5000 down to 1032.
  auto run = [](std::uint32_t from, std::int32_t step, std::uint32_t n) {
    std::vector<std::uint32_t> v(n);
    for (std::uint32_t i = 0; i < n; ++i) v[i] = static_cast<std::uint32_t>(from + static_cast<std::int64_t>(step) * i);
    return v;
  };
  // Delta modes keep the first value in an anchor, so n values need n - 1 deltas. Four values cost
  // 2 bytes of nibbles plus a 2-byte anchor, equal to 4 offset bytes, and the tie goes to mode 4.
  // Five values still cost 4 bytes against 5, so mode 5 wins. With 4-byte anchors the tie moves to
  // eight values. The 32-value runs hold two anchors, which leaves 30 byte deltas.
  const Case cases[] = {
      {"max 255 stays bytes", {255, 0}, kSmall, 1, 128},
      {"max 256 with a wide spread", {256, 0}, kSmall, 2, 4},
      {"max 256 within 255 of the minimum", {256, 255}, kSmall, 4, 2},
      {"max 65535", {65535, 0}, kSmall, 2, 4},
      {"max 65536", {65536, 0, 65536, 0}, kLarge, 3, 16},
      {"32-bit values within 255 of each other", {70000, 70001, 70002}, kLarge, 4, 3},
      {"one value of 300", {300}, kSmall, 4, 1},
      {"nibble deltas tie the offset bytes (2-byte anchors)", run(300, 1, 4), kSmall, 4, 4},
      {"nibble deltas one byte cheaper", run(300, 1, 5), kSmall, 5, 2},
      {"nibble deltas tie the offset bytes (4-byte anchors)", run(300, 1, 8), kLarge, 4, 8},
      {"nibble deltas cheaper with 4-byte anchors", run(300, 1, 9), kLarge, 5, 4},
      {"deltas +7 and -8 still nibbles", {300, 307, 299, 300, 301, 302, 303, 304}, kSmall, 5, 4},
      {"delta +8 leaves the nibble range", {300, 308, 300, 301, 302, 303, 304, 305}, kSmall, 4, 8},
      {"delta -9 leaves the nibble range", {300, 291, 292, 293, 294, 295, 296, 297}, kSmall, 4, 8},
      {"deltas of +127 are bytes", run(300, 127, 32), kSmall, 6, 30},
      {"deltas of +128 are not", run(300, 128, 32), kSmall, 2, 64},
      {"deltas of -128 are bytes", run(5000, -128, 32), kSmall, 6, 30},
      {"deltas of -129 are not", run(5000, -129, 32), kSmall, 2, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UnifiedSequence seq(c.sequence_capacity);
    Leaf leaf;
    // Decoding relies on the leaf's size, so it has to be set by hand for a leaf that is not part
    // of the sequence.
    leaf.size = static_cast<std::uint32_t>(c.values.size());
    // Byte blocks are sized for this capacity of 128, not for the values present, which is why the
    // two values of the first case take 128 bytes.
    seq.encode_lcs_into(c.values.data(), leaf.size, leaf.lcs, 128);
    EXPECT_EQ(leaf.lcs.mode, c.mode);
    EXPECT_EQ(leaf.lcs.payload.size(), c.payload);
    EXPECT_EQ(decoded_lcs(seq, leaf), c.values);
  }
}

TEST(UnifiedEdgesLcsCodec, ReencodingReusesOrReleasesBuffersByMode) {
  // One codec re-encoded in turn, as a leaf's block and its double buffer are:
  // the capacities are what the storage figures count.
  struct Step {
    const char* what;
    std::vector<std::uint32_t> values;
    std::uint32_t codec_capacity;
    int mode;
    std::size_t payload_capacity;
    std::size_t anchors_capacity;
  };
  // The values 1000 to 1039 are too large for plain bytes but rise by 1, so they are stored as
  // nibble deltas. Forty values need three 2-byte anchors, hence 6 bytes.
  std::vector<std::uint32_t> rising(40);
  for (std::uint32_t i = 0; i < 40; ++i) rising[i] = 1000 + i;
  const Step steps[] = {
      {"bytes sized for the leaf", {0, 200}, 200, 1, 200, 0},
      {"nibbles take exactly half the leaf, not the larger buffer", {0, 3}, 200, 0, 100, 0},
      {"nibble deltas keep the payload and add anchors", rising, 200, 5, 100, 6},
      {"16-bit keeps both buffers", {0, 1000, 0}, 200, 2, 100, 6},
      {"nibbles release the anchors", {1, 2}, 200, 0, 100, 0},
      {"bytes reallocate to the full leaf", {0, 17}, 256, 1, 256, 0},
  };
  UnifiedSequence seq(kSmall);
  // The leaf lives outside the loop, so its buffers carry over from step to step. The order of the
  // steps therefore matters: the 16-bit step keeps 6 bytes of anchors only because the step before
  // it left them.
  Leaf leaf;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    leaf.size = static_cast<std::uint32_t>(s.values.size());
    seq.encode_lcs_into(s.values.data(), leaf.size, leaf.lcs, s.codec_capacity);
    EXPECT_EQ(leaf.lcs.mode, s.mode);
    EXPECT_EQ(leaf.lcs.payload.capacity(), s.payload_capacity);
    EXPECT_EQ(leaf.lcs.anchors.capacity(), s.anchors_capacity);
    EXPECT_EQ(decoded_lcs(seq, leaf), s.values);
  }
}

// Inserts with given LCS values (no text behind them), as the row step would.
bool insert_reporting_in_place(UnifiedSequence& seq, std::uint64_t k, std::uint32_t lcs_prev, std::uint32_t lcs_next) {
  // The stored PA values run from 0 to size - 1, so the new endpoint takes the next one.
  const auto endpoint_pa = static_cast<std::uint32_t>(seq.size);
  // Inserting at k == size appends, and then there is no following value to update.
  const bool has_next = k < seq.size;
  seq.promote_pa_for_endpoint(endpoint_pa);
  seq.prepare_insert(k, 1, lcs_prev, has_next, lcs_next);
  // Read between preparation and commit, while the insertion is still pending.
  const bool in_place = seq.pending_in_place;
  seq.replace_and_insert(1, k, endpoint_pa, lcs_prev, has_next, lcs_next);
  return in_place;
}

TEST(UnifiedEdgesLcsCodec, InPlaceUpdatesOnlyWhileTheModeWouldNotChange) {
  // Each step keeps the neighbour rule: the old LCS after the insertion point
  // is min(lcs_prev, lcs_next).
  struct Step {
    const char* what;
    std::uint64_t k;
    std::uint32_t lcs_prev, lcs_next;
    bool in_place;
    int mode;
    std::vector<std::uint32_t> lcs;
  };
  // An insertion writes lcs_prev at k and lcs_next over the value that moves to k + 1. In the
  // third step 15 stands at position 2: the new entry takes 15 and the moved one becomes 20, and
  // 15 is indeed min(15, 20). That 20 no longer fits a nibble, so the block is encoded again as
  // bytes.
  const Step steps[] = {
      {"a lone 0 in bytes is re-encoded as nibbles", 1, 3, 0, false, 0, {0, 3}},
      {"nibbles patched in place", 2, 15, 0, true, 0, {0, 3, 15}},
      {"a following value of 16 leaves the nibbles", 2, 15, 20, false, 1, {0, 3, 15, 20}},
      {"bytes holding a value of 16 or more patched in place", 4, 2, 0, true, 1, {0, 3, 15, 20, 2}},
      {"in place in the middle, following value too", 1, 3, 5, true, 1, {0, 3, 5, 15, 20, 2}},
      {"255 still fits a byte", 6, 255, 0, true, 1, {0, 3, 5, 15, 20, 2, 255}},
      {"256 needs a re-encode", 7, 256, 0, false, 2, {0, 3, 5, 15, 20, 2, 255, 256}},
      {"16-bit blocks are never patched", 8, 1, 0, false, 2, {0, 3, 5, 15, 20, 2, 255, 256, 1}},
  };
  // One sequence goes through the whole table, so every row starts from the LCS values listed in
  // the row before it.
  UnifiedSequence seq(kSmall);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(insert_reporting_in_place(seq, s.k, s.lcs_prev, s.lcs_next), s.in_place);
    ASSERT_TRUE(seq.root_is_leaf);
    EXPECT_EQ(seq.leaves[0].lcs.mode, s.mode);
    EXPECT_EQ(decoded_lcs(seq, seq.leaves[0]), s.lcs);
    ASSERT_EQ(testing::check_sequence_invariants(seq), "");
  }
}

// ---------------------------------------------------------------- PA widths

TEST(UnifiedEdgesPa, EndpointWidthLimitFollowsCapacity) {
  struct Case {
    std::uint64_t capacity;
    std::uint32_t endpoint_pa;
    std::uint32_t pa_bits;  // 0: refused
  };
  // The limit is the number of bits needed for capacity - 1, not the capacity itself. Capacity 3
  // needs 2 bits for the value 2, so an endpoint of 3 is accepted as well. Capacity 65536 needs 16
  // bits and refuses 65536, while one more position gives 17 bits.
  const Case cases[] = {{2, 1, 1},           {2, 2, 0},          {3, 2, 2},          {3, 3, 2},
                        {kSmall, 65535, 16}, {kSmall, 65536, 0}, {kSmall + 1, 65536, 17},
                        {1 << 20, 1048575, 20}, {1 << 20, 1048576, 0}, {kLarge, 1048576, 21},
                        {kLarge, 2097152, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.capacity) + " / " + std::to_string(c.endpoint_pa));
    UnifiedSequence seq(c.capacity);
    if (c.pa_bits != 0) {
      seq.promote_pa_for_endpoint(c.endpoint_pa);
      EXPECT_EQ(seq.pa_bits, c.pa_bits);
      // The leaf keeps its fields until it stores a PA; new leaves take the new width.
      EXPECT_EQ(seq.leaves[0].pa.size(), UnifiedSequence::pa_bytes(seq.leaves[0].capacity, 1));
      // A leaf made after the promotion gets the new width at once, unlike the existing one
      // checked above.
      EXPECT_EQ(seq.make_leaf(0, 8).pa.size(), UnifiedSequence::pa_bytes(8, c.pa_bits));
      continue;
    }
    try {
      seq.promote_pa_for_endpoint(c.endpoint_pa);
      ADD_FAILURE() << "not refused";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "PA endpoint exceeds configured capacity");
    }
    // A refusal has to come before any change: the width is still 1 bit and the first leaf's
    // fields have their old size.
    EXPECT_EQ(seq.pa_bits, 1u);
    EXPECT_EQ(seq.leaves[0].pa.size(), UnifiedSequence::pa_bytes(seq.leaves[0].capacity, 1));
  }
}

// ---------------------------------------------------------------- insertion

TEST(UnifiedEdgesInsertion, RefusedPreparationDropsTheEarlierOne) {
  SequenceDriver driver({kSmall, 1, 1, false, 3});
  for (std::uint32_t c : {2u, 1u, 2u, 2u}) ASSERT_EQ(driver.step(c), "");
  // A valid preparation that is deliberately left uncommitted, so that the next call finds one
  // pending.
  driver.seq.prepare_insert(2, 1, 1, true, 1);
  ASSERT_TRUE(driver.seq.has_pending_insertion());
  try {
    // Position size would be an append and is legal; size + 1 is the first one out of range.
    driver.seq.prepare_insert(driver.seq.size + 1, 1, 0, false, 0);
    ADD_FAILURE() << "not refused";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "unified insertion position is out of range");
  }
  // The failed call must not leave the earlier preparation in force, or a later commit could use
  // positions and values that no longer belong to it.
  EXPECT_FALSE(driver.seq.has_pending_insertion());
  EXPECT_EQ(driver.seq.pending_next_leaf, UnifiedSequence::kNone);
  // Reservations made on the way may stay; no pending object is counted.
  const auto parts = driver.seq.storage_components();
  EXPECT_EQ(driver.seq.storage_bytes(), parts.arenas + parts.bwt + parts.pa + parts.lcs + parts.histograms);
  ASSERT_EQ(driver.full_check(), "");
  // The sequence must still accept an ordinary step after the refusal.
  ASSERT_EQ(driver.step(1), "");
}

// One row step driven from the model, with allocations counted over the part
// that must not allocate: the code-width commit and replace_and_insert.
template <class Prepare, class Commit>
void widen_counting(UnifiedSequence& seq, std::uint32_t width, Prepare prepare, Commit commit) {
  // Both preparations may allocate, so they run before counting starts. The commit then has to
  // work from these buffers alone.
  auto codes = prepare(seq);
  HistogramRepack repack = seq.prepare_histograms(width);
  counting_allocations = true;
  commit(seq, codes, std::move(repack));
  // Counting is switched off but the total is not reset, so the caller adds up the width commit
  // and the insertion.
  counting_allocations = false;
}

// Takes the position and LCS values from the model, prepares the step, commits it and returns the
// number of allocations made while committing.
std::uint64_t step_counting_commit_allocations(SequenceDriver& driver, std::uint32_t c) {
  testing::PrefixModel& model = driver.model;
  UnifiedSequence& seq = driver.seq;
  const auto t = static_cast<std::uint32_t>(model.text.size());
  // The position is computed from the text before the new code is added.
  const std::uint64_t k = model.insertion_position(c);
  // The code is appended for a moment so that common_suffix can compare the new prefix of length t
  // + 1 with its neighbours. It is removed again because model.append adds it at the end of the
  // step.
  model.text.push_back(c);
  // The predecessor is read without a check, so this relies on k being at least 1.
  const std::uint32_t lcs_prev = model.common_suffix(t + 1, model.order[k - 1]);
  // The order holds t + 1 prefixes, so k == t + 1 means that the new one comes last.
  const bool has_next = k < t + 1;
  const std::uint32_t lcs_next = has_next ? model.common_suffix(t + 1, model.order[k]) : 0;
  model.text.pop_back();

  seq.promote_pa_for_endpoint(t + 1);
  // The insertion is prepared at the old code width and any widening is committed while it is
  // pending, so the preparation has to survive a change of width.
  seq.prepare_insert(k, c, lcs_prev, has_next, lcs_next);
  counted_allocations = 0;
  const std::uint32_t width = testing::width_needed(c);
  // Widths may jump: a sequence of nibble codes that meets 70000 goes straight to 4 bytes.
  if (width > seq.code_width) {
    if (width == 1) {
      widen_counting(seq, 1, [](UnifiedSequence& s) { return s.prepare_codes8(); },
                     [](UnifiedSequence& s, auto& codes, HistogramRepack r) { s.commit_codes8(codes, std::move(r)); });
    } else if (width == 2) {
      widen_counting(seq, 2, [](UnifiedSequence& s) { return s.prepare_codes16(); },
                     [](UnifiedSequence& s, auto& codes, HistogramRepack r) { s.commit_codes16(codes, std::move(r)); });
    } else {
      widen_counting(seq, 4, [](UnifiedSequence& s) { return s.prepare_codes32(); },
                     [](UnifiedSequence& s, auto& codes, HistogramRepack r) { s.commit_codes32(codes, std::move(r)); });
    }
  }
  counting_allocations = true;
  seq.replace_and_insert(c, k, t + 1, lcs_prev, has_next, lcs_next);
  counting_allocations = false;
  // The model catches up outside the counted stretch, since its own vectors may allocate.
  model.append(c, k, lcs_prev, lcs_next);
  return counted_allocations;
}

TEST(UnifiedEdgesInsertion, CommitAllocatesNothing) {
  // Small alphabets make repeats, leaf splits and node splits frequent; the
  // rare wider codes bring every width commit, some of them next to a split.
  struct Case {
    const char* name;
    std::uint64_t capacity;
    std::uint32_t steps;
    std::vector<std::uint32_t> rare;
    std::uint32_t common = 2;  // the other codes are drawn from [0, common)
  };
  // The rare codes force the widenings: 17 needs a byte, 300 two bytes and 70000 four. In the last
  // case the common codes reach 399, so 2-byte codes are frequent there.
  const Case cases[] = {
      {"small_binary_then_wide", kSmall, 6000, {1, 0, 17, 300, 70000}},
      {"large_ternary", kLarge, 15000, {2, 1, 0}},
      {"small_many_codes", kSmall, 5000, {40, 41, 200, 255}},
      // Wide leaves holding many distinct codes: a split sizes each half's histogram.
      {"small_wide_vocabulary", kSmall, 40000, {300, 70000}, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SequenceDriver driver({c.capacity, 1, 0, false, 1});
    std::mt19937_64 random(c.steps);
    std::uint64_t splits_seen = 0;
    for (std::uint32_t i = 0; i < c.steps; ++i) {
      // About one step in fifty takes a rare code; the others are drawn evenly from the common
      // range.
      const std::uint32_t code = random() % 50 == 0 ? c.rare[random() % c.rare.size()]
                                                    : static_cast<std::uint32_t>(random() % c.common);
      const std::size_t leaves_before = driver.seq.leaves.size();
      ASSERT_EQ(step_counting_commit_allocations(driver, code), 0u) << "step " << i << " code " << code;
      // The comparison adds 1 when this step created a leaf.
      splits_seen += driver.seq.leaves.size() != leaves_before;
      if (i % 997 == 0) ASSERT_EQ(driver.full_check(), "") << "step " << i;
    }
    ASSERT_EQ(driver.full_check(), "");
    // Without splits the zero counts would prove little, so at least five steps must have added a
    // leaf.
    EXPECT_GT(splits_seen, 4u);
  }
}

// ---------------------------------------------------------------- structure

TEST(UnifiedEdgesStructure, LocatingPositionsAndWholeLeafMaxima) {
  SequenceDriver driver({kSmall, 1000, 0, false, 5});
  std::mt19937_64 random(5);
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(driver.step(static_cast<std::uint32_t>(random() % 3)), "");
  ASSERT_EQ(driver.full_check(), "");
  const UnifiedSequence& seq = driver.seq;
  // A shallow tree would not exercise the descent through several levels of nodes.
  ASSERT_GE(driver.depth, 3);

  std::uint64_t p = 0;
  // Follows the next links from the first leaf while p keeps the position at which the current
  // leaf must start, as the sum of the sizes before it.
  for (std::uint32_t id = seq.first_leaf; id != kNoId; id = seq.leaves[id].next) {
    const Leaf& leaf = seq.leaves[id];
    ASSERT_EQ(seq.leaf_first_position(id), p) << "leaf " << id;
    // Every offset is looked up, so both edges of each leaf are covered, where a wrong comparison
    // in the descent would pick the neighbour.
    for (std::uint32_t o = 0; o < leaf.size; ++o) {
      const UnifiedSequence::Location at = seq.locate(p + o);
      ASSERT_EQ(at.leaf, id);
      ASSERT_EQ(at.offset, o);
    }
    // Exactly the leaf's range, its largest PA excluded: the second largest.
    EXPECT_EQ(seq.query_max(p, p + leaf.size, leaf.max_pa), leaf.second_pa) << "leaf " << id;
    // The same query is put to the model, so a wrong second_pa cannot hide behind an equally wrong
    // query.
    EXPECT_EQ(seq.query_max(p, p + leaf.size, leaf.max_pa), driver.model.range_max(p, p + leaf.size, leaf.max_pa));
    p += leaf.size;
  }
  // The linked leaves together cover the whole sequence without a gap.
  ASSERT_EQ(p, seq.size);
  EXPECT_EQ(seq.endpoint_position(), driver.model.endpoint_position());
  // Positions at and past the end fall to the last child at every level.
  for (std::uint64_t beyond : {0u, 1u, 9u}) {
    const UnifiedSequence::Location at = seq.locate(seq.size + beyond);
    EXPECT_EQ(at.leaf, seq.last_leaf);
    // The offset runs on past the last leaf: at seq.size it equals the leaf's size, the place
    // where an append goes.
    EXPECT_EQ(at.offset, seq.leaves[seq.last_leaf].size + beyond);
  }
  const std::uint64_t e = seq.endpoint_position();
  // The endpoint holds the largest PA, size - 1, which the query excludes. Nothing else is in the
  // range, so the result is 0.
  EXPECT_EQ(seq.query_max(e, e + 1, static_cast<std::uint32_t>(seq.size - 1)), 0u) << "only the endpoint";
}

TEST(UnifiedEdgesSummaries, TopTwoRule) {
  struct Case {
    std::vector<std::uint32_t> values;
    std::uint32_t max, second;
  };
  // Equal values fill both places, so {5, 5} gives 5 and 5. For {2, 9, 4} the pair goes from (2,
  // 0) to (9, 2) to (9, 4). A single value leaves the second at 0.
  const Case cases[] = {{{2, 9, 4}, 9, 4}, {{9, 2, 4}, 9, 4}, {{5, 5}, 5, 5}, {{3}, 3, 0}, {{1, 7, 7, 2}, 7, 7}};
  for (const Case& c : cases) {
    std::uint32_t max = 0, second = 0;
    for (std::uint32_t v : c.values) UnifiedSequence::merge_top_two(v, max, second);
    EXPECT_EQ(max, c.max);
    EXPECT_EQ(second, c.second);
  }
}

// ---------------------------------------------------------------- storage

// The five figures recomputed from what the sequence actually holds.
UnifiedSequence::StorageComponents held_components(const UnifiedSequence& seq) {
  UnifiedSequence::StorageComponents parts;
  // Record arrays count by capacity, so reserved but unused slots are included.
  parts.arenas = seq.leaves.capacity() * sizeof(Leaf) + seq.nodes.capacity() * sizeof(Node) +
                 seq.pending_nodes.capacity() * sizeof(std::unique_ptr<Node>);
  for (const Leaf& leaf : seq.leaves) {
    // Code arrays count by size times the bytes per element; codes4 is already measured in bytes,
    // with its nibbles packed.
    parts.bwt += leaf.codes4.size() + leaf.codes8.size() + 2 * leaf.codes16.size() + 4 * leaf.codes32.size();
    parts.pa += leaf.pa.size();
    parts.lcs += leaf.lcs.payload.capacity() + leaf.lcs.anchors.capacity();
    parts.histograms += leaf.symbol_counts.capacity() + leaf.histogram.capacity();
  }
  // The two pending LCS blocks are double buffers kept between steps, so they belong to the LCS
  // figure even when no insertion is pending.
  parts.lcs += seq.pending_lcs.payload.capacity() + seq.pending_lcs.anchors.capacity() +
               seq.pending_next_lcs.payload.capacity() + seq.pending_next_lcs.anchors.capacity();
  for (const Node& node : seq.nodes) parts.histograms += node.histogram.capacity();
  // These rows are held by the sequence and not by a leaf or node, but they count as histograms.
  parts.histograms += seq.more_code_counts.capacity() * sizeof(UnifiedSequence::CodeCountRow);
  return parts;
}

TEST(UnifiedEdgesStorage, ComponentsCountWhatIsHeld) {
  SequenceDriver driver({kSmall, 1000, 0, false, 8});
  std::mt19937_64 random(8);
  // Each pool brings codes too large for the width before it, so the figures are compared with
  // nibble, 1-byte, 2-byte and 4-byte codes in turn.
  const std::uint32_t pools[][3] = {{0, 1, 2}, {3, 20, 21}, {5, 300, 301}, {6, 70000, 70001}};
  for (const auto& pool : pools) {
    for (int i = 0; i < 1500; ++i) {
      ASSERT_EQ(driver.step(pool[random() % 3]), "");
      // Compares on every 149th step, beginning with the first of each pool, which gives 11
      // comparisons per pool.
      if (i % 149 != 0) continue;
      const auto parts = driver.seq.storage_components();
      const auto held = held_components(driver.seq);
      ASSERT_EQ(parts.arenas, held.arenas) << "code width " << driver.seq.code_width;
      ASSERT_EQ(parts.bwt, held.bwt) << "code width " << driver.seq.code_width;
      ASSERT_EQ(parts.pa, held.pa);
      ASSERT_EQ(parts.lcs, held.lcs);
      ASSERT_EQ(parts.histograms, held.histograms);
    }
  }
  // Confirms that the last pool reached the widest codes, so the four widths were all covered.
  EXPECT_EQ(driver.seq.code_width, 4u);
  ASSERT_EQ(driver.full_check(), "");
}

}  // namespace
}  // namespace lumo::rlbwt
