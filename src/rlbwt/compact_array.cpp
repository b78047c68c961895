/*
 * Stores a growing sequence of codes in 4096-code pages and measures how long a suffix two of its
 * prefixes share. The current width decides which page list every operation works on, and the
 * lists of the other widths stay empty. An append first secures the page for the next position,
 * then the code is written and counted. Widening builds a full copy with a prepare call while the
 * old pages still serve reads, and a commit then swaps it in. Suffix comparison walks backwards in
 * chunks that never cross a page edge, because pages are not adjacent in memory.
 */
#include "rlbwt/compact_array.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

#include "rlbwt/storage_math.hpp"

namespace lumo::rlbwt {

namespace {

template <class Code>
HugePageArray<Code, CompactArray::page_codes> zeroed_page() {
  return zeroed_huge_page_array<Code, CompactArray::page_codes>();
}

// The even slot of a byte is its low nibble, so a little-endian load puts 16 packed codes in
// position order from the lowest nibble up. The byte swap keeps that order on big-endian hosts.
std::uint64_t load_little_endian64(const std::uint8_t* bytes) {
  std::uint64_t word = 0;
  std::memcpy(&word, bytes, sizeof(word));
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;
}

template <class Vector>
void release(Vector& vector) noexcept {
  // Swapping with a temporary gives up the vector's capacity as well as its elements, which
  // clear() would keep.
  Vector().swap(vector);
}

}  // namespace

void CompactArray::prepare_append(std::uint64_t n) {
  if (n != size_) throw std::runtime_error("history append position is out of range");
  const std::uint64_t page = n >> page_shift;
  switch (width_) {
    case bits32: ensure_page(pages32_, page); break;
    case bits16: ensure_page(pages16_, page); break;
    case bits8: ensure_page(pages8_, page); break;
    default: ensure_packed_page(page);
  }
}

void CompactArray::ensure_packed_page(std::uint64_t page) {
  if (page < packed_pages_.size()) return;
  // Pages are added strictly in order, so the page asked for may be at most one past the last.
  if (page > packed_pages_.size()) throw std::runtime_error("history page position is out of range");
  auto fresh = zeroed_huge_page_array<std::uint8_t, packed_page_bytes>();
  packed_pages_.push_back(std::move(fresh));
}

template <class Code>
void CompactArray::ensure_page(PageVector<Code>& pages, std::uint64_t page) {
  if (page < pages.size()) return;
  if (page > pages.size()) throw std::runtime_error("history page position is out of range");
  auto fresh = zeroed_page<Code>();
  pages.push_back(std::move(fresh));
}

// Reads go through the current width, so this must run before a commit changes it, and page_count
// must cover all size_ codes.
template <class Code>
void CompactArray::fill_widened(PageVector<Code>& pages, std::uint64_t page_count) const {
  pages.reserve(page_count);
  for (std::uint64_t i = 0; i < page_count; ++i) pages.push_back(zeroed_page<Code>());
  for (std::uint64_t n = 0; n < size_; ++n) {
    pages[n >> page_shift][n & page_mask] = static_cast<Code>(read(n));
  }
}

CompactArray::PageVector<std::uint8_t> CompactArray::prepare_promotion_append() const {
  PageVector<std::uint8_t> pages;
  // Counts the page of position size_ too, so the append that forced the widening has its slot:
  // 4095 codes give 1 page, 4096 give 2.
  fill_widened(pages, (size_ + page_codes) / page_codes);
  return pages;
}

template <class Code>
CompactArray::PageVector<Code> CompactArray::prepare() const {
  // Keeps the current page count rather than deriving it from size_, so a page already added for
  // the next append has its counterpart in the copy.
  std::uint64_t live_pages = 0;
  switch (width_) {
    case bits32: live_pages = pages32_.size(); break;
    case bits16: live_pages = pages16_.size(); break;
    case bits8: live_pages = pages8_.size(); break;
    default: live_pages = packed_pages_.size();
  }
  PageVector<Code> pages;
  fill_widened(pages, live_pages);
  return pages;
}

void CompactArray::release_all_pages() noexcept {
  release(packed_pages_);
  release(pages8_);
  release(pages16_);
  release(pages32_);
}

void CompactArray::commit(PageVector<std::uint8_t>&& pages) noexcept {
  release_all_pages();
  pages8_ = std::move(pages);
  width_ = bits8;
}

void CompactArray::commit(PageVector<std::uint16_t>&& pages) noexcept {
  release_all_pages();
  pages16_ = std::move(pages);
  width_ = bits16;
}

void CompactArray::commit(PageVector<std::uint32_t>&& pages) noexcept {
  release_all_pages();
  pages32_ = std::move(pages);
  width_ = bits32;
}

template <class Code>
std::uint64_t CompactArray::common_suffix_wide(const PageVector<Code>& pages, std::uint64_t a,
                                               std::uint64_t b) const {
  const std::uint64_t limit = std::min(a, b);
  std::uint64_t matched = 0;
  // Blocks double from 16 codes: most common suffixes are short, and a block
  // compare reads from its far end, so a short one never touches lines far back.
  std::uint64_t block = 16;
  while (matched < limit) {
    const std::uint64_t pa = a - matched - 1;
    const std::uint64_t pb = b - matched - 1;
    // Both runs must stay inside their pages. With a = 4100 and b = 10, the first chunk is 4
    // codes, since position 4099 is slot 3 of its page; the next is the remaining 6.
    const std::uint64_t chunk =
        std::min({limit - matched, (pa & page_mask) + 1, (pb & page_mask) + 1, block});
    const Code* end_a = &pages[pa >> page_shift][pa & page_mask];
    const Code* end_b = &pages[pb >> page_shift][pb & page_mask];
    if (std::memcmp(end_a + 1 - chunk, end_b + 1 - chunk, chunk * sizeof(Code)) == 0) {
      matched += chunk;
      block = std::min<std::uint64_t>(2 * block, page_codes);
      continue;
    }
    // The chunk is known to differ somewhere, so this walk from the end stops at the mismatch and
    // its count is final.
    for (std::uint64_t i = 0; i < chunk && *(end_a - i) == *(end_b - i); ++i) ++matched;
    return matched;
  }
  return matched;
}

std::uint64_t CompactArray::common_suffix(std::uint64_t a, std::uint64_t b) const {
  switch (width_) {
    case bits32: return common_suffix_wide(pages32_, a, b);
    case bits16: return common_suffix_wide(pages16_, a, b);
    case bits8: return common_suffix_wide(pages8_, a, b);
    default: return common_suffix_packed(a, b, std::min(a, b));
  }
}

// The 16 codes at positions end - 16 .. end - 1 of one page, the first in the lowest nibble.
std::uint64_t CompactArray::packed_word(std::uint64_t end) const {
  // Needs end >= 16 and all 16 codes in one page.
  const std::uint64_t first = end - 16;
  const std::uint8_t* page = packed_pages_[first >> page_shift].get();
  const std::uint64_t slot = first & page_mask;
  const std::uint8_t* bytes = page + (slot >> 1);
  const std::uint64_t word = load_little_endian64(bytes);
  if ((slot & 1) == 0) return word;
  // An odd start drops the nibble before it and takes the 16th code from the ninth byte. That byte
  // is still in the page, as an odd start is at most slot 4079, whose ninth byte is 2047, the
  // last.
  return (word >> 4) | (static_cast<std::uint64_t>(bytes[8] & 0xFu) << 60);
}

std::uint64_t CompactArray::common_suffix_packed(std::uint64_t a, std::uint64_t b,
                                                 std::uint64_t limit) const {
  if (a == b) return limit;
  // Early mismatches are settled code by code before any word is assembled.
  const std::uint64_t head = std::min<std::uint64_t>(limit, 4);
  for (std::uint64_t i = 0; i < head; ++i) {
    if (read(a - i - 1) != read(b - i - 1)) return i;
  }
  std::uint64_t matched = head;
  while (matched < limit) {
    const std::uint64_t pa = a - matched;
    const std::uint64_t pb = b - matched;
    const std::uint64_t chunk =
        std::min({limit - matched, ((pa - 1) & page_mask) + 1, ((pb - 1) & page_mask) + 1});
    if (chunk >= 16) {
      const std::uint64_t difference = packed_word(pa) ^ packed_word(pb);
      if (difference == 0) {
        matched += 16;
        continue;
      }
      // The top nibble is the code nearest the end, so the highest differing bit marks the first
      // mismatch going backwards. If it is bit 57, that is nibble 14, and one more code matched.
      const unsigned highest_bit = 63 - static_cast<unsigned>(std::countl_zero(difference));
      return matched + 15 - highest_bit / 4;
    }
    // Fewer than 16 codes remain before a page edge or the limit; after a full match the loop
    // resumes in the preceding page.
    for (std::uint64_t i = 0; i < chunk; ++i) {
      if (read(pa - i - 1) != read(pb - i - 1)) return matched + i;
    }
    matched += chunk;
  }
  return matched;
}

void CompactArray::reset() noexcept {
  release_all_pages();
  width_ = packed;
  size_ = 0;
}

std::uint64_t CompactArray::storage_bytes() const {
  std::uint64_t total = reserved_bytes(packed_pages_);
  total = checked_add(total, reserved_bytes(pages8_));
  total = checked_add(total, reserved_bytes(pages16_));
  total = checked_add(total, reserved_bytes(pages32_));
  total = checked_add(total, checked_mul(packed_pages_.size(), packed_page_bytes));
  total = checked_add(total, checked_mul(pages8_.size(), page_codes));
  total = checked_add(total, checked_mul(pages16_.size(), page_codes * 2));
  total = checked_add(total, checked_mul(pages32_.size(), page_codes * 4));
  return total;
}

// The template bodies live in this source file, so the widths used from other translation units
// are instantiated here.
template void CompactArray::ensure_page(PageVector<std::uint8_t>&, std::uint64_t);
template void CompactArray::ensure_page(PageVector<std::uint16_t>&, std::uint64_t);
template void CompactArray::ensure_page(PageVector<std::uint32_t>&, std::uint64_t);
template CompactArray::PageVector<std::uint16_t> CompactArray::prepare<std::uint16_t>() const;
template CompactArray::PageVector<std::uint32_t> CompactArray::prepare<std::uint32_t>() const;

}  // namespace lumo::rlbwt
