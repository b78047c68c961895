// Rows whose host memory was damaged between steps: every damaged index or counter is
// reported as CorruptedState before it is used (the sanitizer build checks that nothing
// outside the arrays is touched on the way), cycles end in the same error instead of a
// hang, other rows go on unharmed, and a reset brings the damaged row back.

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <vector>

#include "module/corrupted_state.hpp"
#include "sam/suffix_automaton_rows.hpp"
#include "sam_host_rows.hpp"

namespace lumo {
namespace {

using testing::SamHostRows;
using testing::brute_force_answers;

// Repeats and clones early, so every structure of the row is in use after a few tokens.
const std::vector<std::int64_t> kText = {1, 2, 2, 1, 2, 2, 2, 1, 2, 1, 1, 2, 2, 1, 2, 2, 2, 1, 1, 1, 2, 1, 2, 2};
// Half of the 24 tokens come before the damage, which leaves 12 steps in which it can be met.
constexpr std::int64_t kDamagedAfter = 12;
constexpr std::int64_t kRows = 2;

// One way to spoil a row by writing straight into the host arrays that SuffixAutomatonRows works
// on. The writes carry no row offset, so they land in row 0.
struct Damage {
  const char* name;
  std::function<void(SamHostRows&)> apply;  // to row 0, after kDamagedAfter tokens
  bool must_throw = true;                   // false: the value is only sure not to misbehave
};

// The list mixes values out of range, several by exactly one, with links that are in range but
// loop, which a range check alone cannot catch. Loops over states that start at 1 leave the root,
// state 0, as it was.
std::vector<Damage> damages() {
  const auto states = [](SamHostRows& h) { return h.size[0]; };
  const auto edges = [](SamHostRows& h) { return h.edge_count[0]; };
  return {
      {"last at size", [&](SamHostRows& h) { h.last[0] = h.size[0]; }},
      {"size zero", [](SamHostRows& h) { h.size[0] = 0; }},
      {"size past capacity", [](SamHostRows& h) { h.size[0] = static_cast<std::int32_t>(h.shape.state_capacity + 1); }},
      {"edge count negative", [](SamHostRows& h) { h.edge_count[0] = -1; }},
      {"edge count past capacity",
       [](SamHostRows& h) { h.edge_count[0] = static_cast<std::int32_t>(h.shape.edge_capacity + 1); }},
      {"suffix link self-loop", [](SamHostRows& h) { h.suffix_link[h.last[0]] = h.last[0]; }},
      {"suffix links far out", [&](SamHostRows& h) {
         for (std::int32_t s = 1; s < states(h); ++s) h.suffix_link[s] = 1000000;
       }},
      {"suffix links 2-cycle", [&](SamHostRows& h) {
         // States pair up as 1 and 2, 3 and 4, so a walk along the links never reaches the root.
         // If the last state is odd, its link equals size and is out of range instead.
         for (std::int32_t s = 1; s < states(h); ++s) h.suffix_link[s] = s % 2 == 0 ? s - 1 : s + 1;
       }},
      {"tree parents self-loops", [&](SamHostRows& h) {
         for (std::int32_t s = 0; s < states(h); ++s) h.lct_parent[s] = s;
       }},
      {"tree parents past size", [&](SamHostRows& h) {
         for (std::int32_t s = 1; s < states(h); ++s) h.lct_parent[s] = INT32_MAX;
       }},
      {"tree left children 2-cycles", [&](SamHostRows& h) {
         for (std::int32_t s = 0; s + 1 < states(h); s += 2) {
           // lct_parent[s + 1] is set to match lct_left[s], so that pair looks consistent; the
           // link from s + 1 back to s closes the loop.
           h.lct_left[s] = s + 1;
           h.lct_left[s + 1] = s;
           h.lct_parent[s + 1] = s;
         }
       }},
      {"tree right children negative", [&](SamHostRows& h) {
         // Cleared heads and hash slots hold -1, so a check for that one marker would let -2
         // through.
         for (std::int32_t s = 0; s < states(h); ++s) h.lct_right[s] = -2;
       }},
      {"latest ends past the history", [&](SamHostRows& h) {
         // A row here takes at most 24 tokens, so no end can be near 2^40. Cut to 32 bits the
         // value would become 0 and look valid.
         for (std::int32_t s = 0; s < states(h); ++s) h.lct_value[s] = std::int64_t{1} << 40;
       }},
      {"latest ends below none", [&](SamHostRows& h) {
         for (std::int32_t s = 0; s < states(h); ++s) h.lct_value[s] = INT64_MIN;
       }},
      {"pending ends past the history", [&](SamHostRows& h) {
         for (std::int32_t s = 0; s < states(h); ++s) {
           // The flag is set with the pending value, and lct_value is damaged too, so the row is
           // wrong whether or not the pending value is applied.
           h.lct_lazy[s] = std::int64_t{1} << 40;
           h.lct_lazy_valid[s] = 1;
           h.lct_value[s] = std::int64_t{1} << 40;
         }
       }},
      {"hash edges past the count", [&](SamHostRows& h) {
         for (std::int64_t slot = 0; slot < h.shape.hash_capacity; ++slot) {
           // Only slots in use, those whose state is not -1, are changed. Their edge index becomes
           // the edge count, one past the last edge.
           if (h.hash_state[slot] != -1) h.hash_edge[slot] = edges(h);
         }
       }},
      {"edge targets past size", [&](SamHostRows& h) {
         for (std::int32_t e = 0; e < edges(h); ++e) h.edge_target[e] = states(h);
       }},
      {"edge lists cycle", [&](SamHostRows& h) {
         for (std::int32_t e = 0; e < edges(h); ++e) h.edge_next[e] = e;
       }},
      {"heads far out", [&](SamHostRows& h) {
         for (std::int32_t s = 0; s < states(h); ++s) h.head[s] = 1 << 30;
       }},
      {"lengths at the int32 limit", [&](SamHostRows& h) {
         // Adding 1 to such a length overflows int32. No error is demanded for this case.
         for (std::int32_t s = 0; s < states(h); ++s) h.length[s] = INT32_MAX;
       }, false},
      {"unused slots dirty", [&](SamHostRows& h) {
         // Later tokens add states that take these slots, so the leftovers are met then.
         for (std::int64_t s = states(h); s < h.shape.state_capacity; ++s) {
           h.head[s] = 3;
           h.lct_parent[s] = static_cast<std::int32_t>(s);
           h.lct_left[s] = -7;
         }
       }},
  };
}

std::vector<std::int64_t> prefix(std::int64_t n) { return {kText.begin(), kText.begin() + n}; }

TEST(CorruptedRows, DamageIsReportedAndAResetRowIsSoundAgain) {
  const auto expected = brute_force_answers(kText);
  for (const Damage& damage : damages()) {
    SamHostRows host = SamHostRows::roomy(kRows, static_cast<std::int64_t>(kText.size()));
    SuffixAutomatonRows rows(host.arrays(), host.shape);
    for (std::int64_t t = 0; t < kDamagedAfter; ++t) {
      // Both rows get the same tokens, so one list of expected answers serves row 1 and the replay
      // of row 0.
      for (std::int64_t row = 0; row < kRows; ++row) rows.step_row(row, kText[t], t);
    }
    damage.apply(host);
    bool reported = false;
    for (std::int64_t t = kDamagedAfter; t < static_cast<std::int64_t>(kText.size()) && !reported; ++t) {
      // Other exception types, such as std::out_of_range, are not caught here and fail the test.
      try {
        rows.step_row(0, kText[t], t);
      } catch (const CorruptedState&) {
        reported = true;
      } catch (const std::runtime_error&) {
        reported = true;  // the store's own messages also stop the row
      }
    }
    if (damage.must_throw) EXPECT_TRUE(reported) << damage.name;
    // Row 1 goes on only after row 0 has failed, so harm spread by the failing step would show as
    // a wrong answer.
    for (std::int64_t t = kDamagedAfter; t < static_cast<std::int64_t>(kText.size()); ++t) {
      ASSERT_EQ(rows.step_row(1, kText[t], t), expected[t]) << damage.name << ": the other row at " << t;
    }
    rows.mark_all_suspect();
    rows.reset_row(0);
    // The replay runs from position 0 past the step where the damage was done, so it would meet
    // damage the reset left behind.
    for (std::int64_t t = 0; t < static_cast<std::int64_t>(kText.size()); ++t) {
      ASSERT_EQ(rows.step_row(0, kText[t], t), expected[t]) << damage.name << ": after reset at " << t;
    }
  }
}

// A reset without a failed call before it still clears a row whose counters are unsound
// over its whole capacity, since nothing says which states it used.
TEST(CorruptedRows, ResetOfARowWithUnsoundCountersClearsItWhole) {
  SamHostRows host = SamHostRows::roomy(1, 16);
  SuffixAutomatonRows rows(host.arrays(), host.shape);
  for (std::int64_t t = 0; t < 10; ++t) rows.step_row(0, kText[t], t);
  host.size[0] = -5;
  // This is the last slot of the table, so the scan below notices a clear that stops early.
  host.hash_state[host.shape.hash_capacity - 1] = 3;  // written by the host, listed nowhere
  rows.reset_row(0);
  EXPECT_TRUE(rows.row_is_fresh(0));
  for (std::int64_t s = 0; s < host.shape.state_capacity; ++s) ASSERT_EQ(host.head[s], -1) << s;
  for (std::int64_t slot = 0; slot < host.shape.hash_capacity; ++slot) ASSERT_EQ(host.hash_state[slot], -1) << slot;
  // Braced lists are evaluated left to right, so position 0 is stepped first. The first 4 has no
  // earlier match and gives -1; the second matches the first, and the token after that is 4.
  EXPECT_EQ(std::vector<std::int64_t>({rows.step_row(0, 4, 0), rows.step_row(0, 4, 1)}),
            std::vector<std::int64_t>({-1, 4}));
}

TEST(CorruptedRows, PrefillOfADirtyFreshRowIsReported) {
  const struct {
    const char* name;
    std::function<void(SamHostRows&)> apply;
  } cases[] = {
      {"root linked", [](SamHostRows& h) { h.suffix_link[0] = 3; }},
      {"root length", [](SamHostRows& h) { h.length[0] = 1000000; }},
      {"negative root length", [](SamHostRows& h) { h.length[0] = -3; }},
      {"stale heads", [](SamHostRows& h) {
         for (std::int64_t s = 1; s < h.shape.state_capacity; ++s) h.head[s] = 1 << 30;
       }},
      {"stale hash entries", [](SamHostRows& h) {
         // Each slot claims edge 5 of state 0 under token 1 or 2, the only tokens in the text, and
         // no slot is left empty.
         for (std::int64_t slot = 0; slot < h.shape.hash_capacity; ++slot) {
           h.hash_state[slot] = 0;
           h.hash_edge[slot] = 5;
           h.hash_token[slot] = kText[slot % 2];
         }
       }},
  };
  const auto tokens = prefix(static_cast<std::int64_t>(kText.size()));
  for (const auto& c : cases) {
    SamHostRows host = SamHostRows::roomy(1, static_cast<std::int64_t>(kText.size()));
    // The damage comes before the rows object is built, so the prefill meets dirty arrays in a row
    // that has taken no token.
    c.apply(host);
    SuffixAutomatonRows rows(host.arrays(), host.shape);
    std::vector<std::int64_t> out(tokens.size());
    bool reported = false;
    try {
      rows.prefill_row(0, tokens.data(), static_cast<std::int64_t>(tokens.size()), out.data());
    } catch (const CorruptedState&) {
      reported = true;
    } catch (const std::runtime_error&) {
      reported = true;
    }
    EXPECT_TRUE(reported) << c.name;
    rows.mark_all_suspect();
    rows.reset_row(0);
    rows.prefill_row(0, tokens.data(), static_cast<std::int64_t>(tokens.size()), out.data());
    EXPECT_EQ(out, brute_force_answers(kText)) << c.name;
  }
}

}  // namespace
}  // namespace lumo
