/*
 * Tests a paged array of codes that starts with 4 bits per code and widens to 8, 16 or 32 bits
 * when a larger code is appended. Texts are kept both in a CompactArray and in a plain vector, and
 * reads and common_suffix() are checked against the vector. Ends passed to common_suffix() are
 * exclusive, so position a itself is not compared. Many cases sit around multiples of 4096, the
 * number of codes in a page, and on odd and even ends, as two packed codes share a byte. The rest
 * check append errors, which must leave the array unchanged, and the exact byte count.
 */
#include "rlbwt/compact_array.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "history_appends.hpp"

namespace {

using lumo::rlbwt::CompactArray;
using lumo::rlbwt::test::append;

// Counts equal codes backwards from the exclusive ends a and b, stopping at the first difference
// or at the start of the text. With a equal to b the result is a.
std::uint64_t brute_common_suffix(const std::vector<std::uint32_t>& text, std::uint64_t a,
                                  std::uint64_t b) {
  std::uint64_t matched = 0;
  while (matched < a && matched < b && text[a - matched - 1] == text[b - matched - 1]) ++matched;
  return matched;
}

// The same codes twice: in the array under test and in a plain vector that serves as the
// reference.
struct Filled {
  CompactArray history;
  std::vector<std::uint32_t> text;
};

// A text of `length` codes over two symbols whose values need the given width,
// with a long copied stretch so that long matches occur.
Filled make_text(std::uint32_t width, std::uint64_t length, std::uint32_t seed) {
  // Each value needs its width and no smaller one: 9 fits in 4 bits, 200 needs 8, 300 needs 16 and
  // 70000 needs 32.
  const std::uint32_t high = width == CompactArray::bits32   ? 70000
                             : width == CompactArray::bits16 ? 300
                             : width == CompactArray::bits8  ? 200
                                                             : 9;
  std::mt19937 rng(seed);
  Filled filled;
  for (std::uint64_t i = 0; i < length; ++i) {
    std::uint32_t code = (rng() & 1) ? high : 3;
    // Up to 5000 codes from the start are repeated from the middle on. Short texts simply end
    // earlier.
    if (i >= length / 2 && i < length / 2 + 5000) code = filled.text[i - length / 2];
    filled.text.push_back(code);
  }
  filled.text[0] = high;  // reach the width at once
  for (std::uint32_t code : filled.text) append(filled.history, code);
  return filled;
}

class CommonSuffixByWidth : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(CommonSuffixByWidth, MatchesBruteForceAcrossPagesAndParities) {
  const std::uint32_t width = GetParam();
  Filled filled = make_text(width, 3 * CompactArray::page_codes + 123, 17 + width);
  ASSERT_EQ(filled.history.width(), width);
  const std::uint64_t n = filled.text.size();

  // Small ends make one side run out of text after a few codes; the others straddle page starts,
  // such as 4086 to 4105 around 4096.
  std::vector<std::uint64_t> ends = {0, 1, 2, 3, 4, 5, 15, 16, 17, 33};
  for (std::uint64_t boundary : {std::uint64_t{4096}, std::uint64_t{8192}, std::uint64_t{12288}}) {
    for (std::uint64_t d = 0; d < 20; ++d) ends.push_back(boundary - 10 + d);
  }
  // Ends inside and just past the copied stretch give matches of thousands of codes.
  for (std::uint64_t d = 0; d < 40; ++d) ends.push_back(n / 2 + 4980 + d);
  for (std::uint64_t d = 0; d < 40; ++d) ends.push_back(4980 + d);
  ends.push_back(n);

