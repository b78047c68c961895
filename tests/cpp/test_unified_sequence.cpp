// Construction, growth of leaves and nodes, PA widening, failure paths and
// storage accounting of the unified sequence.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "test_sequence_model.hpp"

namespace lumo::rlbwt {
namespace {

using testing::SequenceDriver;
using Location = UnifiedSequence::Location;

template <class Fn>
std::string runtime_message(Fn&& fn) {
  try {
    fn();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no error";
}

TEST(UnifiedSequenceConstruction, SizingConstantsFollowCapacity) {
  struct Case {
    std::uint64_t capacity;
    std::uint32_t max_pa_bits;
    std::uint32_t first_leaf_capacity;
    std::uint32_t leaf_capacity;
    std::uint32_t anchor_bytes;
  };
  for (const Case& c : {Case{1, 1, 256, 512, 2}, Case{2, 1, 256, 512, 2}, Case{3, 2, 256, 512, 2},
                        Case{5, 3, 256, 512, 2}, Case{65536, 16, 256, 512, 2}, Case{65537, 17, 256, 512, 4},
                        Case{1048576, 20, 256, 512, 4}, Case{1048577, 21, 1024, 2048, 4}}) {
    UnifiedSequence seq(c.capacity);
    SCOPED_TRACE(c.capacity);
    EXPECT_EQ(seq.max_pa_bits, c.max_pa_bits);
    EXPECT_EQ(seq.leaves[0].capacity, c.first_leaf_capacity);
    EXPECT_EQ(seq.leaf_capacity, c.leaf_capacity);
    EXPECT_EQ(seq.split_right, c.leaf_capacity / 2 + 1);
    EXPECT_EQ(seq.lcs_anchor_bytes, c.anchor_bytes);
  }
}

TEST(UnifiedSequenceConstruction, FreshSequenceIsOneEmptyPrefix) {
  UnifiedSequence seq(100);
  EXPECT_EQ(seq.size, 1u);
  EXPECT_TRUE(seq.root_is_leaf);
  EXPECT_EQ(seq.pa_bits, 1u);
  EXPECT_EQ(seq.code_width, 0u);
  EXPECT_EQ(seq.endpoint_position(), 0u);
  EXPECT_EQ(seq.pa_at(0), 0u);
  EXPECT_EQ(seq.run_count(), 1u);
  std::int64_t pa = -1, lcs = -1, token = -1;
  bool endpoint = false;
  seq.snapshot(nullptr, false, &pa, &lcs, &token, &endpoint);
  EXPECT_EQ(pa, 0);
  EXPECT_EQ(lcs, 0);
  EXPECT_EQ(token, 0);
  EXPECT_TRUE(endpoint);
  EXPECT_EQ(seq.nearest_previous_lcs_less(0, 0), 0u);
  EXPECT_EQ(seq.nearest_next_lcs_less(0, 0), 1u);
  EXPECT_EQ(seq.nearest_next_lcs_less(1, 5), 1u);
  EXPECT_EQ(seq.query_max(0, 1, 0), 0u) << "a range holding only the endpoint";
  EXPECT_EQ(testing::check_sequence_invariants(seq), "");
}

TEST(UnifiedSequenceConstruction, MoveLeavesSourceEmpty) {
  SequenceDriver driver({1000, 1, 1, false, 1});
  for (std::uint32_t c : {3u, 1u, 3u, 3u}) ASSERT_EQ(driver.step(c), "");
  UnifiedSequence moved(std::move(driver.seq));
  EXPECT_TRUE(driver.seq.leaves.empty());
  EXPECT_EQ(driver.seq.run_count(), 0u);
  driver.seq = std::move(moved);
  ASSERT_EQ(driver.step(1), "");
  ASSERT_EQ(driver.full_check(), "");
}

TEST(UnifiedSequenceInsertion, DictionaryTextsGiveTheKnownAnswers) {
  // Two steps of one token: codes t, t and the endpoint form 2 runs.
  SequenceDriver twice({100, 1, 2, false, 1});
  ASSERT_EQ(twice.step(4), "");
  ASSERT_EQ(twice.step(4), "");
  EXPECT_EQ(twice.seq.run_count(), 2u);

  // 1 2 3 1 2 4 1 2: the most recent earlier "1 2" ends at text position 4.
  SequenceDriver text({100, 1, 2, false, 2});
  for (std::uint32_t c : {1u, 2u, 3u, 1u, 2u, 4u, 1u, 2u}) ASSERT_EQ(text.step(c), "");
  const std::uint64_t k = text.seq.endpoint_position();
  const std::uint64_t d = text.seq.nearest_previous_lcs_less(k, 2);
  const std::uint64_t e = text.seq.nearest_next_lcs_less(k + 1, 2);
  EXPECT_EQ(text.seq.query_max(d, e, 8), 5u);  // PA 5 = source 4
}

TEST(UnifiedSequenceGrowth, FullLeafGrowsThenSplitsAndRootGrows) {
  SequenceDriver driver({1 << 16, 1, 1, false, 1});
  // A run of one code appends every prefix at the end of the last leaf.
  for (int i = 0; i < 255; ++i) ASSERT_EQ(driver.step(2), "");
  ASSERT_EQ(driver.seq.leaves[0].size, 256u);
  ASSERT_EQ(driver.seq.leaves[0].capacity, 256u);
  ASSERT_EQ(driver.step(2), "");
  EXPECT_EQ(driver.seq.leaves[0].capacity, 320u);
  for (int i = 0; i < 255; ++i) ASSERT_EQ(driver.step(2), "");
  ASSERT_EQ(driver.seq.size, 512u);
  EXPECT_TRUE(driver.seq.root_is_leaf);
  ASSERT_EQ(driver.step(2), "");
  ASSERT_FALSE(driver.seq.root_is_leaf);
  const Node& root = driver.seq.nodes[driver.seq.root];
  EXPECT_TRUE(root.leaf_children);
  EXPECT_EQ(root.child_count, 2u);
  EXPECT_EQ(driver.seq.leaves[root.children[0]].size, 256u);
  EXPECT_EQ(driver.seq.leaves[root.children[1]].size, 257u);
  EXPECT_EQ(driver.seq.leaves[root.children[0]].capacity, 272u);
  EXPECT_EQ(driver.seq.leaves[root.children[1]].capacity, 272u);

  // Keep appending until the root gets a 17th leaf: 8 and 9 children under a new root.
  while (driver.seq.nodes.size() < 3) ASSERT_EQ(driver.step(2), "");
  const Node& top = driver.seq.nodes[driver.seq.root];
  ASSERT_EQ(top.child_count, 2u);
  EXPECT_FALSE(top.leaf_children);
  EXPECT_EQ(driver.seq.nodes[top.children[0]].child_count, 8u);
  EXPECT_EQ(driver.seq.nodes[top.children[1]].child_count, 9u);
  int depth = 0;
  ASSERT_EQ(testing::check_sequence_invariants(driver.seq, &depth), "");
  EXPECT_EQ(depth, 3);
}

TEST(UnifiedSequenceSummaries, RisingLeafMinimumIsRebuiltUpThePath) {
  // LCS values given directly rather than measured on a text: the value
  // replaced after the insertion point is the only minimum of its leaf and of
  // that leaf's parent, and the leaf's new minimum is above a sibling's, so the
  // parent must take its minimum from the children, not from the changed leaf.
  UnifiedSequence seq(1 << 16);
  auto insert = [&seq](std::uint64_t k, std::uint32_t lcs_prev, bool has_next, std::uint32_t lcs_next) {
    const auto endpoint_pa = static_cast<std::uint32_t>(seq.size);
    seq.promote_pa_for_endpoint(endpoint_pa);
    seq.prepare_insert(k, 1, lcs_prev, has_next, lcs_next);
    seq.replace_and_insert(1, k, endpoint_pa, lcs_prev, has_next, lcs_next);
  };
  for (std::uint32_t i = 1; i < 6000; ++i) insert(seq.size, i == 5000 ? 260 : (i < 4600 ? 300 : 400) + i % 7, false, 0);
  int depth = 0;
  ASSERT_EQ(testing::check_sequence_invariants(seq, &depth), "");
  ASSERT_GE(depth, 3);
  const Location at = seq.locate(5000);
  ASSERT_EQ(seq.nodes[seq.leaves[at.leaf].parent].min_lcs, 260u);
  insert(5000, 500, true, 500);
  ASSERT_EQ(testing::check_sequence_invariants(seq), "");
  EXPECT_EQ(seq.nodes[seq.leaves[at.leaf].parent].min_lcs, 300u);
}

TEST(UnifiedSequencePa, PromotionWidensAndKeepsValues) {
  SequenceDriver driver({1000, 1, 1, false, 1});
  ASSERT_EQ(driver.step(1), "");
  ASSERT_EQ(driver.step(0), "");
  EXPECT_EQ(driver.seq.pa_bits, 2u);  // endpoint PA 2 needs 2 bits
  for (int i = 0; i < 300; ++i) ASSERT_EQ(driver.step(i % 3), "");  // through 3, 4, 5 ... 9 bits
  EXPECT_EQ(driver.seq.pa_bits, 9u);
  ASSERT_EQ(driver.full_check(), "");

  UnifiedSequence tiny(4);  // max_pa_bits 2
  EXPECT_NO_THROW(tiny.promote_pa_for_endpoint(2));
  EXPECT_EQ(tiny.leaves[0].pa_bits, 1u);  // widens when it next stores a PA
  EXPECT_NO_THROW(tiny.promote_pa_for_endpoint(3));
  EXPECT_EQ(tiny.pa_bits, 2u);
  EXPECT_EQ(runtime_message([&] { tiny.promote_pa_for_endpoint(4); }), "PA endpoint exceeds configured capacity");
  EXPECT_EQ(tiny.pa_bits, 2u);
}

TEST(UnifiedSequencePa, LeavesWidenWhenTheyNextStoreAPa) {
  // Crossing PA 4096 (13 bits) must not rewrite every leaf: a leaf widens when it next
  // stores a PA that needs the bit, and every stored value reads back. PA 4096 rather
  // than a lower power of two so that the row already spans several leaves.
  SequenceDriver driver({1 << 16, 1, 1, false, 4});
  std::mt19937_64 random(4);
  while (driver.seq.size < 4096) ASSERT_EQ(driver.step(static_cast<std::uint32_t>(random() % 4)), "");
  EXPECT_EQ(driver.seq.pa_bits, 12u);  // endpoint PA 4095
  ASSERT_EQ(driver.step(2), "");      // endpoint PA 4096; the stored 4095 fits 12 bits
  EXPECT_EQ(driver.seq.pa_bits, 13u);
  auto widened = [&] {
    std::size_t count = 0;
    for (const Leaf& leaf : driver.seq.leaves) count += leaf.pa_bits == 13;
    return count;
  };
  ASSERT_GT(driver.seq.leaves.size(), 8u);
  EXPECT_LE(widened(), 2u);  // at most the halves of a split made in this step
  const std::uint32_t storing = driver.seq.endpoint_leaf;
  ASSERT_EQ(driver.step(3), "");  // stores 4096 in the old endpoint's leaf
  EXPECT_EQ(driver.seq.leaves[storing].pa_bits, 13u);
  EXPECT_LE(widened(), 5u);
  ASSERT_EQ(driver.full_check(), "");
  for (int i = 0; i < 6000; ++i) ASSERT_EQ(driver.step(static_cast<std::uint32_t>(random() % 4)), "");
  ASSERT_EQ(driver.full_check(), "");
}

TEST(UnifiedSequenceFailures, InsertionOutOfRangeChangesNothing) {
  SequenceDriver driver({3, 1, 1, false, 1});
  ASSERT_EQ(driver.step(1), "");
  const std::uint64_t bytes = driver.seq.storage_bytes();
  EXPECT_EQ(runtime_message([&] { driver.seq.prepare_insert(3, 1, 0, false, 0); }),
            "unified insertion position is out of range");
  EXPECT_FALSE(driver.seq.has_pending_insertion());
  EXPECT_EQ(driver.seq.storage_bytes(), bytes);
  ASSERT_EQ(driver.full_check(), "");
  ASSERT_EQ(driver.step(1), "");
  // size == capacity: no room for another position anywhere.
  for (std::uint64_t k : {0u, 1u, 3u}) {
    EXPECT_EQ(runtime_message([&] { driver.seq.prepare_insert(k, 1, 0, k < 3, 0); }),
              "unified insertion position is out of range");
  }
  ASSERT_EQ(driver.full_check(), "");
}

TEST(UnifiedSequenceFailures, AbandonedPreparationIsDiscardedByTheNextStep) {
  // A step that failed after prepare_insert (e.g. while widening codes) leaves
  // only scratch state; the next step's preparation discards it.
  SequenceDriver driver({1 << 16, 1, 2, false, 4});
  std::mt19937_64 random(4);
  for (int i = 0; i < 600; ++i) {
    if (i % 50 == 0) {
      const std::uint64_t k = driver.seq.size;  // appending into a full leaf prepares a split
      driver.seq.prepare_insert(random() % (k + 1), 9, 1, false, 0);
      ASSERT_TRUE(driver.seq.has_pending_insertion());
      ASSERT_EQ(driver.compare_snapshot(), "");
    }
    ASSERT_EQ(driver.step(static_cast<std::uint32_t>(random() % 3)), "");
  }
  ASSERT_EQ(driver.full_check(), "");
}

TEST(UnifiedSequenceFailures, PaPromotionRefusedWhilePreparationPending) {
  SequenceDriver driver({1000, 1, 1, false, 1});
  for (int i = 0; i < 3; ++i) ASSERT_EQ(driver.step(1), "");  // endpoint PA 3, pa_bits 2
  driver.seq.prepare_insert(4, 1, 3, false, 0);
  const std::uint64_t bytes = driver.seq.storage_bytes();
  EXPECT_NO_THROW(driver.seq.promote_pa_for_endpoint(3)) << "no widening needed, nothing refused";
  EXPECT_EQ(runtime_message([&] { driver.seq.promote_pa_for_endpoint(4); }),
            "PA promotion requires no pending insertion");
  EXPECT_EQ(driver.seq.pa_bits, 2u);
  EXPECT_EQ(driver.seq.storage_bytes(), bytes);
  ASSERT_EQ(driver.compare_snapshot(), "");
  // Dropping the stale preparation lets the row continue.
  driver.seq.discard_pending();
  ASSERT_EQ(driver.step(1), "");
  EXPECT_EQ(driver.seq.pa_bits, 3u);
  ASSERT_EQ(driver.full_check(), "");
}

std::uint64_t pending_bytes(const UnifiedSequence& seq) {
  auto leaf_bytes = [&](const Leaf& leaf) {
    return sizeof(Leaf) + leaf.codes4.capacity() + leaf.codes8.capacity() + 2 * leaf.codes16.capacity() +
           4 * leaf.codes32.capacity() + leaf.pa.size() + leaf.lcs.payload.capacity() + leaf.lcs.anchors.capacity() +
           leaf.symbol_counts.capacity() + leaf.histogram.capacity();
  };
  std::uint64_t total = 0;
  if (seq.pending_leaf) total += leaf_bytes(*seq.pending_leaf);
  if (seq.pending_split_leaf) total += leaf_bytes(*seq.pending_split_leaf);
  for (const auto& node : seq.pending_nodes) total += sizeof(Node) + node->histogram.capacity();
  total += seq.pending_endpoint_pa.capacity();
  return total;
}

std::uint64_t component_sum(const UnifiedSequence& seq) {
  const auto parts = seq.storage_components();
  return parts.arenas + parts.bwt + parts.pa + parts.lcs + parts.histograms;
}

TEST(UnifiedSequenceStorage, BytesEqualComponentsPlusPendingObjects) {
  SequenceDriver driver({1 << 16, 1, 1, false, 6});
  std::mt19937_64 random(6);
  bool saw_split_preparation = false;
  for (int i = 0; i < 2500; ++i) {
    ASSERT_EQ(driver.seq.storage_bytes(), component_sum(driver.seq));
    const std::uint64_t k = driver.seq.size;
    driver.seq.prepare_insert(k, 2, 0, false, 0);
    saw_split_preparation = saw_split_preparation || driver.seq.pending_split_leaf != nullptr;
    EXPECT_EQ(driver.seq.storage_bytes(), component_sum(driver.seq) + pending_bytes(driver.seq));
    driver.seq.discard_pending();
    ASSERT_EQ(driver.step(static_cast<std::uint32_t>(random() % 5)), "");
  }
  EXPECT_TRUE(saw_split_preparation);
  const auto parts = driver.seq.storage_components();
  EXPECT_GT(parts.bwt, 0u);
  EXPECT_GT(parts.pa, 0u);
  EXPECT_GT(parts.lcs, 0u);
  EXPECT_GT(parts.histograms, 0u);
}

}  // namespace
}  // namespace lumo::rlbwt
