/*
 * Checks the search that, after each token of a row, lists earlier positions where the longest
 * suffixes of the text so far also ended. Storage owns the flat arrays of a batch, arrays() lends
 * them to CandidateRows as raw pointers, and step_row() writes its hits through Table::slots() and
 * returns their count. Results are compared with hand-worked values, with naive_candidates() or
 * with a second Storage fed the same tokens. Other tests cover the occurrence lists, reset after
 * an exception, prefilling, query plans and the overlap check. The tests feed each row with t
 * counting up from 0 and call reset_row() before starting a row again.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "candidate/buffer_overlap.hpp"
#include "candidate/candidate_rows.hpp"
#include "candidate/occurrence_tag.hpp"

namespace lumo {
namespace {

// Host-like storage for a few rows, initialised the way the host hands it over.
struct Storage {
  CandidateShape shape;
  std::vector<std::int64_t> history, edge_token, hash_token, occurrences, frequency, lazy_prefix, lazy_delta;
  std::vector<std::int32_t> head, edge_target, edge_next, hash_state, hash_edge, suffix_link, length,
      lct_left, lct_right, lct_parent, occurrence_size, lazy_size, lct_stack, last, size, edge_count;

  Storage(std::int64_t rows, std::int64_t max_length, std::int64_t k, std::int64_t r,
          std::int64_t states = -1, std::int64_t edges = -1, std::int64_t slots = -1) {
    // A capacity that is not positive picks the default. With max_length 8 that gives 18 states
    // and 28 edges per row, while the 1024 hash slots do not depend on the length. Tests that need
    // a capacity error pass small values.
    shape = {rows, max_length, k, r, states > 0 ? states : 2 * max_length + 2,
             edges > 0 ? edges : 3 * max_length + 4, slots > 0 ? slots : 1024};
    // The rows of a batch share each array, so totals are rows times the capacity of one row.
    const auto s = static_cast<std::size_t>(rows * shape.state_capacity);
    const auto e = static_cast<std::size_t>(rows * shape.edge_capacity);
    const auto h = static_cast<std::size_t>(rows * shape.hash_capacity);
    history.assign(static_cast<std::size_t>(rows * max_length), 0);
    edge_token.assign(e, 0);
    edge_target.assign(e, -1);
    edge_next.assign(e, -1);
    hash_state.assign(h, -1);
    hash_token.assign(h, 0);
    hash_edge.assign(h, -1);
    // -1 stands for an absent link, because 0 is a valid state number (the root).
    for (auto* v : {&head, &suffix_link, &lct_left, &lct_right, &lct_parent}) v->assign(s, -1);
    for (auto* v : {&length, &occurrence_size, &lazy_size, &lct_stack}) v->assign(s, 0);
    frequency.assign(s, 0);
    lazy_delta.assign(s, 0);
    // Each state has room for r entries; the matching size array tells how many are in use.
    occurrences.assign(s * static_cast<std::size_t>(r), -1);
    lazy_prefix.assign(s * static_cast<std::size_t>(r), -1);
    last.assign(static_cast<std::size_t>(rows), 0);
    // A new row already holds one state, the root at number 0, so size starts at 1 while last is
    // 0.
    size.assign(static_cast<std::size_t>(rows), 1);
    edge_count.assign(static_cast<std::size_t>(rows), 0);
  }

  // Lends pointers into the vectors, so this Storage must outlive their user and its vectors must
  // not be resized meanwhile. The order has to follow the members of CandidateArrays: many
  // neighbours share a type, and swapping two of them would still compile.
  CandidateArrays arrays() {
    return {history.data(),     head.data(),       edge_token.data(),  edge_target.data(),
            edge_next.data(),   hash_state.data(), hash_token.data(),  hash_edge.data(),
            suffix_link.data(), length.data(),     lct_left.data(),    lct_right.data(),
            lct_parent.data(),  occurrences.data(), occurrence_size.data(), frequency.data(),
            lazy_prefix.data(), lazy_size.data(),  lazy_delta.data(),  lct_stack.data(),
            last.data(),        size.data(),       edge_count.data()};
  }
};

// One reported hit, gathered from the four parallel columns of Table so that whole hits can be
// compared at once.
struct Found {
  std::int64_t source, length, state, frequency;
};

// Output columns for step_row(), which writes through the pointers from slots(). The width must
// hold the largest possible answer, k groups of r positions, so the tests pass at least k * r.
struct Table {
  explicit Table(std::int64_t width) : source(width), length(width), state(width), frequency(width) {}
  CandidateSlots slots() { return {source.data(), length.data(), state.data(), frequency.data()}; }
  // Copies only the first count entries; what lies after them is not part of the answer and is
  // left out of comparisons.
  std::vector<Found> first(std::int32_t count) const {
    std::vector<Found> found;
    for (std::int32_t i = 0; i < count; ++i) found.push_back({source[i], length[i], state[i], frequency[i]});
    return found;
  }
  std::vector<std::int64_t> source, length, state, frequency;
};

// EXPECT_EQ on vectors of Found needs this operator, and it must live in the same namespace as
// Found to be found.
bool operator==(const Found& a, const Found& b) {
  return std::tie(a.source, a.length, a.state, a.frequency) == std::tie(b.source, b.length, b.state, b.frequency);
}

// Naive answer: group suffix lengths by their earlier end positions, longest first.
std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>> naive_candidates(
    const std::vector<std::int64_t>& text, std::int64_t k, std::int64_t r) {
  // i is the index of the newest token. The text must not be empty, since i would be -1 and the
  // vector size below would wrap to a huge number.
  const auto i = static_cast<std::int64_t>(text.size()) - 1;
  std::vector<std::int64_t> match(static_cast<std::size_t>(i), 0);
  std::int64_t longest = 0;
  // match[j] becomes the length of the common suffix of the texts ending at j and at i. The bound
  // match[j] <= j stops at the start of the text, so match[j] is at most j + 1.
  for (std::int64_t j = 0; j < i; ++j) {
    while (match[j] <= j && text[j - match[j]] == text[i - match[j]]) ++match[j];
    longest = std::max(longest, match[j]);
  }
  std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>> out;
  std::set<std::int64_t> reported;
  std::vector<std::int64_t> previous;
  std::int64_t groups = 0;
  // For 5, 7, 5, 7 only j = 1 matches, with length 2. Length 2 yields the hit (1, 2, 1); length 1
  // has the same ends and is skipped, so that one hit is the whole answer.
  for (std::int64_t l = longest; l > 0 && groups < k; --l) {
    std::vector<std::int64_t> ends;
    // Walking j downwards puts the newest end first, which is the order the hits are expected in.
    for (std::int64_t j = i - 1; j >= 0; --j) {
      if (match[j] >= l) ends.push_back(j);
    }
    // Lengths that occur at the same ends form one group. As l falls, the group is met first at
    // its greatest length, and that is the length reported.
    if (ends == previous) continue;
    previous = ends;
    ++groups;
    // The cut to r limits the positions but not the frequency, which stays ends.size(). A position
    // already reported for a longer length is left out, yet it still uses up one of the r places,
    // so a group can add no hit and still count towards k.
    for (std::int64_t x = 0; x < std::min<std::int64_t>(r, ends.size()); ++x) {
      if (reported.insert(ends[x]).second) out.emplace_back(ends[x], l, static_cast<std::int64_t>(ends.size()));
    }
  }
  return out;
}

// Node 1 first receives {5}, then {9, 8}; the newer list goes in front, giving 9, 8, 5 with a
// count of 1 + 2 = 3. The same list and count are also kept as pending values for the children,
// which push() hands on later.
TEST(OccurrenceTag, PrependsCutsAndCounts) {
  Storage store(1, 8, 1, 4);
  OccurrenceTag tag({store.occurrences.data(), store.occurrence_size.data(), store.frequency.data(),
                     store.lazy_prefix.data(), store.lazy_size.data(), store.lazy_delta.data(), 4});
  const std::int64_t five = 5;
  tag.apply(1, &five, 1, 1);
  const std::int64_t newer[] = {9, 8};
  tag.apply(1, newer, 2, 2);
  EXPECT_EQ(std::vector<std::int64_t>(tag.occurrences(1), tag.occurrences(1) + 3), (std::vector<std::int64_t>{9, 8, 5}));
  EXPECT_EQ(tag.frequency(1), 3);
  EXPECT_EQ(store.lazy_size[1], 3);
  EXPECT_EQ(store.lazy_delta[1], 3);

  // Only the count moves, and an empty tag changes nothing.
  tag.apply(1, nullptr, 0, 5);
  tag.apply(1, nullptr, 0, 0);
  EXPECT_EQ(tag.occurrence_size(1), 3);
  EXPECT_EQ(tag.frequency(1), 8);
  tag.apply(-1, newer, 2, 2);  // a missing child

  // A push hands the pending list to both children once and clears it.
  tag.push(1, 2, -1, NodeCheck{static_cast<std::int32_t>(store.shape.state_capacity)});
  // The repeated push finds nothing pending. If the first one had not cleared the list, child 2
  // would reach a count of 16 instead of 8. The -1 is an absent second child.
  tag.push(1, 2, -1, NodeCheck{static_cast<std::int32_t>(store.shape.state_capacity)});
  EXPECT_EQ(tag.occurrence_size(2), 3);
  EXPECT_EQ(tag.frequency(2), 8);
  EXPECT_EQ(store.lazy_size[1], 0);
  EXPECT_EQ(store.lazy_delta[1], 0);
}

TEST(OccurrenceTag, KeepsOnlyTheNewestR) {
  Storage store(1, 8, 1, 2);
  OccurrenceTag tag({store.occurrences.data(), store.occurrence_size.data(), store.frequency.data(),
                     store.lazy_prefix.data(), store.lazy_size.data(), store.lazy_delta.data(), 2});
  // Positions 0 to 3 arrive one by one with room for two: 3 and 2 remain, while the frequency
  // still counts all four.
  for (std::int64_t p = 0; p < 4; ++p) tag.apply(0, &p, 1, 1);
  EXPECT_EQ(tag.occurrence_size(0), 2);
  EXPECT_EQ(tag.occurrences(0)[0], 3);
  EXPECT_EQ(tag.occurrences(0)[1], 2);
  EXPECT_EQ(tag.frequency(0), 4);
  const std::int64_t three[] = {20, 19, 18};  // longer than R: the oldest is dropped
  tag.apply(1, three, 3, 3);
  EXPECT_EQ(tag.occurrence_size(1), 2);
  EXPECT_EQ(tag.occurrences(1)[1], 19);
}

// Steps through 5, 7, 5, 7 and then, after a reset, 1, 2, 2, with state numbers worked out by
// hand. The numbers depend on the order in which states are created, so a change in that order
// breaks this test even if the hits stay right.
TEST(CandidateRows, WorkedExamples) {
  Storage store(1, 8, 2, 2);
  CandidateRows rows(store.arrays(), store.shape);
  Table table(4);
  std::vector<std::int32_t> counts;
  for (std::int64_t t = 0; t < 4; ++t) {
    counts.push_back(rows.step_row(0, t % 2 == 0 ? 5 : 7, t, true, table.slots()));
    if (t == 2) EXPECT_EQ(table.first(1), (std::vector<Found>{{0, 1, 1, 1}}));
  }
  EXPECT_EQ(counts, (std::vector<std::int32_t>{0, 0, 1, 1}));
  EXPECT_EQ(table.first(1), (std::vector<Found>{{1, 2, 2, 1}}));
  // Four tokens add four states to the root without a clone. The five edges are two from the root
  // and one each from states 1, 2 and 3.
  EXPECT_EQ(std::make_tuple(store.size[0], store.last[0], store.edge_count[0]), std::make_tuple(5, 4, 5));

  // 1, 2, 2 clones state 2 into state 4 and reports through the clone.
  rows.reset_row(0);
  rows.step_row(0, 1, 0, true, table.slots());
  rows.step_row(0, 2, 1, true, table.slots());
  // The root's edge on 2 leads to state 2, whose length is 2 and not 1, so the suffix "2" needs a
  // state of its own. The new token takes state 3 and the clone takes state 4; last stays on 3,
  // because the clone is not the end of the text.
  ASSERT_EQ(rows.step_row(0, 2, 2, true, table.slots()), 1);
  EXPECT_EQ(table.first(1), (std::vector<Found>{{1, 1, 4, 1}}));
  EXPECT_EQ(std::make_tuple(store.size[0], store.last[0], store.edge_count[0]), std::make_tuple(5, 3, 5));
  TransitionRow transitions{store.head.data(), store.edge_token.data(), store.edge_target.data(),
                            store.edge_next.data(), store.hash_state.data(), store.hash_token.data(),
                            store.hash_edge.data(), store.shape.edge_capacity, store.shape.hash_capacity,
                            nullptr};
  // The root's edge on token 2 must now lead to the clone and no longer to state 2.
  EXPECT_EQ(store.edge_target[find_transition(transitions, 0, 2)], 4);
}

// Runs the same tokens with and without collecting. A silent step must return 0 and leave the
// output alone, but still advance the row so that a later collecting step gives the full answer.
TEST(CandidateRows, WithoutCollectOutputsStayAndStateAdvances) {
  Storage gathered(1, 16, 2, 3), silent(1, 16, 2, 3);
  CandidateRows a(gathered.arrays(), gathered.shape), b(silent.arrays(), silent.shape);
  Table ta(6), tb(6);
  // 77 is a sentinel that is no position in this text, so any write by a silent step would show.
  std::fill(tb.source.begin(), tb.source.end(), 77);
  const std::int64_t text[] = {3, 1, 3, 1, 3, 3, 1};
  for (std::int64_t t = 0; t < 7; ++t) {
    a.step_row(0, text[t], t, true, ta.slots());
    EXPECT_EQ(b.step_row(0, text[t], t, false, tb.slots()), 0);
  }
  EXPECT_EQ(tb.source, std::vector<std::int64_t>(6, 77));
  EXPECT_EQ(gathered.frequency, silent.frequency);
  EXPECT_EQ(gathered.suffix_link, silent.suffix_link);
  // Both rows answer the next step alike, whatever their trees look like inside.
  const std::int32_t n = a.step_row(0, 3, 7, true, ta.slots());
  ASSERT_EQ(b.step_row(0, 3, 7, true, tb.slots()), n);
  EXPECT_EQ(ta.first(n), tb.first(n));
}

TEST(CandidateRows, MatchesNaiveOracleOnRandomStreams) {
  std::mt19937_64 random(7);
  for (std::int64_t trial = 0; trial < 60; ++trial) {
    // k and r each run through 1 to 3, and all nine pairs occur because r changes only every third
    // trial. Trial 5, for example, has k = 3, r = 2 and four different tokens.
    const std::int64_t k = 1 + trial % 3, r = 1 + (trial / 3) % 3, alphabet = 2 + trial % 3;
    const std::int64_t steps = 40;
    Storage store(2, steps, k, r);
    CandidateRows rows(store.arrays(), store.shape);
    Table table(k * r);
    std::vector<std::vector<std::int64_t>> texts(2);
    for (std::int64_t t = 0; t < steps; ++t) {
      // Two rows advance in turn with different texts, so a write that strays into the other row
      // shows up as a wrong answer.
      for (std::int64_t row = 0; row < 2; ++row) {
        const auto token = static_cast<std::int64_t>(random() % alphabet) - 1;  // -1 is a token too
        texts[row].push_back(token);
        const std::int32_t n = rows.step_row(row, token, t, true, table.slots());
        const auto expected = naive_candidates(texts[row], k, r);
        // The count has to agree before the loop, which indexes expected up to n.
        ASSERT_EQ(n, static_cast<std::int32_t>(expected.size())) << "trial " << trial << " step " << t;
        for (std::int32_t i = 0; i < n; ++i) {
          EXPECT_EQ(std::make_tuple(table.source[i], table.length[i], table.frequency[i]), expected[i]);
          // The oracle knows no states, so the state is checked through its stored length. State
          // numbers are local to a row, hence the offset by row times the capacity.
          EXPECT_EQ(store.length[row * store.shape.state_capacity + table.state[i]], table.length[i]);
        }
      }
    }
  }
}

// A step that fails halfway must leave nothing behind once the row is reset: slots at
// and above `size` are taken as fresh states later, stale lists and all.
TEST(CandidateRows, ResetAfterAFailedCloneLeavesACleanRow) {
  const struct {
    std::int64_t states, edges;
    const char* message;
  } cases[] = {
      {4, 16, "state capacity exceeded"},     // no slot for the clone of 1, 2, 2
      {16, 4, "transition capacity exceeded"},  // the clone's copied edge does not fit
  };
  for (const auto& c : cases) {
    // fresh is never stepped; it shows what the arrays must look like after the reset.
    Storage store(1, 8, 2, 2, c.states, c.edges), fresh(1, 8, 2, 2, c.states, c.edges);
    CandidateRows rows(store.arrays(), store.shape);
    Table table(4);
    rows.step_row(0, 1, 0, true, table.slots());
    rows.step_row(0, 2, 1, true, table.slots());
    try {
      rows.step_row(0, 2, 2, true, table.slots());
      ADD_FAILURE() << c.message;
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
    // The root and two finished states are counted, but the failed step has already written into
    // slot 3. A reset that cleared only the slots below size would miss it.
    EXPECT_EQ(store.size[0], 3);
    rows.reset_row(0);
    EXPECT_TRUE(rows.row_is_empty(0));
    EXPECT_EQ(store.head, fresh.head) << c.message;
    EXPECT_EQ(store.suffix_link, fresh.suffix_link) << c.message;
    EXPECT_EQ(store.length, fresh.length) << c.message;
    EXPECT_EQ(store.lct_left, fresh.lct_left) << c.message;
    EXPECT_EQ(store.lct_right, fresh.lct_right) << c.message;
    EXPECT_EQ(store.lct_parent, fresh.lct_parent) << c.message;
    EXPECT_EQ(store.occurrence_size, fresh.occurrence_size) << c.message;
    EXPECT_EQ(store.frequency, fresh.frequency) << c.message;
    EXPECT_EQ(store.lazy_size, fresh.lazy_size) << c.message;
    EXPECT_EQ(store.lazy_delta, fresh.lazy_delta) << c.message;
    EXPECT_EQ(store.hash_state, fresh.hash_state) << c.message;

    std::vector<std::int64_t> text;
    // Reuses the slots that the failed step touched. A run of equal tokens makes one state and one
    // edge per step and no clone, so three steps fill four states and four steps fill four edges
    // without exceeding either limit.
    for (std::int64_t t = 0; t + 1 < std::min<std::int64_t>(c.states, 5); ++t) {
      text.push_back(9);
      const std::int32_t n = rows.step_row(0, 9, t, true, table.slots());
      const auto expected = naive_candidates(text, 2, 2);
      ASSERT_EQ(n, static_cast<std::int32_t>(expected.size())) << c.message << " step " << t;
      for (std::int32_t i = 0; i < n; ++i) {
        EXPECT_EQ(std::make_tuple(table.source[i], table.length[i], table.frequency[i]), expected[i]);
      }
    }
  }
}

// Distinct tokens add one edge at the first step and two at each later one, so the third step
// already needs five slots. All 16 tokens would take 17 states and 31 edges, below those limits,
// which leaves the hash table as the only one that can run out.
TEST(CandidateRows, FullHashTableReportsCapacity) {
  Storage store(1, 16, 1, 1, -1, 64, 4);  // four slots for up to 64 edges
  CandidateRows rows(store.arrays(), store.shape);
  Table table(1);
  try {
    for (std::int64_t t = 0; t < 16; ++t) rows.step_row(0, t, t, true, table.slots());
    FAIL() << "a full hash table went unnoticed";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "transition capacity exceeded");
  }
}

// Prefilling at chosen positions must give the same hits as a prefill of the whole text, read at
// those positions.
TEST(CandidateRows, PrefillSelectedMatchesPrefillAtQueriedPositions) {
  const std::int64_t text[] = {5, 7, 5, 7, 5, 5, 7};
  const std::int64_t positions = 7, width = 4;
  Storage all(1, 8, 2, 2), some(1, 8, 2, 2);
  CandidateRows rows_all(all.arrays(), all.shape), rows_some(some.arrays(), some.shape);
  std::vector<std::int64_t> src(positions * width), len(positions * width), st(positions * width), fr(positions * width);
  std::vector<std::int32_t> count(positions);
  CandidateTables full{src.data(), len.data(), st.data(), fr.data(), count.data()};
  full.fill_empty(positions, width);
  rows_all.prefill_row(0, text, positions, full);

  // The queries are out of order on purpose: the plan visits them as 2, 4, 6, but each result
  // belongs in the column where its query stood, so position 6 fills column 0.
  const std::int64_t queries[] = {6, 2, 4};
  const QueryPlan plan = build_query_plan(queries, 1, 3, positions);
  std::vector<std::int64_t> qs(3 * width), ql(3 * width), qst(3 * width), qf(3 * width);
  std::vector<std::int32_t> qc(3);
  CandidateTables selected{qs.data(), ql.data(), qst.data(), qf.data(), qc.data()};
  selected.fill_empty(3, width);
  rows_some.prefill_selected_row(0, text, positions, plan, selected);
  for (std::int64_t column = 0; column < 3; ++column) {
    const std::int64_t t = queries[column];
    EXPECT_EQ(qc[column], count[t]);
    // Compares the full width, including the places after the last hit, which both tables got from
    // fill_empty().
    for (std::int64_t i = 0; i < width; ++i) {
      EXPECT_EQ(qs[column * width + i], src[t * width + i]);
      EXPECT_EQ(ql[column * width + i], len[t * width + i]);
      EXPECT_EQ(qst[column * width + i], st[t * width + i]);
      EXPECT_EQ(qf[column * width + i], fr[t * width + i]);
    }
  }
}

// Each plan entry is a position followed by its original column, sorted within its row: 3, 0, 2
// becomes {0, 1}, {2, 2}, {3, 0}. Position 0 occurs in both rows, which is allowed, as only
// repeats inside one row are rejected.
TEST(QueryPlan, SortsEachRowAndRejectsBadQueries) {
  const std::int64_t queries[] = {3, 0, 2, 1, 2, 0};
  const QueryPlan plan = build_query_plan(queries, 2, 3, 4);
  EXPECT_EQ(plan, (QueryPlan{{0, 1}, {2, 2}, {3, 0}, {0, 2}, {1, 0}, {2, 1}}));
  const struct {
    std::vector<std::int64_t> queries;
    const char* message;
  } cases[] = {
      {{2, 2}, "query_positions must be unique within each batch row"},
      {{4, 0}, "query_positions values must be in [0, N)"},
      {{-1, 0}, "query_positions values must be in [0, N)"},
  };
  for (const auto& c : cases) {
    try {
      build_query_plan(c.queries.data(), 1, 2, 4);
      ADD_FAILURE() << c.message;
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
}

TEST(ValidateDisjoint, ReportsCallOverlapsBeforeStorageOverlaps) {
  // Extents are half open, so a and b touch at 108 without overlapping, and the empty extent
  // inside a overlaps nothing.
  const ByteExtent a{100, 108}, b{108, 116}, inside_a{104, 112}, empty{104, 104}, state{200, 300};
  const ByteExtent touching_state{192, 200}, in_state{296, 304};
  const struct {
    std::vector<ByteExtent> buffers;
    const char* message;  // nullptr: accepted
  } cases[] = {
      {{a, b, touching_state}, nullptr},
      {{a, empty, b}, nullptr},
      {{a, inside_a}, "tokens and output buffers must not overlap"},
      {{a, a}, "tokens and output buffers must not overlap"},
      {{in_state, a}, "tokens and output buffers must not overlap candidate state storage"},
      {{in_state, a, a}, "tokens and output buffers must not overlap"},
  };
  const std::vector<ByteExtent> storage{state, {0, 0}};
  for (const auto& c : cases) {
    if (c.message == nullptr) {
      EXPECT_NO_THROW(validate_disjoint(c.buffers, storage));
      continue;
    }
    try {
      validate_disjoint(c.buffers, storage);
      ADD_FAILURE() << c.message;
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
}

}  // namespace
}  // namespace lumo