  // Takes each pair in both orders and also each end with itself, so matches begin at all mixes of
  // odd and even ends.
  for (std::uint64_t a : ends) {
    for (std::uint64_t b : ends) {
      ASSERT_EQ(filled.history.common_suffix(a, b), brute_common_suffix(filled.text, a, b))
          << "a=" << a << " b=" << b;
    }
  }
  std::mt19937_64 rng(5);
  for (int i = 0; i < 20000; ++i) {
    // The modulus is n + 1 because n is a valid exclusive end.
    const std::uint64_t a = rng() % (n + 1);
    const std::uint64_t b = rng() % (n + 1);
    ASSERT_EQ(filled.history.common_suffix(a, b), brute_common_suffix(filled.text, a, b))
        << "a=" << a << " b=" << b;
  }
}

INSTANTIATE_TEST_SUITE_P(AllWidths, CommonSuffixByWidth,
                         ::testing::Values(CompactArray::packed, CompactArray::bits8,
                                           CompactArray::bits16, CompactArray::bits32));

TEST(CompactArray, MatchCrossingPageBoundaryCountsInEveryWidth) {
  for (std::uint32_t high : {7u, 100u, 1000u, 100000u}) {
    CompactArray history;
    std::vector<std::uint32_t> text(8200, 1);
    text[0] = high;
    // The 11 codes at 4090 to 4100 recur at 8186 to 8196, so both copies cross a page start, at
    // 4096 and at 8192. The codes before them are 5 and 6, which ends the match at exactly 11.
    for (std::uint64_t i = 4090; i <= 4100; ++i) text[i] = text[i + 4096] = (i % 3) + 2;
    text[4089] = 5;
    text[8185] = 6;
    for (std::uint32_t code : text) append(history, code);
    EXPECT_EQ(history.common_suffix(4101, 8197), 11u) << "high=" << high;
  }
}

// Two texts that agree on exactly `length` codes before the ends a and b, for
// every parity of a and b: the word comparison must count whole nibbles only.
TEST(CompactArray, PackedSuffixLengthsExactForEveryParity) {
  for (std::uint64_t length : {15u, 16u, 17u, 31u, 32u, 33u, 100u}) {
    for (std::uint64_t a : {std::uint64_t{200}, std::uint64_t{201}}) {
      for (std::uint64_t b : {std::uint64_t{600}, std::uint64_t{601}}) {
        std::mt19937 rng(static_cast<std::uint32_t>(length * 7 + a + b));
        std::vector<std::uint32_t> text(700);
        for (auto& code : text) code = rng() % 16;
        // The source lies below position 201 and the copy starts at 500 or later, so copying does
        // not disturb the source.
        for (std::uint64_t i = 1; i <= length; ++i) text[b - i] = text[a - i];
        // Makes the code before the copy differ from its partner; without this, a random equal
        // code could lengthen the match.
        text[b - length - 1] = (text[a - length - 1] + 1) % 16;
        CompactArray history;
        for (std::uint32_t code : text) append(history, code);
        ASSERT_EQ(history.width(), CompactArray::packed);
        EXPECT_EQ(history.common_suffix(a, b), length) << a << " " << b;
        EXPECT_EQ(history.common_suffix(b, a), length) << a << " " << b;
        // The third argument caps the count: the match is longer than length - 3, so the cap
        // itself comes back.
        EXPECT_EQ(history.common_suffix_packed(a, b, length - 3), length - 3);
      }
    }
  }
}

// An end of 0 leaves nothing to compare, while equal ends match back to the start, or up to the
// cap in the packed form.
TEST(CompactArray, DegenerateArguments) {
  Filled filled = make_text(CompactArray::packed, 50, 3);
  EXPECT_EQ(filled.history.common_suffix(37, 37), 37u);
  EXPECT_EQ(filled.history.common_suffix(37, 0), 0u);
  EXPECT_EQ(filled.history.common_suffix(0, 37), 0u);
  EXPECT_EQ(filled.history.common_suffix_packed(20, 20, 7), 7u);
}

// Each widening keeps every stored code, and the code written at size() lands in
// the page prepared for it, also when that position opens a new page.
TEST(CompactArray, WideningKeepsEveryCode) {
  CompactArray history;
  std::vector<std::uint32_t> text;
  std::mt19937 rng(9);
  auto push = [&](std::uint32_t code) {
    append(history, code);
    text.push_back(code);
  };
  // The counts place each widening at a page edge: 4095 codes leave one free slot in page 0, and
  // 4096 more after the push of 16 fill page 1 exactly.
  for (int i = 0; i < 4095; ++i) push(rng() % 16);
  push(16);  // position 4095: last slot of page 0, read back from the promoted pages
  EXPECT_EQ(history.width(), CompactArray::bits8);
  for (int i = 0; i < 4096; ++i) push(rng() % 256);
  push(256);  // position 8192 opens page 2 before widening to 16 bits
  EXPECT_EQ(history.width(), CompactArray::bits16);
  for (int i = 0; i < 100; ++i) push(rng() % 65536);
  push(65536);
  EXPECT_EQ(history.width(), CompactArray::bits32);
  // The largest 32-bit value must be stored like any other code.
  push(0xFFFFFFFFu);
  ASSERT_EQ(history.size(), text.size());
  for (std::uint64_t n = 0; n < text.size(); ++n) ASSERT_EQ(history.read(n), text[n]) << n;
}

TEST(CompactArray, PromotionAtPageStartCoversTheNewPosition) {
  CompactArray history;
  for (int i = 0; i < 4096; ++i) append(history, i % 16);
  append(history, 200);  // position 4096: the promotion must create page 1 itself
  EXPECT_EQ(history.read(4096), 200u);
  EXPECT_EQ(history.read(4095), 15u);
}

TEST(CompactArray, AppendPositionAndPageErrorsChangeNothing) {
  CompactArray history;
  for (std::uint32_t code : {1u, 2u, 3u, 4u}) append(history, code);
  const std::uint64_t bytes = history.storage_bytes();
  // With four codes stored, only position 4 may be prepared: 3 is already written and 5 would
  // leave a gap.
  for (std::uint64_t bad : {3u, 5u}) {
    try {
      history.prepare_append(bad);
      FAIL() << "prepare_append(" << bad << ") succeeded";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), "history append position is out of range");
    }
  }
  EXPECT_EQ(history.size(), 4u);
  EXPECT_EQ(history.storage_bytes(), bytes);
  history.prepare_append(4);
  EXPECT_EQ(history.storage_bytes(), bytes);  // page 0 already exists

  try {
    // Only page 0 exists, so page 1 is the next that may be added and page 2 is refused.
    history.ensure_packed_page(2);
    FAIL() << "skipping a page succeeded";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "history page position is out of range");
  }
  CompactArray::PageVector<std::uint16_t> pages;
  EXPECT_THROW(CompactArray::ensure_page(pages, 1), std::runtime_error);
  // Asking again for a page that exists must not add another, so the size stays at 1.
  CompactArray::ensure_page(pages, 0);
  CompactArray::ensure_page(pages, 0);
  EXPECT_EQ(pages.size(), 1u);
  for (std::uint32_t code : {1u, 2u, 3u, 4u}) EXPECT_EQ(history.read(code - 1), code);
}

