/*
 * Drives the row-step states in dictionary, hashed and compact mode and compares what they report
 * with a brute-force reference. The token texts come from a seeded generator or from small
 * hand-made rows; a reference pass gives the expected answer, source and length of each step, and
 * the state is stepped one column at a time, with its getters read after each step. The failure
 * tests arm a shared allocation countdown, catch the exception, disarm the countdown and only then
 * compare a full snapshot of the state with one taken before the call. The countdown is global, so
 * it has to be back at -1 before a snapshot or an assertion allocates.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <ostream>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "rlbwt/hash_lanes.hpp"
#include "rlbwt/native_rlbwt_compact_state.hpp"
#include "rlbwt/native_rlbwt_state.hpp"
#include "rlbwt/native_rlbwt_state_mc.hpp"

#include "allocation_hooks.hpp"

using allocation_hooks::allocations_before_failure;

namespace {

using lumo::NativeRLBWTCompactState;
using lumo::NativeRLBWTState;
using lumo::NativeRLBWTStateMC;

// What one step should report: the token that followed the latest longest earlier match, the index
// where that match ends, and its length. A token not seen before gives {-1, -1, 0}.
struct Expected {
  std::int64_t answer;
  std::int64_t source;
  std::int64_t length;
};

// Quadratic reference: match[j] is the common suffix of text[0..i] and text[0..j].
std::vector<Expected> naive_steps(const std::vector<std::int64_t>& text) {
  std::vector<Expected> out;
  std::vector<std::int64_t> match;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Zero-filled, so a position whose token differs ends its run and the next step starts again
    // from length 1 there.
    std::vector<std::int64_t> next(i, 0);
    Expected best{-1, -1, 0};
    for (std::size_t j = 0; j < i; ++j) {
      if (text[j] != text[i]) continue;
      // A match ending at j extends the one that ended at j - 1 in the previous step. For {1, 2,
      // 1, 2} at i = 3, match[0] is 1 from the step before, so next[1] becomes 2 and the result is
      // answer text[2] = 1, source 1, length 2.
      next[j] = j > 0 ? match[j - 1] + 1 : 1;
      // The >= lets a later j replace an equally long match, so ties go to the most recent
      // occurrence. Reading text[j + 1] stays in range because j is below i.
      if (next[j] >= best.length) best = {text[j + 1], static_cast<std::int64_t>(j), next[j]};
    }
    out.push_back(best);
    match = std::move(next);
  }
  return out;
}

// Random texts with copied stretches, so both short and very long repeats occur.
std::vector<std::int64_t> edited_copies(std::uint32_t seed, std::size_t length,
                                        std::int64_t alphabet, std::int64_t scale) {
  std::mt19937_64 rng(seed);
  std::vector<std::int64_t> text;
  while (text.size() < length) {
    // The 200-token minimum keeps the modulus below positive and leaves something to copy.
    if (text.size() > 200 && rng() % 3 == 0) {
      const std::size_t from = rng() % (text.size() - 100);
      const std::size_t count = 20 + rng() % 400;
      // The source may run into tokens this loop has just appended, since from can be as near as
      // 101 tokens to the end while count reaches 419. The copy then repeats itself with that
      // distance as its period, which gives the very long matches.
      for (std::size_t i = 0; i < count && text.size() < length; ++i) text.push_back(text[from + i]);
    } else {
      const std::size_t count = 1 + rng() % 50;
      for (std::size_t i = 0; i < count && text.size() < length; ++i) {
        // The shift by scale / 2 makes some tokens negative when scale is above 1: alphabet 300
        // with scale 1000 gives -500 to 298500, while scale 1 gives plain 0 to alphabet - 1.
        text.push_back(static_cast<std::int64_t>(rng() % alphabet) * scale - scale / 2);
      }
    }
  }
  return text;
}

// Steps all rows together and compares each with its own reference. The rows must be equally long,
// as the length of row 0 sets the number of steps. Taking the base class by reference lets the
// same check serve every mode.
void expect_steps_match(NativeRLBWTState& state, const std::vector<std::vector<std::int64_t>>& rows) {
  const std::size_t batch = rows.size();
  std::vector<std::vector<Expected>> expected;
  for (const auto& text : rows) expected.push_back(naive_steps(text));
  std::vector<std::int64_t> column(batch), answers(batch), sources(batch), lengths(batch);
  for (std::size_t t = 0; t < rows[0].size(); ++t) {
    for (std::size_t r = 0; r < batch; ++r) column[r] = rows[r][t];
    state.step(column.data(), answers.data());
    // The getters describe the step just taken, so they are read before the next column goes in.
    state.sources(sources.data());
    state.lrs_lengths(lengths.data());
    for (std::size_t r = 0; r < batch; ++r) {
      const Expected& e = expected[r][t];
      ASSERT_EQ(answers[r], e.answer) << "row " << r << " step " << t;
      ASSERT_EQ(sources[r], e.source) << "row " << r << " step " << t;
      ASSERT_EQ(lengths[r], e.length) << "row " << r << " step " << t;
    }
  }
}

struct LongCase {
  const char* name;
  std::int64_t alphabet;
  std::int64_t scale;
  std::size_t length;
  // This is the capacity given to the constructor, not the text length: the last case reserves
  // 1,100,000 but feeds 5000 tokens, so the large constants are reached without a quadratic
  // reference over a million tokens.
  std::int64_t max_length;  // above 1,048,575 the sequence uses its large constants
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const LongCase& c, std::ostream* out) { *out << c.name; }

class RowStepAgainstNaive : public ::testing::TestWithParam<LongCase> {};

// Long enough for leaf and node splits; alphabets past 16 and 256 widen the codes.
TEST_P(RowStepAgainstNaive, DictionaryAndHashedStatesMatch) {
  const LongCase& c = GetParam();
  std::vector<std::vector<std::int64_t>> rows = {edited_copies(1, c.length, c.alphabet, c.scale),
                                                 edited_copies(2, c.length, c.alphabet, c.scale)};
  // Zero lanes and a zero vocabulary select neither hashing nor the compact range, leaving the
  // dictionary mode that takes arbitrary 64-bit tokens.
  NativeRLBWTState base(2, c.max_length, 0, 0, 0);
  expect_steps_match(base, rows);
  NativeRLBWTStateMC hashed(2, c.max_length, 2, 99);
  expect_steps_match(hashed, rows);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, RowStepAgainstNaive,
    ::testing::Values(LongCase{"binary", 2, 1, 6000, 6000},
                      LongCase{"bytes_signed", 300, 1000, 6000, 6000},
                      LongCase{"large_constants", 20, 3, 5000, 1100000}),
    [](const ::testing::TestParamInfo<LongCase>& info) { return std::string(info.param.name); });

TEST(RLBWTCompactState, MatchesNaiveAndDictionaryMode) {
  // Scale 1 keeps the tokens within 0 to 255, which the compact mode requires; the second row has
  // just three symbols and so repeats far more.
  std::vector<std::vector<std::int64_t>> rows = {edited_copies(3, 4000, 256, 1),
                                                 edited_copies(4, 4000, 3, 1)};
  NativeRLBWTCompactState compact(2, 4000);
  expect_steps_match(compact, rows);
}

TEST(RLBWTState, CompactRangeCheckStopsAtFirstOffender) {
  NativeRLBWTCompactState compact(2, 8, 4);
  // With a vocabulary of 4, token 3 is the last one accepted; 4 and -1 below are the nearest
  // values outside on either side.
  const std::vector<std::int64_t> good = {0, 3, 2, 1};
  compact.check_token_range(good.data(), good.size());
  for (const std::vector<std::int64_t>& bad : {std::vector<std::int64_t>{0, 4},
                                               std::vector<std::int64_t>{-1, 0}}) {
    try {
      compact.check_token_range(bad.data(), bad.size());
      FAIL() << "out-of-range token accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(std::string(error.what()), "compact RLBWT tokens must be in [0, vocabulary_size)");
    }
  }
  // Outside compact mode there is no token range, so even the extreme 64-bit values must pass
  // without an exception.
  NativeRLBWTState dictionary(1, 8, 0, 0, 0);
  const std::vector<std::int64_t> any = {-5, INT64_MIN, INT64_MAX};
  dictionary.check_token_range(any.data(), any.size());
}

TEST(RLBWTState, ConstructionChecksInOrder) {
  struct Case {
    std::int64_t batch;
    std::int64_t length;
    std::uint32_t lanes;
    std::uint32_t vocabulary;
    const char* message;
  };
  // Each row breaks the rule it names and, except for the last, later ones too, so the message
  // also proves the order of the checks. The first has a zero batch, a zero length, one lane and a
  // vocabulary of 300, yet must complain about the batch. The last uses 0 lanes, which is allowed,
  // to get as far as the vocabulary check.
  for (const Case& c : {Case{0, 0, 1, 300, "batch_size must be > 0"},
                        Case{1, 0, 1, 300, "max_length must be > 0"},
                        Case{1, 4294967295, 1, 300, "max_length must be < UINT32_MAX"},
                        Case{1, 4, 1, 300, "lanes must be 2 or 3"},
                        Case{1, 4, 0, 257, "vocabulary_size must be in [1, 256]"}}) {
    try {
      NativeRLBWTState state(c.batch, c.length, c.lanes, 0, c.vocabulary);
      FAIL() << "accepted " << c.message;
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
}

TEST(HashLanes, MultipliersFromSeed) {
  // The first SplitMix64 output for state 0; it is already odd.
  EXPECT_EQ(lumo::rlbwt::lane_multipliers_from_seed(0, 2)[0], 0xE220A8397B1DCDAFull);
  for (std::uint64_t seed = 0; seed < 20000; ++seed) {
    // The factor is odd, so multiplying modulo 2^64 keeps the 20000 seeds distinct while spreading
    // them over the whole 64-bit range.
    const auto m = lumo::rlbwt::lane_multipliers_from_seed(seed * 0x9E3779B97F4A7C15ull, 3);
    const std::set<std::uint64_t> distinct(m.begin(), m.end());
    ASSERT_EQ(distinct.size(), 3u) << seed;
    for (std::uint64_t multiplier : m) {
      // An odd multiplier is invertible modulo 2^64, so multiplying by it loses no information; an
      // even one would shift bits out at every step.
      ASSERT_EQ(multiplier & 1, 1u);
      ASSERT_GE(multiplier, 257u);
    }
  }
  // Equal seeds must give equal multipliers, which makes a hashed state reproducible.
  NativeRLBWTStateMC first(1, 4, 3, 7);
  NativeRLBWTStateMC second(1, 4, 3, 7);
  EXPECT_EQ(first.lane_multipliers(), second.lane_multipliers());
}

TEST(HashLanes, BinarySearchFindsExactSuffixWithoutCollisions) {
  const std::vector<std::int64_t> text = edited_copies(5, 3000, 2, 1);
  std::vector<std::uint64_t> prefix(text.size() + 1, 0);
  const std::uint64_t multiplier = lumo::rlbwt::lane_multipliers_from_seed(3, 2)[0];
  // One entry more than the text has tokens, so that powers for lengths 0 to text.size() are
  // available.
  const std::vector<std::uint64_t> powers = lumo::rlbwt::lane_power_table(multiplier, text.size() + 1);
  for (std::size_t p = 0; p < text.size(); ++p) {
    // The + 1 keeps token 0 from hashing to nothing; without it {0} and {0, 0} would both hash to
    // 0. With this recurrence the hash of tokens s to e - 1 is prefix[e] - prefix[s] *
    // multiplier^(e - s), modulo 2^64.
    prefix[p + 1] = multiplier * prefix[p] + static_cast<std::uint64_t>(text[p] + 1);
  }
  const lumo::rlbwt::HashLane lane{prefix.data(), powers.data()};
  std::mt19937_64 rng(6);
  for (int i = 0; i < 3000; ++i) {
    // Both ends are exclusive and may be 0 or the full length. An end of 0 must give 0, and a == b
    // must give a itself.
    const std::uint64_t a = rng() % (text.size() + 1);
    const std::uint64_t b = rng() % (text.size() + 1);
    std::uint64_t exact = 0;
    while (exact < std::min(a, b) && text[a - exact - 1] == text[b - exact - 1]) ++exact;
    // A single lane is passed, so a collision in it would show directly as a length that differs
    // from the direct comparison.
    ASSERT_EQ(lumo::rlbwt::hashed_common_suffix(&lane, 1, a, b), exact) << a << " " << b;
  }
}

// Everything a caller can see of a state, memory report included.
struct Observed {
  std::int64_t position;
  std::vector<std::int64_t> sources;
  std::vector<std::int64_t> lengths;
  std::vector<std::vector<std::int64_t>> snapshots;  // PA, LCS, token, endpoint per row
  std::int64_t storage_beyond_breakdown;

  // Compares every member, so a change in any snapshot or in the unexplained storage makes two
  // observations unequal.
  bool operator==(const Observed&) const = default;
};

void PrintTo(const Observed& seen, std::ostream* out) {
  *out << "position " << seen.position << ", storage beyond the breakdown "
       << seen.storage_beyond_breakdown;
}

// Captures a state through its public getters. It allocates a good deal itself, so the allocation
// countdown must be off when it is called.
Observed observe(const NativeRLBWTState& state) {
  const auto batch = static_cast<std::size_t>(state.batch_size());
  Observed seen{state.position(), std::vector<std::int64_t>(batch),
                std::vector<std::int64_t>(batch), {}, 0};
  state.sources(seen.sources.data());
  state.lrs_lengths(seen.lengths.data());
  for (std::size_t r = 0; r < batch; ++r) {
    std::vector<std::int64_t> pa, lcs, tokens;
    std::unique_ptr<bool[]> endpoint;
    // The callback learns the entry count first, sizes the buffers and then hands out their
    // pointers. The buffers are declared outside it because they have to live until row_snapshot
    // has filled them.
    state.row_snapshot(static_cast<std::int64_t>(r), [&](std::uint64_t entries) {
      pa.resize(entries);
      lcs.resize(entries);
      tokens.resize(entries);
      // A plain bool array, since std::vector<bool> packs its bits and has no bool pointer to hand
      // out.
      endpoint = std::make_unique<bool[]>(entries);
      return NativeRLBWTState::SnapshotOutputs{pa.data(), lcs.data(), tokens.data(),
                                               endpoint.get()};
    });
    seen.snapshots.push_back(pa);
    seen.snapshots.push_back(lcs);
    seen.snapshots.push_back(tokens);
    seen.snapshots.emplace_back(endpoint.get(), endpoint.get() + pa.size());
  }
  const NativeRLBWTState::StorageBreakdown b = state.storage_breakdown();
  const std::uint64_t listed =
      b.state + b.rows + b.history + b.dictionary + b.arenas + b.bwt + b.pa + b.lcs + b.histograms;
  // Storage that no listed part accounts for; a buffer left over from a failed step would raise
  // this number even if all row contents were equal.
  seen.storage_beyond_breakdown = state.storage_bytes() - static_cast<std::int64_t>(listed);
  return seen;
}

struct FailureCase {
  const char* name;
  std::uint32_t lanes;
  bool compact;
  std::size_t widen_at;  // 127: the insertion leaf is full and grows; 255: it splits
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class FailedRowStep : public ::testing::TestWithParam<FailureCase> {};

// Every step of the text, the widening one included, has each of its allocations
// failed in turn. A failed step must leave the row as it was (a preparation kept
// behind would also show as memory beyond the breakdown), and the retried step
// must answer as the reference does.
TEST_P(FailedRowStep, EveryAllocationFailureLeavesTheRowIntact) {
  const FailureCase& c = GetParam();
  std::mt19937_64 rng(c.widen_at);
  std::vector<std::int64_t> text;
  // Introduces 16 distinct tokens first, so the random filler that follows brings no new ones and
  // the code width stays put until widen_at.
  for (std::int64_t token = 0; token < 16; ++token) text.push_back(token);
  while (text.size() < c.widen_at) text.push_back(static_cast<std::int64_t>(rng() % 16));
  text.push_back(200);  // first code that needs 8 bits, in either mode
  std::int64_t fresh = 17;  // later new tokens grow the dictionary without widening
  // Adds 149 more tokens. Even if each were new, fresh would hand out no more than 165, which
  // stays clear of 200 and inside the compact vocabulary.
  while (text.size() < c.widen_at + 150) {
    const std::uint64_t pick = rng() % 8;
    text.push_back(pick == 0 ? fresh++ : pick == 1 ? 200 : static_cast<std::int64_t>(rng() % 16));
  }
  std::unique_ptr<NativeRLBWTState> state;
  if (c.compact) {
    state = std::make_unique<NativeRLBWTCompactState>(1, 1000);
  } else if (c.lanes != 0) {
    state = std::make_unique<NativeRLBWTStateMC>(1, 1000, c.lanes, 5);
  } else {
    state = std::make_unique<NativeRLBWTState>(1, 1000, 0, 0, 0);
  }
  const std::vector<Expected> expected = naive_steps(text);
  std::int64_t answer = 0;
  std::int64_t source = 0;
  std::int64_t length = 0;
  for (std::size_t t = 0; t < text.size(); ++t) {
    const Observed before = observe(*state);
    int failures = 0;
    // Raises the allowance by one until the step succeeds. A step that makes two allocations fails
    // at n = 0 and n = 1 and completes at n = 2, so failures ends at 2; a step that allocates
    // nothing succeeds at once.
    for (std::int64_t n = 0;; ++n) {
      allocations_before_failure = n;
      try {
        state->step(&text[t], &answer);
        // Disarmed straight after the step, before the assertions below allocate; the handler does
        // the same for a failed attempt.
        allocations_before_failure = -1;
        break;
      } catch (const std::bad_alloc&) {
        allocations_before_failure = -1;
      }
      ++failures;
      ASSERT_EQ(observe(*state), before) << "step " << t << ", failing allocation " << n;
    }
    // Guards the test itself: if the widening step made only a few allocations, the sweep would
    // not be exercising the path it was written for.
    if (t == c.widen_at) EXPECT_GT(failures, 3);
    state->sources(&source);
    state->lrs_lengths(&length);
    ASSERT_EQ(answer, expected[t].answer) << t;
    ASSERT_EQ(source, expected[t].source) << t;
    ASSERT_EQ(length, expected[t].length) << t;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, FailedRowStep,
    ::testing::Values(FailureCase{"dictionary_growing_leaf", 0, false, 127},
                      FailureCase{"dictionary_splitting_leaf", 0, false, 255},
                      FailureCase{"hashed_splitting_leaf", 2, false, 255},
                      FailureCase{"compact_growing_leaf", 0, true, 127},
                      FailureCase{"compact_splitting_leaf", 0, true, 255}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// reset builds every fresh sequence before it touches a row, so running out of
// memory at any point leaves every row as it was.
TEST(RLBWTState, ResetUnderAllocationFailureChangesNothing) {
  const std::vector<std::vector<std::int64_t>> rows = {edited_copies(7, 300, 20, 1),
                                                       edited_copies(8, 300, 3, 1)};
  NativeRLBWTStateMC state(2, 300, 2, 1);
  std::int64_t column[2];
  std::int64_t answers[2];
  // Fills both rows to their full capacity of 300, so that a partly done reset would be visible in
  // either one.
  for (std::size_t t = 0; t < 300; ++t) {
    column[0] = rows[0][t];
    column[1] = rows[1][t];
    state.step(column, answers);
  }
  const Observed before = observe(state);
  int failures = 0;
  for (std::int64_t n = 0;; ++n) {
    allocations_before_failure = n;
    try {
      state.reset();
      allocations_before_failure = -1;
      break;
    } catch (const std::bad_alloc&) {
      allocations_before_failure = -1;
    }
    ++failures;
    ASSERT_EQ(observe(state), before) << "failing allocation " << n;
  }
  EXPECT_GT(failures, 1);
  // After the successful reset the state must equal a newly built one with the same arguments,
  // unexplained storage included.
  EXPECT_EQ(observe(state), observe(NativeRLBWTStateMC(2, 300, 2, 1)));
}

// Every allocation of the constructor may fail; each failure is a bad_alloc (and, in
// sanitizer builds, leaks nothing).
TEST(RLBWTState, ConstructionUnderAllocationFailureThrowsBadAlloc) {
  for (std::int64_t n = 0;; ++n) {
    allocations_before_failure = n;
    try {
      NativeRLBWTStateMC state(3, 100, 3, 2);
      allocations_before_failure = -1;
      // Reaching success only after n = 3 shows that at least four allocation points were made to
      // fail.
      EXPECT_GT(n, 3);
      break;
    } catch (const std::bad_alloc&) {
      allocations_before_failure = -1;
    }
  }
}

// The range check of the binding runs before the interpreter lock is released, so
// the array can change afterwards; the row step must still refuse a code that
// would index past the compact count block.
TEST(RLBWTCompactState, RowStepRefusesTokensOutsideTheVocabulary) {
  NativeRLBWTCompactState state(2, 8, 4);
  const std::int64_t first[2] = {1, 3};
  std::int64_t answers[2];
  state.step(first, answers);
  const Observed before = observe(state);
  // 4 is the first value outside the vocabulary. INT64_MIN has 32 zero low bits, so narrowing it
  // to 32 bits before the check would turn it into the valid token 0.
  for (const std::int64_t bad : {std::int64_t{4}, std::int64_t{300}, std::int64_t{-1}, INT64_MIN}) {
    const std::int64_t column[2] = {bad, 1};
    // The bad token is the first of row 0 in both calls, so it is met before anything is appended
    // and the state can be compared as a whole.
    const std::int64_t block[4] = {bad, 1, 2, 3};
    for (int call = 0; call < 2; ++call) {
      try {
        if (call == 0) {
          state.step(column, answers);
        } else {
          std::int64_t block_answers[4];
          state.prefill_append(block, 2, block_answers);
        }
        FAIL() << "token " << bad << " accepted";
      } catch (const std::invalid_argument& error) {
        EXPECT_EQ(std::string(error.what()), "compact RLBWT tokens must be in [0, vocabulary_size)");
      }
      EXPECT_EQ(observe(state), before) << bad;
    }
  }
}

// A batch call that fails in row 1 keeps row 0's new token, so row 0 is one code
// ahead of the position. Its next step must be refused, also when that token would
// widen the history (the widening copies pages itself and could otherwise write
// over the code already stored at the position).
TEST(RLBWTCompactState, RowLeftAheadByAFailedCallRefusesItsNextStep) {
  // Token 1 needs no wider codes after 3 and 2, while 200 does, so both append paths meet the
  // misplaced row.
  for (const std::int64_t next : {std::int64_t{1}, std::int64_t{200}}) {
    NativeRLBWTCompactState state(2, 8);
    std::int64_t answers[2];
    const std::int64_t first[2] = {3, 3};
    state.step(first, answers);
    const std::int64_t failing[2] = {2, 300};
    EXPECT_THROW(state.step(failing, answers), std::invalid_argument);
    // Taken after the failed call, so it already includes the extra token of row 0; the refused
    // step must preserve even this uneven state.
    const Observed before = observe(state);
    // Both tokens are within the vocabulary, so the refusal can only come from the row's position.
    // It is a runtime_error, unlike the invalid_argument used for bad tokens.
    const std::int64_t column[2] = {next, 1};
    try {
      state.step(column, answers);
      FAIL() << "row ahead of the position accepted token " << next;
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), "history append position is out of range");
    }
    EXPECT_EQ(observe(state), before) << next;
  }
}

}  // namespace
