/*
 * Checks drafts, the known tokens that follow an earlier occurrence of a row's current ending,
 * against brute force. naive_sources finds for each step where that earlier occurrence ended;
 * expect_drafts_match then steps a batch of rows through a state and compares each draft with the
 * tokens after that position. The RLBWT tests vary the token range and state type so that codes of
 * several widths must be decoded, and the last test makes the same comparison on suffix automaton
 * rows. Drafts shorter than k are padded with -1.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "module/continuation.hpp"
#include "rlbwt/native_rlbwt_compact_state.hpp"
#include "rlbwt/native_rlbwt_state.hpp"
#include "rlbwt/native_rlbwt_state_mc.hpp"
#include "sam_host_rows.hpp"
#include "sam/suffix_automaton_rows.hpp"

namespace {

using lumo::NativeRLBWTCompactState;
using lumo::NativeRLBWTState;
using lumo::NativeRLBWTStateMC;

TEST(Continuation, LengthAndFillAtTheEdges) {
  struct Case {
    std::int64_t position, source, k;
    std::vector<std::int64_t> expected;  // text is 10, 11, ..., the rest -1
  };
  const std::vector<Case> cases = {
      {6, 1, 3, {12, 13, 14}},       // enough known tokens
      {6, 3, 4, {14, 15, -1, -1}},   // cut at the end of the text
      {6, 5, 2, {-1, -1}},           // the last token has no continuation
      {6, -1, 2, {-1, -1}},          // no source
      {6, 6, 2, {-1, -1}},           // a source at or past the text's end is ignored
      {0, 0, 1, {-1}},
      {6, 1, 0, {}},
  };
  for (const Case& c : cases) {
    // Starting from 99 exposes any slot left unwritten, since a right result holds only -1 or
    // tokens from 10 to 15.
    std::vector<std::int64_t> out(c.expected.size(), 99);
    std::int64_t calls = 0;
    // Counting calls ties the returned length to the tokens really fetched. The bounds reject
    // reads at the source itself or at position: for position 6 and source 3, only 4 and 5 may be
    // asked for.
    const auto token_at = [&](std::int64_t n) {
      ++calls;
      EXPECT_GT(n, c.source);
      EXPECT_LT(n, c.position);
      return 10 + n;
    };
    const std::int64_t length = lumo::copy_continuation(c.position, c.source, c.k, token_at, out.data());
    EXPECT_EQ(out, c.expected) << c.position << " " << c.source << " " << c.k;
    EXPECT_EQ(length, calls);
    EXPECT_EQ(length, lumo::continuation_length(c.position, c.source, c.k));
  }
}

struct Truth {
  std::vector<std::int64_t> text;
  std::vector<std::int64_t> sources;  // after each step
};

// Most recent earlier end of the longest repeated suffix, by brute force.
std::vector<std::int64_t> naive_sources(const std::vector<std::int64_t>& text) {
  // match[j] is the length of the common suffix of the texts ending at j and at the previous i;
  // next holds the same for the current i. match[j - 1] exists because j - 1 is at most i - 2.
  std::vector<std::int64_t> out, match;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::vector<std::int64_t> next(i, 0);
    std::int64_t best = 0, source = -1;
    for (std::size_t j = 0; j < i; ++j) {
      if (text[j] != text[i]) continue;
      next[j] = j > 0 ? match[j - 1] + 1 : 1;
      // With >= a later j wins a tie, which makes the source the most recent one. In 5, 6, 5, 6
      // the last token gives next[1] = match[0] + 1 = 2, so the source is 1.
      if (next[j] >= best) best = next[j], source = static_cast<std::int64_t>(j);
    }
    out.push_back(source);
    match = std::move(next);
  }
  return out;
}

// After every step, each row's draft is its text after the brute-force source.
void expect_drafts_match(NativeRLBWTState& state, const std::vector<std::vector<std::int64_t>>& rows,
                         std::int64_t k) {
  const std::size_t batch = rows.size();
  std::vector<std::vector<std::int64_t>> sources;
  for (const auto& text : rows) sources.push_back(naive_sources(text));
  std::vector<std::int64_t> column(batch), answers(batch), drafts(batch * k), lengths(batch);
  // The batch advances one column at a time, so all rows must be as long as rows[0], and the state
  // must start empty.
  for (std::size_t t = 0; t < rows[0].size(); ++t) {
    for (std::size_t r = 0; r < batch; ++r) column[r] = rows[r][t];
    state.step(column.data(), answers.data());
    state.draft(k, drafts.data(), lengths.data());
    for (std::size_t r = 0; r < batch; ++r) {
      const std::int64_t source = sources[r][t];
      const std::int64_t known = static_cast<std::int64_t>(t) + 1;
      // The tokens after the source are source + 1 to t. With t = 3 and source 1 there are 2, so a
      // k of 5 gets two tokens and three -1 slots.
      const std::int64_t expected_length = source < 0 ? 0 : std::min(k, known - 1 - source);
      ASSERT_EQ(lengths[r], expected_length) << "row " << r << " step " << t;
      for (std::int64_t i = 0; i < k; ++i) {
        const std::int64_t want = i < expected_length ? rows[r][source + 1 + i] : -1;
        ASSERT_EQ(drafts[r * k + i], want) << "row " << r << " step " << t << " slot " << i;
      }
    }
  }
}

std::vector<std::int64_t> random_text(std::uint32_t seed, std::size_t length, std::int64_t alphabet,
                                      std::int64_t scale) {
  std::mt19937_64 rng(seed);
  std::vector<std::int64_t> text;
  for (std::size_t i = 0; i < length; ++i) {
    // Subtracting half the scale makes the smallest token negative from scale 2 up: scale 7 gives
    // -3, 4, 11 and so on, while scale 1 gives 0 to alphabet - 1.
    text.push_back(static_cast<std::int64_t>(rng() % alphabet) * scale - scale / 2);
  }
  return text;
}

TEST(RLBWTDraft, DictionaryCodesOfEveryWidthDecodeToTokens) {
  // 2 symbols stay 4-bit; 40 widen to 8 bits, 300 to 16 bits, with negative tokens.
  const std::vector<std::vector<std::int64_t>> rows = {
      random_text(1, 1500, 2, 1), random_text(2, 1500, 40, 7), random_text(3, 1500, 300, 1000)};
  NativeRLBWTState state(3, 1500, 0, 0, 0);
  expect_drafts_match(state, rows, 5);
  NativeRLBWTStateMC hashed(3, 1500, 2, 7);
  expect_drafts_match(hashed, rows, 3);
}

TEST(RLBWTDraft, CompactCodesAreTheTokens) {
  const std::vector<std::vector<std::int64_t>> rows = {random_text(4, 1200, 3, 1),
                                                       random_text(5, 1200, 256, 1)};
  NativeRLBWTCompactState state(2, 1200, 256);
  expect_drafts_match(state, rows, 4);
}

TEST(RLBWTDraft, ThirtyTwoBitCodesAcrossAPageBoundary) {
  // 70,000 distinct tokens need 32-bit codes; the repeat of 4080..4090 makes the
  // draft start at 4091 and run past the page boundary at 4096.
  std::vector<std::int64_t> text;
  for (std::int64_t i = 0; i < 70000; ++i) text.push_back(3 * i - 100);
  for (std::int64_t i = 4080; i <= 4090; ++i) text.push_back(text[i]);
  NativeRLBWTState state(1, static_cast<std::int64_t>(text.size()), 0, 0, 0);
  std::vector<std::int64_t> answers(text.size());
  // The last token equals text[4090], so the source is 4090; slots 0 to 4 lie before the page
  // boundary and 5 to 11 after it.
  state.prefill(text.data(), static_cast<std::int64_t>(text.size()), answers.data());
  std::vector<std::int64_t> drafts(12), lengths(1);
  state.draft(12, drafts.data(), lengths.data());
  ASSERT_EQ(lengths[0], 12);
  for (std::int64_t i = 0; i < 12; ++i) EXPECT_EQ(drafts[i], text[4091 + i]);
}

TEST(RLBWTDraft, EmptyAndResetRowsHaveNoDraft) {
  NativeRLBWTState state(2, 8, 0, 0, 0);
  std::vector<std::int64_t> drafts(4, 7), lengths(2, 7);
  state.draft(2, drafts.data(), lengths.data());
  EXPECT_EQ(drafts, std::vector<std::int64_t>(4, -1));
  EXPECT_EQ(lengths, std::vector<std::int64_t>(2, 0));
  const std::vector<std::int64_t> text = {5, 6, 5, 6, 7, 7};  // row-major [2, 3]
  std::vector<std::int64_t> answers(6);
  state.prefill(text.data(), 3, answers.data());
  state.draft(2, drafts.data(), lengths.data());
  // Row 0 ends in 5, last seen at 0, so 6 and 5 follow. Row 1 ends in 7, last seen at 1, and only
  // one token follows that.
  EXPECT_EQ(drafts, (std::vector<std::int64_t>{6, 5, 7, -1}));
  EXPECT_EQ(lengths, (std::vector<std::int64_t>{2, 1}));
  state.reset();
  state.draft(2, drafts.data(), lengths.data());
  EXPECT_EQ(lengths, std::vector<std::int64_t>(2, 0));
}

TEST(SamDraft, SourcesOfStepsAndPrefillsMatchAndResetWithTheRow) {
  const std::vector<std::vector<std::int64_t>> rows = {random_text(6, 300, 2, 1), random_text(7, 300, 6, 1)};
  lumo::testing::SamHostRows stepped_host = lumo::testing::SamHostRows::roomy(2, 300);
  lumo::SuffixAutomatonRows stepped(stepped_host.arrays(), stepped_host.shape);
  std::vector<std::int64_t> out(5);
  for (std::int64_t r = 0; r < 2; ++r) {
    const std::vector<std::int64_t> sources = naive_sources(rows[r]);
    for (std::int64_t t = 0; t < 300; ++t) {
      stepped.step_row(r, rows[r][t], t);
      ASSERT_EQ(stepped.source(r), sources[t]) << r << " " << t;
      // step_row takes the token's position t, but draft_row takes the number of tokens known, t +
      // 1.
      const std::int64_t length = stepped.draft_row(r, t + 1, 5, out.data());
      const std::int64_t want = sources[t] < 0 ? 0 : std::min<std::int64_t>(5, t - sources[t]);
      ASSERT_EQ(length, want);
      for (std::int64_t i = 0; i < 5; ++i) ASSERT_EQ(out[i], i < want ? rows[r][sources[t] + 1 + i] : -1);
    }
  }
  lumo::testing::SamHostRows prefilled_host = lumo::testing::SamHostRows::roomy(2, 300);
  lumo::SuffixAutomatonRows prefilled(prefilled_host.arrays(), prefilled_host.shape);
  std::vector<std::int64_t> answers(300);
  for (std::int64_t r = 0; r < 2; ++r) {
    // One prefill of the whole text must end at the same source as 300 single steps.
    prefilled.prefill_row(r, rows[r].data(), 300, answers.data());
    EXPECT_EQ(prefilled.source(r), stepped.source(r));
  }
  stepped.reset_row(0);
  EXPECT_EQ(stepped.source(0), -1);
  EXPECT_EQ(stepped.draft_row(0, 300, 5, out.data()), 0);
  // A position from host memory outside [0, L] gives no draft.
  EXPECT_EQ(stepped.draft_row(1, 301, 5, out.data()), 0);
  EXPECT_EQ(stepped.draft_row(1, -1, 5, out.data()), 0);
  EXPECT_EQ(out, std::vector<std::int64_t>(5, -1));
}

}  // namespace
