// Model-based tests: random, periodic and run-heavy texts stepped through the
// sequence exactly as the row step drives it, compared with a brute-force
// model after every step.

#include <gtest/gtest.h>

#include <random>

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
}

INSTANTIATE_TEST_SUITE_P(
    Alphabets, RandomTexts,
    ::testing::Values(RandomCase{"binary_small", kSmall, 2, 1500, 1, 2},
                      RandomCase{"four_small_deep", kSmall, 4, 6000, 5, 3},
                      RandomCase{"sixteen_small", kSmallWide, 16, 3000, 3, 2},
                      RandomCase{"three_large_deep", kLarge, 3, 30000, 251, 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UnifiedSequenceDriver, SmallModelSelfCheck) {
  SequenceDriver driver({kSmall, 1, 3, true, 5});
  std::mt19937_64 random(5);
  for (int i = 0; i < 700; ++i) ASSERT_EQ(driver.step(random() % 3), "");
}

}  // namespace
}  // namespace lumo::rlbwt::testing
