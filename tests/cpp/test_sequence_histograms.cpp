// Symbol histograms: narrow counters and their overflow entries, sorted-entry
// lookups, reservations, and the repack that a wider code width needs.

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <random>
#include <stdexcept>

#include "test_sequence_model.hpp"

namespace lumo::rlbwt {
namespace {

// A present code has at least one occurrence, so its one-byte counter can use 0 to mean 256. From
// 257 on the counter stays 0 and an overflow entry supplies the count, which is why 256 needs no
// entry while 257 and 600 need one.
TEST(NarrowHistogram, CounterWrapsTo256ThenOverflows) {
  Leaf leaf;
  struct Expect {
    int occurrences;
    std::uint8_t counter;
    std::uint8_t overflow_entries;
    std::uint32_t count;
  };
  int done = 0;
  for (const Expect& e : {Expect{1, 1, 0, 1}, Expect{255, 255, 0, 255}, Expect{256, 0, 0, 256},
                          Expect{257, 0, 1, 257}, Expect{600, 0, 1, 600}}) {
    // The running total carries over between stages, so 254 increments lead from 1 to 255, then
    // one each to 256 and 257, and 343 more to 600.
    for (; done < e.occurrences; ++done) UnifiedSequence::increment_leaf_histogram(leaf, 200, 1);
    EXPECT_EQ(leaf.symbol_counts.at(0), e.counter) << e.occurrences;
    EXPECT_EQ(narrow_overflow_entries(leaf), e.overflow_entries) << e.occurrences;
    EXPECT_EQ(UnifiedSequence::leaf_histogram_count(leaf, 200, 1), e.count);
  }
  // Other codes keep their own counters around the overflowing one.
  UnifiedSequence::increment_leaf_histogram(leaf, 3, 1);
  UnifiedSequence::increment_leaf_histogram(leaf, 255, 1);
  EXPECT_EQ(UnifiedSequence::leaf_histogram_count(leaf, 3, 1), 1u);
  EXPECT_EQ(UnifiedSequence::leaf_histogram_count(leaf, 200, 1), 600u);
  EXPECT_EQ(UnifiedSequence::leaf_histogram_count(leaf, 255, 1), 1u);
  // Codes above 255 cannot be stored at width 1, yet asking for them is allowed and gives 0.
  EXPECT_EQ(UnifiedSequence::leaf_histogram_count(leaf, 256, 1), 0u);
  EXPECT_EQ(UnifiedSequence::leaf_histogram_count(leaf, 70000, 1), 0u);
  EXPECT_EQ(UnifiedSequence::leaf_distinct_codes(leaf, 1), 3u);
}

TEST(SortedHistogram, FastPathAndBinarySearchAgree) {
  for (std::uint32_t width : {1u, 2u, 4u}) {
    UnifiedSequence::Histogram h;
    // 0..9 dense, then a gap: lookups past the gap must fall back to search.
    for (std::uint32_t code = 0; code < 10; ++code) UnifiedSequence::histogram_add(h, code, code + 1, width);
    // These land in entries 10 to 13 behind the dense codes, so from here on a code no longer
    // equals its entry index. All four fit in one byte, which lets the same data serve width 1.
    for (std::uint32_t code : {12u, 40u, 41u, 250u}) UnifiedSequence::histogram_add(h, code, 7, width);
    UnifiedSequence::histogram_add(h, 40, 3, width);
    // An entry takes width bytes for the code and 4 for the count. The second add of code 40
    // merges into its entry, giving 7 + 3 = 10, so there are 14 entries: 70 bytes at width 1 and
    // 112 at width 4.
    EXPECT_EQ(h.size(), 14u * (width + 4));
    for (std::uint32_t code = 0; code < 10; ++code) EXPECT_EQ(UnifiedSequence::histogram_count(h, code, width), code + 1);
    EXPECT_EQ(UnifiedSequence::histogram_count(h, 12, width), 7u);  // entry 12 holds code 40
    EXPECT_EQ(UnifiedSequence::histogram_count(h, 40, width), 10u);
    EXPECT_EQ(UnifiedSequence::histogram_count(h, 11, width), 0u);
    EXPECT_EQ(UnifiedSequence::histogram_count(h, 251, width), 0u);
  }
  UnifiedSequence::Histogram gap;
  UnifiedSequence::histogram_add(gap, 5, 1, 1);
  // Adding a smaller code second forces an insertion in front of the existing entry. Code 5 then
  // sits at index 1, while index 5 lies past the end.
  UnifiedSequence::histogram_add(gap, 0, 2, 1);
  EXPECT_EQ(UnifiedSequence::histogram_count(gap, 5, 1), 1u);  // entry 1 holds 5, not 1
}

TEST(SortedHistogram, RandomGapsMatchADirectCount) {
  // Lookups and insertions land by a probe at the gap-free index and a search
  // bounded by the gaps below it; every code, present or not, must count right.
  std::mt19937_64 random(11);
  for (std::uint32_t width : {1u, 2u, 4u}) {
    for (std::uint32_t density : {1u, 2u, 9u}) {
      UnifiedSequence::Histogram h;
      std::map<std::uint32_t, std::uint32_t> expected;
      // Width 1 can only hold codes up to 255; the wider widths go to 599 so that codes needing a
      // second byte occur too.
      const std::uint32_t universe = width == 1 ? 256 : 600;
      for (int i = 0; i < 400; ++i) {
        const auto code = static_cast<std::uint32_t>(random() % universe);
        // Keeping only multiples of density controls the gaps: at 9 the possible codes are 0, 9,
        // 18 and so on, so a code lies far above its entry index.
        if (code % density != 0) continue;
        UnifiedSequence::histogram_add(h, code, 1, width);
        ++expected[code];
      }
      // The extra 20 codes probe beyond the largest one that could have been added, where the
      // count must be 0.
      for (std::uint32_t code = 0; code < universe + 20; ++code) {
        const auto it = expected.find(code);
        ASSERT_EQ(UnifiedSequence::histogram_count(h, code, width), it == expected.end() ? 0u : it->second)
            << "width " << width << " density " << density << " code " << code;
      }
      EXPECT_EQ(UnifiedSequence::histogram_entries(h, width), expected.size());
    }
  }
}

TEST(SortedHistogram, ReserveOverflowIsReported) {
  UnifiedSequence::Histogram h;
  try {
    // About 2^62 entries of 8 bytes come to about 2^65 bytes, which does not fit in 64 bits, so
    // the size check has to throw.
    UnifiedSequence::histogram_reserve(h, std::numeric_limits<std::uint64_t>::max() / 4, 4);
    FAIL() << "no overflow reported";
  } catch (const std::overflow_error& e) {
    EXPECT_STREQ(e.what(), "native RLBWT storage size overflow");
  }
  UnifiedSequence::histogram_reserve(h, 10, 2);
  // Capacity is in bytes: 10 entries of 2 + 4 bytes.
  EXPECT_EQ(h.capacity(), 60u);
}

TEST(HistogramRepack, WideningKeepsCountsAndEntryCapacity) {
  // Runs the full check every 50 steps with one random query per step.
  testing::SequenceDriver driver({1 << 16, 50, 1, false, 9});
  std::mt19937_64 random(9);
  // Codes 16 to 39 need one byte and none needs two, so the width settles at 1, and 3000 steps
  // grow the tree beyond a single leaf.
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(driver.step(static_cast<std::uint32_t>(random() % 40)), "");
  ASSERT_EQ(driver.seq.code_width, 1u);
  ASSERT_FALSE(driver.seq.root_is_leaf);
  std::vector<std::size_t> node_entry_capacity;
  // Entries are 5 bytes at width 1 and 6 at width 2, so capacities are compared in entries:
  // widening must keep the room reserved in a node, not merely its contents.
  for (const Node& node : driver.seq.nodes) node_entry_capacity.push_back(node.histogram.capacity() / 5);
  std::vector<std::uint32_t> leaf_counts;
  for (const Leaf& leaf : driver.seq.leaves) leaf_counts.push_back(UnifiedSequence::leaf_histogram_count(leaf, 7, 1));

  // A prepared repack changes nothing until it is committed.
  UnifiedSequence::Codes16 codes = driver.seq.prepare_codes16();
  HistogramRepack repack = driver.seq.prepare_histograms(2);
  ASSERT_EQ(driver.compare_snapshot(), "");
  ASSERT_FALSE(driver.seq.leaves[0].wide_histogram);
  driver.seq.commit_codes16(codes, std::move(repack));

  EXPECT_EQ(driver.seq.code_width, 2u);
  for (std::size_t i = 0; i < driver.seq.nodes.size(); ++i) {
    EXPECT_EQ(driver.seq.nodes[i].histogram.size() % 6, 0u);
    EXPECT_EQ(driver.seq.nodes[i].histogram.capacity() / 6, node_entry_capacity[i]) << "node " << i;
  }
  for (std::size_t i = 0; i < driver.seq.leaves.size(); ++i) {
    const Leaf& leaf = driver.seq.leaves[i];
    EXPECT_TRUE(leaf.wide_histogram);
    // The narrow counters must give up their storage as well as their contents once the wide
    // histogram replaces them.
    EXPECT_TRUE(leaf.symbol_counts.empty() && leaf.symbol_counts.capacity() == 0);
    EXPECT_EQ(UnifiedSequence::leaf_histogram_count(leaf, 7, 2), leaf_counts[i]);
  }
  ASSERT_EQ(driver.full_check(), "");
  // Codes up to 299 now include some above 255, which fit the new width without another repack.
  for (int i = 0; i < 500; ++i) ASSERT_EQ(driver.step(static_cast<std::uint32_t>(random() % 300)), "");
}

}  // namespace
}  // namespace lumo::rlbwt
