#pragma once

#include <bit>
#include <cstdint>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace lumo {
namespace rlbwt {

// The nearest position holding a code in a leaf's code array, scanned from a
// given offset toward either end: a 16-byte block of codes at a time on SSE2,
// one code at a time at the ends of the range and elsewhere. Only [from, to)
// is read. kCodeNotFound when no position of the range holds `code`.
inline constexpr std::uint32_t kCodeNotFound = 0xFFFFFFFFu;

namespace code_scan_detail {

#if defined(__SSE2__)
template <class Code>
__m128i broadcast(Code code) {
  if constexpr (sizeof(Code) == 1) return _mm_set1_epi8(static_cast<char>(code));
  if constexpr (sizeof(Code) == 2) return _mm_set1_epi16(static_cast<short>(code));
  if constexpr (sizeof(Code) == 4) return _mm_set1_epi32(static_cast<int>(code));
}

// One bit per byte of the 16 codes' bytes at `at` that belong to a code equal to `wanted`.
template <class Code>
unsigned matches(const Code* at, __m128i wanted) {
  const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  if constexpr (sizeof(Code) == 1) return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, wanted)));
  if constexpr (sizeof(Code) == 2) return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(block, wanted)));
  if constexpr (sizeof(Code) == 4) return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi32(block, wanted)));
}
#endif

}  // namespace code_scan_detail

// Largest i in [from, to) with codes[i] == code.
template <class Code>
std::uint32_t last_code_in(const Code* codes, std::uint32_t from, std::uint32_t to, std::uint32_t code) {
  if (code > std::numeric_limits<Code>::max()) return kCodeNotFound;
  const auto wanted = static_cast<Code>(code);
  std::uint32_t i = to;
#if defined(__SSE2__)
  constexpr std::uint32_t lanes = 16 / sizeof(Code);
  const __m128i broadcast = code_scan_detail::broadcast(wanted);
  for (; i >= from + lanes; i -= lanes) {
    const unsigned bits = code_scan_detail::matches(codes + i - lanes, broadcast);
    if (bits != 0) return i - lanes + (31 - static_cast<std::uint32_t>(std::countl_zero(bits))) / sizeof(Code);
  }
#endif
  for (; i > from; --i) {
    if (codes[i - 1] == wanted) return i - 1;
  }
  return kCodeNotFound;
}

// Smallest i in [from, to) with codes[i] == code.
template <class Code>
std::uint32_t first_code_in(const Code* codes, std::uint32_t from, std::uint32_t to, std::uint32_t code) {
  if (code > std::numeric_limits<Code>::max()) return kCodeNotFound;
  const auto wanted = static_cast<Code>(code);
  std::uint32_t i = from;
#if defined(__SSE2__)
  constexpr std::uint32_t lanes = 16 / sizeof(Code);
  const __m128i broadcast = code_scan_detail::broadcast(wanted);
  for (; i + lanes <= to; i += lanes) {
    const unsigned bits = code_scan_detail::matches(codes + i, broadcast);
    if (bits != 0) return i + static_cast<std::uint32_t>(std::countr_zero(bits)) / sizeof(Code);
  }
#endif
  for (; i < to; ++i) {
    if (codes[i] == wanted) return i;
  }
  return kCodeNotFound;
}

// The same over two codes per byte, low nibble first.
inline std::uint32_t last_nibble_in(const std::uint8_t* bytes, std::uint32_t from, std::uint32_t to,
                                    std::uint32_t code) {
  for (std::uint32_t i = to; i > from; --i) {
    if (((bytes[(i - 1) >> 1] >> (((i - 1) & 1) * 4)) & 0xFu) == code) return i - 1;
  }
  return kCodeNotFound;
}

inline std::uint32_t first_nibble_in(const std::uint8_t* bytes, std::uint32_t from, std::uint32_t to,
                                     std::uint32_t code) {
  for (std::uint32_t i = from; i < to; ++i) {
    if (((bytes[i >> 1] >> ((i & 1) * 4)) & 0xFu) == code) return i;
  }
  return kCodeNotFound;
}

}  // namespace rlbwt
}  // namespace lumo
