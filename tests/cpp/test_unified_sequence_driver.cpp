// Model-based tests: random, periodic and run-heavy texts stepped through the
// sequence exactly as the row step drives it, compared with a brute-force
// model after every step.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "test_sequence_model.hpp"

namespace lumo::rlbwt::testing {
namespace {

constexpr std::uint64_t kSmall = 1 << 16;             // small constants, 2-byte anchors
constexpr std::uint64_t kSmallWide = 1 << 20;         // small constants, 4-byte anchors
constexpr std::uint64_t kLarge = (1 << 20) + 1;       // large constants

struct RandomCase {
  const char* name;
  std::uint64_t capacity;
  std::uint32_t alphabet;
  std::uint32_t steps;
  std::uint32_t check_every;
  int min_depth;
};

void PrintTo(const RandomCase& c, std::ostream* out) { *out << c.name; }

class RandomTexts : public ::testing::TestWithParam<RandomCase> {};

TEST_P(RandomTexts, MatchModelAndKeepInvariants) {
  const RandomCase& c = GetParam();
  SequenceDriver driver({c.capacity, c.check_every, 3, false, c.alphabet * 7919ull + c.steps});
  std::mt19937_64 random(c.steps ^ c.alphabet);
  for (std::uint32_t i = 0; i < c.steps; ++i) {
    ASSERT_EQ(driver.step(static_cast<std::uint32_t>(random() % c.alphabet)), "");
  }
  ASSERT_EQ(driver.full_check(), "");
  EXPECT_GE(driver.depth, c.min_depth);
  EXPECT_GT(driver.neighbour_lcs_settled, c.steps);  // the leaf settles most sides
}

INSTANTIATE_TEST_SUITE_P(
    Alphabets, RandomTexts,
    ::testing::Values(RandomCase{"binary_small", kSmall, 2, 1500, 1, 2},
                      RandomCase{"four_small_deep", kSmall, 4, 12000, 5, 3},
                      RandomCase{"sixteen_small", kSmallWide, 16, 3000, 3, 2},
                      RandomCase{"three_large_deep", kLarge, 3, 30000, 251, 3}),
    [](const auto& info) { return std::string(info.param.name); });

// The ranks of codes[r] before ends[r] in each driver's row, counted together as a
// batch step counts them (with the rows' totals or without), against each row's
// model: "" when all agree.
std::string ranks_disagree(const std::vector<std::unique_ptr<SequenceDriver>>& drivers,
                           const std::vector<std::uint64_t>& ends, const std::vector<std::uint32_t>& codes,
                           bool with_totals) {
  const auto rows = static_cast<std::uint32_t>(drivers.size());
  std::vector<const UnifiedSequence*> sequences;
  std::vector<std::uint32_t> totals;
  for (const auto& driver : drivers) {
    sequences.push_back(&driver->seq);
    totals.push_back(driver->model.rank(driver->seq.size, codes[totals.size()]));
  }
  std::vector<std::uint32_t> ranks(rows);
  UnifiedSequence::rank_prefixes(sequences.data(), ends.data(), codes.data(), ranks.data(), rows,
                                 with_totals ? totals.data() : nullptr);
  for (std::uint32_t r = 0; r < rows; ++r) {
    const std::uint32_t expected = drivers[r]->model.rank(ends[r], codes[r]);
    if (ranks[r] != expected) {
      return "row " + std::to_string(r) + ": rank " + std::to_string(ranks[r]) + ", model " + std::to_string(expected);
    }
  }
  return "";
}

// Ranks of several rows counted together, as a batch step counts them: rows of every
// code width side by side (so runs of one width are split), more rows than one
// lockstep group, codes present or not, at any position up to the endpoint; then
// their insertion points, located together.
TEST(UnifiedSequenceDriver, RanksOfSeveralRowsAgreeWithEachModel) {
  const std::uint32_t alphabets[] = {2, 5, 200, 3000, 2, 40000, 7, 3000, 300, 2, 5, 200, 3, 40000, 16, 17, 255, 2, 3000};
  std::vector<std::unique_ptr<SequenceDriver>> drivers;
  std::mt19937_64 random(23);
  for (std::uint32_t alphabet : alphabets) {
    drivers.push_back(std::make_unique<SequenceDriver>(DriverOptions{kSmall, 4000, 0, false, alphabet}));
    // Codes of the widest alphabet are spread past 16 bits.
    const std::uint32_t scale = alphabet == 40000 ? 3 : 1;
    for (int i = 0; i < 12000; ++i) {  // deep enough for two node levels
      ASSERT_EQ(drivers.back()->step(static_cast<std::uint32_t>(random() % alphabet) * scale), "");
    }
  }
  ASSERT_FALSE(drivers.front()->seq.nodes[drivers.front()->seq.root].leaf_children);
  const auto rows = static_cast<std::uint32_t>(drivers.size());
  std::vector<const UnifiedSequence*> sequences;
  for (const auto& driver : drivers) sequences.push_back(&driver->seq);
  std::vector<std::uint64_t> ends(rows);
  std::vector<std::uint32_t> codes(rows);
  for (int round = 0; round < 300; ++round) {
    for (std::uint32_t r = 0; r < rows; ++r) {
      const PrefixModel& model = drivers[r]->model;
      const std::uint64_t e = drivers[r]->seq.endpoint_position();
      ends[r] = round % 2 == 0 ? e : random() % (e + 1);
      codes[r] = random() % 4 == 0 ? static_cast<std::uint32_t>(random() % 200000)
                                   : model.text[random() % model.text.size()];
    }
    // Every third round gives no totals, so the root's children are counted from the left.
    ASSERT_EQ(ranks_disagree(drivers, ends, codes, round % 3 != 0), "") << "round " << round;
    // Insertion points located together (the end and one past it included): the PA
    // values around each, read through the location a row keeps, are the model's.
    for (std::uint32_t r = 0; r < rows; ++r) {
      const std::uint64_t size = drivers[r]->seq.size;
      ends[r] = round % 5 == 0 ? size + round % 2 : random() % (size + 1);
    }
    for (std::uint32_t first = 0; first < rows; first += UnifiedSequence::kRankRows) {
      const std::uint32_t count = std::min(UnifiedSequence::kRankRows, rows - first);
      UnifiedSequence::locate_insertions(sequences.data() + first, ends.data() + first, count);
    }
    for (std::uint32_t r = 0; r < rows; ++r) {
      const std::uint64_t k = ends[r];
      const std::vector<std::uint32_t>& order = drivers[r]->model.order;
      if (k > order.size()) continue;
      const UnifiedSequence::NeighbourPa found = drivers[r]->seq.neighbour_pa(k);
      ASSERT_EQ(found.before, k > 0 ? order[k - 1] : 0) << "row " << r << " position " << k;
      ASSERT_EQ(found.at, k < order.size() ? order[k] : 0) << "row " << r << " position " << k;
    }
  }
}

// The rows of one group descend a level at a time together, and rows of different
// depths finish their walks at different levels: here the group's last rows are the
// shallowest, so they finish first (a root leaf, one node level, two).
TEST(UnifiedSequenceDriver, RanksOfRowsOfDifferentDepthsAgreeWithEachModel) {
  const int lengths[] = {12000, 3000, 300};
  std::vector<std::unique_ptr<SequenceDriver>> drivers;
  std::mt19937_64 random(29);
  for (std::uint32_t r = 0; r < 14; ++r) {
    drivers.push_back(std::make_unique<SequenceDriver>(DriverOptions{kSmall, 4000, 0, false, 3000}));
    for (int i = 0; i < lengths[r % 3]; ++i) ASSERT_EQ(drivers.back()->step(random() % 3000), "");
  }
  ASSERT_FALSE(drivers[0]->seq.nodes[drivers[0]->seq.root].leaf_children);
  ASSERT_TRUE(drivers[1]->seq.nodes[drivers[1]->seq.root].leaf_children);
  ASSERT_TRUE(drivers[2]->seq.root_is_leaf);
  std::vector<std::uint64_t> ends(drivers.size());
  std::vector<std::uint32_t> codes(drivers.size());
  for (int round = 0; round < 200; ++round) {
    for (std::size_t r = 0; r < drivers.size(); ++r) {
      const PrefixModel& model = drivers[r]->model;
      ends[r] = random() % (drivers[r]->seq.endpoint_position() + 1);
      codes[r] = model.text[random() % model.text.size()];
    }
    ASSERT_EQ(ranks_disagree(drivers, ends, codes, round % 2 != 0), "") << "round " << round;
  }
}

// Four tree levels: the root keeps no counts per child, the two node levels below it
// do (the upper one also of the codes from 64 on). A rank with the row's total counts the root's children from the right and takes
// off the path child's whole count, which the path child then answers from its counts
// per child; the driver checks that rank at every step once the root has split.
TEST(UnifiedSequenceDriver, RanksThroughNodesWithAndWithoutCodeCounts) {
  std::vector<std::unique_ptr<SequenceDriver>> drivers;
  drivers.push_back(std::make_unique<SequenceDriver>(DriverOptions{kSmallWide, 35000, 0, false, 101}));
  SequenceDriver& driver = *drivers.front();
  std::mt19937_64 random(31);
  // Codes 0-127: half of them below the bound of the counted codes.
  for (int i = 0; i < 70000; ++i) ASSERT_EQ(driver.step(random() % 128), "") << "step " << i;
  ASSERT_EQ(driver.full_check(), "");
  ASSERT_GE(driver.depth, 4);
  const UnifiedSequence& seq = driver.seq;
  ASSERT_FALSE(seq.nodes[seq.root].tables_codes);
  // Every parent of parents of leaves took its rows for the codes from 64 on when it was made.
  for (const Node& node : seq.nodes) {
    if (node.tables_codes && !node.leaf_children) {
      ASSERT_EQ(node.more_code_rows, UnifiedSequence::more_code_rows_for(seq.code_width));
    }
  }
  std::vector<std::uint64_t> ends(1);
  std::vector<std::uint32_t> codes(1);
  for (int round = 0; round < 400; ++round) {
    ends[0] = random() % (seq.endpoint_position() + 1);
    codes[0] = random() % 128;
    ASSERT_EQ(ranks_disagree(drivers, ends, codes, round % 2 != 0), "") << "round " << round;
  }
}

TEST(UnifiedSequenceDriver, SmallModelSelfCheck) {
  SequenceDriver driver({kSmall, 1, 3, true, 5});
  std::mt19937_64 random(5);
  for (int i = 0; i < 700; ++i) ASSERT_EQ(driver.step(random() % 3), "");
}

}  // namespace
}  // namespace lumo::rlbwt::testing

