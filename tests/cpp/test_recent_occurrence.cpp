#include "rlbwt/recent_occurrence.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "history_appends.hpp"

namespace {

using lumo::rlbwt::CompactArray;
using lumo::rlbwt::recent_suffix_end;
using lumo::rlbwt::test::append;

// The largest p < end whose `length` codes before it equal those before `end`, 0 if none.
std::uint64_t brute_recent_end(const std::vector<std::uint32_t>& text, std::uint64_t end, std::uint64_t length) {
  for (std::uint64_t p = end - 1; p >= length && p > 0; --p) {
    std::uint64_t matched = 0;
    while (matched < length && text[p - 1 - matched] == text[end - 1 - matched]) ++matched;
    if (matched == length) return p;
  }
  return 0;
}

struct Case {
  std::uint32_t high;  // the largest code, which sets the history's width
  std::uint32_t symbols;
};

class RecentSuffixEnd : public ::testing::TestWithParam<Case> {};

// Each candidate costs at least one code of the reach and at most `length`: an
// occurrence whose candidates all fit is found, one beyond the reach is not, and
// whatever is found is the most recent.
TEST_P(RecentSuffixEnd, FindsTheMostRecentOccurrenceWithinItsReach) {
  const Case c = GetParam();
  std::mt19937 rng(c.high + c.symbols);
  std::vector<std::uint32_t> text;
  CompactArray history;
  for (std::uint64_t i = 0; i < 2 * CompactArray::page_codes + 300; ++i) {
    const std::uint32_t code = i == 0 ? c.high : c.high - rng() % c.symbols;
    text.push_back(code);
    append(history, code);
  }
  ASSERT_EQ(history.width(), lumo::rlbwt::test::width_for(c.high));
  std::vector<std::uint64_t> ends = {2, 3, 17, 4095, 4096, 4097, 4100, 8191, 8192, 8193, text.size()};
  for (int i = 0; i < 300; ++i) ends.push_back(2 + rng() % (text.size() - 1));
  for (std::uint64_t end : ends) {
    for (std::uint64_t length : {1u, 2u, 3u, 5u, 9u}) {
      if (length >= end) continue;
      const std::uint64_t expected = brute_recent_end(text, end, length);
      for (std::uint64_t reach : {1u, 8u, 64u, 1000u}) {
        const std::uint64_t found = recent_suffix_end(history, end, length, reach);
        const std::uint64_t candidates = expected != 0 ? end - expected : end;
        if (found != 0) EXPECT_EQ(found, expected) << end << " " << length << " " << reach;
        if (expected != 0 && candidates * length <= reach) EXPECT_EQ(found, expected) << end << " " << length;
        if (candidates > reach) EXPECT_EQ(found, 0u) << end << " " << length << " " << reach;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Widths, RecentSuffixEnd,
                         ::testing::Values(Case{2, 2}, Case{15, 3}, Case{200, 3}, Case{300, 2}, Case{70000, 4}));

TEST(RecentSuffixEnd, ArgumentsOutsideTheHistoryFindNothing) {
  CompactArray history;
  for (std::uint32_t code : {1u, 2u, 1u, 2u, 1u}) append(history, code);
  EXPECT_EQ(recent_suffix_end(history, 5, 2, 100), 3u);  // overlapping occurrences count
  EXPECT_EQ(recent_suffix_end(history, 5, 0, 100), 0u);
  EXPECT_EQ(recent_suffix_end(history, 5, 5, 100), 0u);
  EXPECT_EQ(recent_suffix_end(history, 6, 1, 100), 0u);
  EXPECT_EQ(recent_suffix_end(history, 0, 1, 100), 0u);
  EXPECT_EQ(recent_suffix_end(history, 5, 4, 0), 0u);
}

}  // namespace