TEST(CompactArray, StorageBytesCountsPagesAndPointerSlotsAndResetReleasesAll) {
  CompactArray history;
  EXPECT_EQ(history.storage_bytes(), 0u);
  append(history, 1);
  // A packed page takes 4096 codes at 4 bits, or 2048 bytes, plus 8 bytes for the pointer to it.
  EXPECT_EQ(history.storage_bytes(), 2048u + 8u);
  for (int i = 1; i < 4097; ++i) append(history, 2);  // two packed pages
  EXPECT_EQ(history.storage_bytes(), 2u * 2048u + 2u * 8u);
  // Position 4097 is still in page 1, so two pages suffice, now at 4096 times 2 = 8192 bytes each.
  append(history, 300);  // widened straight to 16 bits: two pages, exact reservation
  EXPECT_EQ(history.width(), CompactArray::bits16);
  EXPECT_EQ(history.storage_bytes(), 2u * 8192u + 2u * 8u);
  // Reset must also return the width to packed, and the array must accept codes again from
  // position 0.
  history.reset();
  EXPECT_EQ(history.storage_bytes(), 0u);
  EXPECT_EQ(history.size(), 0u);
  EXPECT_EQ(history.width(), CompactArray::packed);
  append(history, 5);
  EXPECT_EQ(history.read(0), 5u);
}

}  // namespace