namespace lumo::rlbwt::testing {
namespace {

// Steps `code` until the last leaf is full, so the next appended position splits it.
std::string fill_last_leaf(SequenceDriver& driver, std::uint32_t code, bool with_full_parent) {
  for (int guard = 0; guard < 200000; ++guard) {
    const UnifiedSequence& seq = driver.seq;
    const Leaf& last = seq.leaves[seq.last_leaf];
    const bool parent_full = last.parent != kNoId && seq.nodes[last.parent].child_count == kNodeFanout;
    if (last.size == seq.leaf_capacity && (!with_full_parent || parent_full)) return "";
    const std::string problem = driver.step(code);
    if (!problem.empty()) return problem;
  }
  return "last leaf never filled";
}

TEST(UnifiedSequenceWidening, EveryWidthWhileSplitsArePrepared) {
  // Each new code is the largest so far, so it appends to the last leaf; the
  // fixture makes that leaf full (and its parent full) so the widening step
  // also splits the leaf and the node above it.
  SequenceDriver driver({kSmall, 17, 2, false, 3});
  ASSERT_EQ(fill_last_leaf(driver, 5, true), "");
  const std::size_t nodes_before = driver.seq.nodes.size();
  ASSERT_EQ(driver.step(16), "");
  EXPECT_EQ(driver.seq.code_width, 1u);
  EXPECT_GE(driver.seq.nodes.size(), nodes_before + 2) << "leaf split, parent split and a new root";
  ASSERT_EQ(driver.full_check(), "");

  ASSERT_EQ(fill_last_leaf(driver, 16, true), "");
  ASSERT_EQ(driver.step(256), "");
  EXPECT_EQ(driver.seq.code_width, 2u);
  ASSERT_EQ(driver.full_check(), "");

  ASSERT_EQ(fill_last_leaf(driver, 256, false), "");
  ASSERT_EQ(driver.step(65536), "");
  EXPECT_EQ(driver.seq.code_width, 4u);
  ASSERT_EQ(driver.full_check(), "");

  std::mt19937_64 random(11);
  const std::uint32_t pool[] = {5, 16, 256, 65536, 0xFFFFFFFFu, 7, 300};
  for (int i = 0; i < 1500; ++i) ASSERT_EQ(driver.step(pool[random() % 7]), "");
  ASSERT_EQ(driver.full_check(), "");
}

TEST(UnifiedSequenceWidening, RandomCodesPastEveryWidthBoundary) {
  // Codes arrive from ever wider ranges, jumping straight from 4-bit codes to
  // 32-bit ones in the second case.
  for (const bool jump : {false, true}) {
    SequenceDriver driver({kSmallWide, 3, 3, false, jump ? 21u : 22u});
    std::mt19937_64 random(jump ? 1 : 2);
    std::vector<std::uint32_t> pool = {0, 1, 2, 15};
    const std::vector<std::uint32_t> arrivals =
        jump ? std::vector<std::uint32_t>{4000000000u, 70000, 300, 17}
             : std::vector<std::uint32_t>{17, 255, 256, 65535, 65536, 1u << 31};
    std::size_t next_arrival = 0;
    for (int i = 0; i < 4000; ++i) {
      if (i % 500 == 499 && next_arrival < arrivals.size()) pool.push_back(arrivals[next_arrival++]);
      ASSERT_EQ(driver.step(pool[random() % pool.size()]), "") << (jump ? "jump" : "steps");
    }
    ASSERT_EQ(driver.full_check(), "");
    EXPECT_EQ(driver.seq.code_width, 4u);
  }
}

TEST(UnifiedSequenceRuns, LongRunsOverflowNarrowCountersInLargeLeaves) {
  SequenceDriver driver({kLarge, 97, 2, false, 8});
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(driver.step(9), "");
  // Several codes each past 256 occurrences inside one 2048-position leaf.
  for (int round = 0; round < 3; ++round) {
    for (std::uint32_t code : {1u, 2u, 3u, 4u}) {
      for (int i = 0; i < 300; ++i) ASSERT_EQ(driver.step(code), "");
    }
  }
  ASSERT_EQ(driver.full_check(), "");
  EXPECT_GE(driver.max_overflow_entries, 2);
}

TEST(UnifiedSequencePeriodic, LargeLcsValuesUseEveryCompactMode) {
  std::set<int> modes;
  struct Periodic {
    std::uint64_t capacity;
    std::vector<std::uint32_t> period;
    int steps;
    bool perturbed;
  };
  const Periodic cases[] = {
      {kSmall, {1, 2, 3}, 6000, true},
      {kSmall, {4, 1, 1, 4, 2, 4, 1}, 5000, true},
      {kSmall, {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3, 2, 3, 8, 4}, 8000, false},
      {kLarge, {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3, 2, 3, 8, 4}, 8000, true},
  };
  for (const Periodic& c : cases) {
    SequenceDriver driver({c.capacity, 13, 2, false, 4});
    std::mt19937_64 random(c.steps);
    for (int i = 0; i < c.steps; ++i) {
      // An occasional foreign code breaks the period and scatters LCS values.
      const std::uint32_t code = c.perturbed && random() % 97 == 0 ? 10 + random() % 3 : c.period[i % c.period.size()];
      ASSERT_EQ(driver.step(code), "");
    }
    ASSERT_EQ(driver.full_check(), "");
    modes.insert(driver.modes_seen.begin(), driver.modes_seen.end());
  }
  for (int mode : {0, 1, 2, 4, 5, 6}) EXPECT_TRUE(modes.count(mode)) << "mode " << mode << " never used";
}

TEST(UnifiedSequencePeriodic, LcsPast65535UsesWordMode) {
  // Two interleaved periods: neighbours inside one class differ by the period
  // (deltas), class boundaries jump, so leaves straddling a boundary with values
  // past 65535 need 32-bit entries.
  SequenceDriver driver({kLarge, 4099, 1, false, 6});
  const std::uint32_t block[] = {1, 2, 1, 3, 2, 2, 1, 4, 3, 1, 1, 2, 4, 4, 2, 3, 1, 3, 3, 4,
                                 2, 1, 4, 2, 3, 3, 2, 4, 1, 1, 3, 2, 4, 3, 1, 2, 2, 3, 4, 1};
  for (int i = 0; i < 70000; ++i) ASSERT_EQ(driver.step(block[i % 40]), "");
  ASSERT_EQ(driver.full_check(), "");
  EXPECT_TRUE(driver.modes_seen.count(3));
}

}  // namespace
}  // namespace lumo::rlbwt::testing
