// The nearest-code scans against a plain loop, at every code width, over every
// range of short arrays (block and tail paths, matches at both ends of a block).

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "rlbwt/sequence/code_scan.hpp"

namespace lumo::rlbwt {
namespace {

// Reference for the backward scans: the greatest index in [from, to) that holds code. Counting i
// one above the index lets the unsigned loop stop at from = 0 without wrapping.
template <class Read>
std::uint32_t naive_last(Read read, std::uint32_t from, std::uint32_t to, std::uint32_t code) {
  for (std::uint32_t i = to; i > from; --i) {
    if (read(i - 1) == code) return i - 1;
  }
  return kCodeNotFound;
}

// Reference for the forward scans; an empty range gives kCodeNotFound, as above.
template <class Read>
std::uint32_t naive_first(Read read, std::uint32_t from, std::uint32_t to, std::uint32_t code) {
  for (std::uint32_t i = from; i < to; ++i) {
    if (read(i) == code) return i;
  }
  return kCodeNotFound;
}

// Sparse matches of a few codes, so ranges hold none, one or several.
template <class Code>
std::vector<Code> random_codes(std::mt19937& random, std::uint32_t n, std::uint32_t high) {
  std::vector<Code> codes(n);
  // About one code in nine is 0, 1 or 2; the others lie between 3 and high, both included.
  for (Code& code : codes) code = static_cast<Code>(random() % 9 == 0 ? random() % 3 : 3 + random() % (high - 2));
  return codes;
}

// Tries each range of each array, empty ones included, against both references. high is the
// greatest code drawn, so high + 1 never occurs in the array. At the narrow widths it does not fit
// the element either: 256 cut to a byte would wrongly match code 0.
template <class Code>
void check_width(std::uint32_t high) {
  std::mt19937 random(sizeof(Code) * 31 + high);
  for (int round = 0; round < 40; ++round) {
    const std::uint32_t n = 1 + random() % 70;
    const std::vector<Code> codes = random_codes<Code>(random, n, high);
    const auto read = [&](std::uint32_t i) { return std::uint32_t{codes[i]}; };
    for (std::uint32_t from = 0; from <= n; ++from) {
      for (std::uint32_t to = from; to <= n; ++to) {
        for (std::uint32_t code : {0u, 1u, 2u, high, high + 1}) {
          ASSERT_EQ(last_code_in(codes.data(), from, to, code), naive_last(read, from, to, code))
              << sizeof(Code) << " [" << from << ", " << to << ") " << code;
          ASSERT_EQ(first_code_in(codes.data(), from, to, code), naive_first(read, from, to, code))
              << sizeof(Code) << " [" << from << ", " << to << ") " << code;
        }
      }
    }
  }
}

TEST(CodeScan, EveryWidthMatchesPlainLoop) {
  check_width<std::uint8_t>(255);
  check_width<std::uint16_t>(65535);
  check_width<std::uint32_t>(0xFFFFFFFEu);
}

// The low bits of each wide code equal the stored elements (0x134 ends in 0x34), so a scan that
// truncates the code would report a match. The last line proves that the array does match a code
// that fits.
TEST(CodeScan, WideCodesNeverMatchNarrowArrays) {
  const std::vector<std::uint8_t> bytes(40, 0x34);
  const std::vector<std::uint16_t> halves(40, 0x1234);
  EXPECT_EQ(last_code_in(bytes.data(), 0, 40, 0x134), kCodeNotFound);
  EXPECT_EQ(first_code_in(halves.data(), 0, 40, 0x11234), kCodeNotFound);
  EXPECT_EQ(first_code_in(bytes.data(), 0, 40, 0x34), 0u);
}

TEST(CodeScan, NibblesMatchPlainLoop) {
  std::mt19937 random(7);
  for (int round = 0; round < 40; ++round) {
    const std::uint32_t n = 1 + random() % 40;
    // Two codes share a byte, rounded up for odd n. With n = 5 the upper half of byte 2 is random
    // and out of range, so a scan reading past the end can be caught.
    std::vector<std::uint8_t> bytes((n + 1) / 2);
    for (std::uint8_t& byte : bytes) byte = static_cast<std::uint8_t>(random());
    // Even positions use the low half of a byte and odd ones the high half: position 3 is byte 1
    // shifted right by 4.
    const auto read = [&](std::uint32_t i) { return (bytes[i >> 1] >> ((i & 1) * 4)) & 0xFu; };
    for (std::uint32_t from = 0; from <= n; ++from) {
      for (std::uint32_t to = from; to <= n; ++to) {
        for (std::uint32_t code = 0; code < 16; code += 5) {
          ASSERT_EQ(last_nibble_in(bytes.data(), from, to, code), naive_last(read, from, to, code));
          ASSERT_EQ(first_nibble_in(bytes.data(), from, to, code), naive_first(read, from, to, code));
        }
      }
    }
  }
}

}  // namespace
}  // namespace lumo::rlbwt
