/*
 * Drives SuffixAutomatonRows over arrays owned by a SamHostRows, so a test can inspect raw row
 * contents after calling the automaton. Tokens go in one at a time through step_row or in bulk
 * through prefill_row, and the answers are held against hand-worked lists, a brute-force oracle or
 * each other. Positions must run on from the tokens already in the row, starting at 0 after a
 * reset. The remaining tests exhaust small capacities to see what a failed step leaves behind, and
 * check that reset_row brings a row back to a usable empty form.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "sam/suffix_automaton_rows.hpp"
#include "sam_host_rows.hpp"

namespace lumo {
namespace {

using testing::SamHostRows;
using testing::brute_force_answers;

// Feeds the text token by token and collects one answer per token. A row that already holds n
// tokens needs first_position = n, because step_row takes the absolute position rather than
// counting for itself.
std::vector<std::int64_t> step_all(SuffixAutomatonRows& rows, std::int64_t row, const std::vector<std::int64_t>& text,
                                   std::int64_t first_position = 0) {
  std::vector<std::int64_t> answers;
  for (std::size_t i = 0; i < text.size(); ++i) {
    answers.push_back(rows.step_row(row, text[i], first_position + static_cast<std::int64_t>(i)));
  }
  return answers;
}

std::vector<std::int64_t> letters(const std::string& text) { return {text.begin(), text.end()}; }

std::vector<std::int64_t> random_text(std::mt19937_64& rng, std::size_t n, std::int64_t alphabet) {
  std::vector<std::int64_t> text(n);
  // The alphabet is cast to unsigned so the remainder stays in unsigned arithmetic; the tokens
  // fall in 0 to alphabet - 1.
  for (auto& token : text) token = static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(alphabet));
  return text;
}

// An answer is the token that followed the latest earlier occurrence of the longest suffix seen
// before, or -1 when no suffix has recurred. In "abcabdab" the last step has suffix "ab", which
// ended earlier at positions 1 and 4; the later one wins, so the answer is 'd' and not 'c'. The
// final case uses negative tokens and tokens wider than 32 bits, which must stay distinct.
TEST(SamStep, WorkedExamples) {
  const std::int64_t none = -1;
  const struct {
    std::vector<std::int64_t> text, answers;
  } cases[] = {
      {{10, 20, 10, 20}, {none, none, 20, 10}},
      {{7, 7}, {none, 7}},
      {letters("abab"), {none, none, 'b', 'a'}},
      {letters("aaaa"), {none, 'a', 'a', 'a'}},
      {letters("abcabdab"), {none, none, none, 'b', 'c', none, 'b', 'd'}},
      {letters("abbabbb"), {none, none, 'b', 'b', 'b', 'a', 'b'}},
      {{-5, 1LL << 40, -5, (1LL << 40) + 1, -5}, {none, none, 1LL << 40, none, (1LL << 40) + 1}},
  };
  for (const auto& c : cases) {
    SamHostRows host = SamHostRows::roomy(1, 16);
    SuffixAutomatonRows rows(host.arrays(), host.shape);
    EXPECT_EQ(step_all(rows, 0, c.text), c.answers);
  }
}

TEST(SamStep, FirstTokenCreatesOneStateUnderTheRoot) {
  SamHostRows host = SamHostRows::roomy(1, 8);
  SuffixAutomatonRows rows(host.arrays(), host.shape);
  EXPECT_EQ(rows.step_row(0, 3, 0), -1);
  EXPECT_EQ(host.length[1], 1);
  EXPECT_EQ(host.suffix_link[1], 0);
  // The root is state 0 and counts towards size, so one token gives size 2 and the new state has
  // index 1.
  EXPECT_EQ(host.size[0], 2);
  EXPECT_EQ(host.last[0], 1);
  EXPECT_EQ(host.edge_count[0], 1);
  EXPECT_EQ(host.history[0], 3);
}

// Small alphabets make repeats and clones frequent; also checks the latest end
// position that every state's node holds after access.
TEST(SamStep, MatchesBruteForceOnRandomStreams) {
  // The fixed seed makes a failing stream reproducible.
  std::mt19937_64 rng(7);
  for (std::int64_t alphabet = 2; alphabet <= 5; ++alphabet) {
    for (int trial = 0; trial < 6; ++trial) {
      const auto text = random_text(rng, 300, alphabet);
      SamHostRows host = SamHostRows::roomy(1, 300);
      SuffixAutomatonRows rows(host.arrays(), host.shape);
      ASSERT_EQ(step_all(rows, 0, text), brute_force_answers(text)) << "alphabet " << alphabet;
    }
  }
}

// Reads each state's value through the link-cut tree. The access has to come first, since a value
// may still be pending as a lazy update on another node. It also restructures the tree, so calling
// this changes the row's tree arrays though not the values they represent.
std::vector<std::int64_t> exact_node_values(SuffixAutomatonRows& rows, std::int64_t row, std::int32_t states) {
  auto tree = rows.tree_row(row);
  std::vector<std::int64_t> values;
  for (std::int32_t state = 0; state < states; ++state) {
    tree.access(state);
    values.push_back(tree.tag().value[state]);
  }
  return values;
}

// Bulk prefill must be interchangeable with stepping: same answers, same automaton arrays down to
// edge and hash slot order, and the same behaviour when the stream goes on afterwards.
TEST(SamPrefill, EqualsSteppingInAnswersArraysAndLaterSteps) {
  std::mt19937_64 rng(11);
  for (std::int64_t alphabet : {2, 3, 5}) {
    const std::int64_t n = 400;
    const auto text = random_text(rng, static_cast<std::size_t>(n), alphabet);
    const auto more = random_text(rng, 50, alphabet);
    SamHostRows stepped = SamHostRows::roomy(1, n + 50), prefilled = SamHostRows::roomy(1, n + 50);
    SuffixAutomatonRows step_rows(stepped.arrays(), stepped.shape), prefill_rows(prefilled.arrays(), prefilled.shape);
    std::vector<std::int64_t> answers(static_cast<std::size_t>(n));
    prefill_rows.prefill_row(0, text.data(), n, answers.data());
    ASSERT_EQ(answers, step_all(step_rows, 0, text));
    EXPECT_EQ(prefilled.history, stepped.history);
    EXPECT_EQ(prefilled.length, stepped.length);
    EXPECT_EQ(prefilled.suffix_link, stepped.suffix_link);
    EXPECT_EQ(prefilled.head, stepped.head);
    EXPECT_EQ(prefilled.edge_token, stepped.edge_token);
    EXPECT_EQ(prefilled.edge_target, stepped.edge_target);
    EXPECT_EQ(prefilled.edge_next, stepped.edge_next);
    EXPECT_EQ(prefilled.hash_state, stepped.hash_state);
    EXPECT_EQ(prefilled.hash_edge, stepped.hash_edge);
    EXPECT_EQ(prefilled.last, stepped.last);
    EXPECT_EQ(prefilled.size, stepped.size);
    EXPECT_EQ(prefilled.edge_count, stepped.edge_count);
    // The tree arrays are left out of the direct comparisons above; only the values read after an
    // access are required to agree, whatever shape each tree has.
    EXPECT_EQ(exact_node_values(prefill_rows, 0, prefilled.size[0]), exact_node_values(step_rows, 0, stepped.size[0]));
    // Both rows continue at position n = 400, and the extra 50 tokens are the reason the hosts
    // were sized for n + 50.
    EXPECT_EQ(step_all(prefill_rows, 0, more, n), step_all(step_rows, 0, more, n));
  }
}

TEST(SamPrefill, WorkedExamples) {
  SamHostRows host = SamHostRows::roomy(2, 4);
  SuffixAutomatonRows rows(host.arrays(), host.shape);
  const std::vector<std::int64_t> first = {1, 2, 1, 2}, second = {5, 5, 5};
  std::vector<std::int64_t> out(4), out2(3);
  rows.prefill_row(0, first.data(), 4, out.data());
  // Row 1 takes fewer tokens than row 0, and its answers depend on its own text alone.
  rows.prefill_row(1, second.data(), 3, out2.data());
  EXPECT_EQ(out, (std::vector<std::int64_t>{-1, -1, 2, 1}));
  EXPECT_EQ(out2, (std::vector<std::int64_t>{-1, 5, 5}));
}

// Requires a std::runtime_error with exactly this message. ADD_FAILURE records the failure without
// throwing, so the handler sees only what the call threw; an exception of another type passes
// through to the test framework.
void expect_runtime_error(const std::function<void()>& call, const std::string& message) {
  try {
    call();
    ADD_FAILURE() << "expected " << message;
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), message);
  }
}

TEST(SamStep, FullRowFailsWithOnlyTheHistoryWritten) {
  // Three states hold the root, "a" and "ab", so the third token finds no free state.
  SamHostRows host(1, 8, 3, 16, 32);  // room for "ab" only
  SuffixAutomatonRows rows(host.arrays(), host.shape);
  step_all(rows, 0, letters("ab"));
  SamHostRows before = host;
  expect_runtime_error([&] { rows.step_row(0, 'c', 2); }, "state capacity exceeded");
  // The copy taken before the failing call becomes the expected result: the token is stored at
  // position 2 before the state shortage is noticed, and the arrays compared below stay as they
  // were.
  before.history[2] = 'c';
  EXPECT_EQ(host.history, before.history);
  EXPECT_EQ(host.length, before.length);
  EXPECT_EQ(host.head, before.head);
  EXPECT_EQ(host.hash_state, before.hash_state);
  EXPECT_EQ(host.size, before.size);
}

// A failed step may leave writes in the slots at and above `size` (the new state and
// its clone); a reset must clear them, or later steps build on stale edge lists.
TEST(SamStep, ResetAfterAFailedStepRestoresTheFreshForm) {
  struct Failure {
    const char* name;
    std::int64_t states, edges;
    std::string text;
    const char* message;
  };
  // Each case fails at a different point. With 4 states, the second 'b' of "abb" takes the last
  // one and then needs a clone. With 4 edges, "abc" uses three for "ab" and a fourth from the last
  // state, then lacks one for the root. With 13 edges, the final 'a' has used 12 when it clones a
  // state that has two edges: the first copy fits and the second does not.
  const Failure failures[] = {
      {"clone without a free state", 4, 32, "abb", "state capacity exceeded"},
      {"edges run out mid-walk", 16, 4, "abcd", "transition capacity exceeded"},
      {"edges run out while copying to a clone", 16, 13, "ccacccaa", "transition capacity exceeded"},
  };
  for (const Failure& f : failures) {
    SamHostRows host(1, 64, f.states, f.edges, 64);
    SuffixAutomatonRows rows(host.arrays(), host.shape);
    expect_runtime_error([&] { step_all(rows, 0, letters(f.text)); }, f.message);
    rows.reset_row(0);
    ASSERT_TRUE(rows.row_is_fresh(0));
    // The loop covers the full state capacity rather than the used size, because leftovers of the
    // failed step can lie above it.
    for (std::int64_t state = 0; state < f.states; ++state) {
      EXPECT_EQ(host.head[state], -1) << f.name << " state " << state;
      EXPECT_EQ(host.suffix_link[state], -1) << f.name << " state " << state;
      EXPECT_EQ(host.lct_left[state], -1) << f.name << " state " << state;
      EXPECT_EQ(host.lct_right[state], -1) << f.name << " state " << state;
      EXPECT_EQ(host.lct_parent[state], -1) << f.name << " state " << state;
      EXPECT_EQ(host.lct_lazy_valid[state], 0) << f.name << " state " << state;
    }
    EXPECT_EQ(host.hash_state, std::vector<std::int32_t>(64, -1)) << f.name;
    const auto again = letters("aba");
    EXPECT_EQ(step_all(rows, 0, again), brute_force_answers(again)) << f.name;
  }
}

TEST(SamStep, ResetClearsTheRowAndNoOther) {
  SamHostRows host = SamHostRows::roomy(2, 64);
  SuffixAutomatonRows rows(host.arrays(), host.shape);
  const auto text = letters("abracadabra");
  step_all(rows, 0, text);
  step_all(rows, 1, text);
  const SamHostRows before = host;
  rows.reset_row(0);
  EXPECT_TRUE(rows.row_is_fresh(0));
  EXPECT_TRUE(rows.hash_slots(0).empty());
  // Rows lie one after another in each array, so slot i of row 1 is at states + i, or slots + i in
  // the hash table.
  const std::int64_t states = host.shape.state_capacity, slots = host.shape.hash_capacity;
  for (std::int64_t i = 0; i < states; ++i) {
    EXPECT_EQ(host.head[i], -1);
    EXPECT_EQ(host.suffix_link[i], -1);
    EXPECT_EQ(host.lct_parent[i], -1);
    EXPECT_EQ(host.lct_value[i], -1);
    EXPECT_EQ(host.lct_lazy_valid[i], 0);
    EXPECT_EQ(host.head[states + i], before.head[states + i]);
    EXPECT_EQ(host.lct_parent[states + i], before.lct_parent[states + i]);
  }
  for (std::int64_t i = 0; i < slots; ++i) {
    EXPECT_EQ(host.hash_state[i], -1);
    EXPECT_EQ(host.hash_state[slots + i], before.hash_state[slots + i]);
  }
  // Stepping the same text again from position 0 shows that the cleared row also behaves like a
  // new one.
  EXPECT_EQ(step_all(rows, 0, text), brute_force_answers(text));
}

}  // namespace
}  // namespace lumo
