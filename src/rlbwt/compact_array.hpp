#pragma once

// Paged history of one row's symbol codes at the narrowest of four widths.
// Appends never move stored codes: only the vector of page pointers grows.

#include <cstdint>
#include <memory>
#include <vector>

#include "rlbwt/huge_page_memory.hpp"
#include "rlbwt/prefetch.hpp"

namespace lumo::rlbwt {

class CompactArray {
 public:
  static constexpr std::uint64_t page_shift = 12;
  static constexpr std::uint64_t page_codes = std::uint64_t{1} << page_shift;  // 4096
  static constexpr std::uint64_t page_mask = page_codes - 1;
  static constexpr std::uint64_t packed_page_bytes = page_codes / 2;

  template <class Code>
  using PageVector = RowVector<HugePageArray<Code, page_codes>>;

  // Which page vector is live; the value is the bytes per code, 0 for nibbles.
  enum Width : std::uint32_t { packed = 0, bits8 = 1, bits16 = 2, bits32 = 4 };

  std::uint64_t size() const { return size_; }
  std::uint32_t width() const { return width_; }

  // Makes sure the page of position n exists; n must equal size().
  void prepare_append(std::uint64_t n);
  void ensure_packed_page(std::uint64_t page);
  template <class Code>
  static void ensure_page(PageVector<Code>& pages, std::uint64_t page);

  // Widening preparations: copies of every stored code at the new width. The
  // store is untouched until commit, which installs them and cannot fail.
  PageVector<std::uint8_t> prepare_promotion_append() const;
  template <class Code>
  PageVector<Code> prepare() const;
  void commit(PageVector<std::uint8_t>&& pages) noexcept;
  void commit(PageVector<std::uint16_t>&& pages) noexcept;
  void commit(PageVector<std::uint32_t>&& pages) noexcept;

  // The slot at position n must already exist (prepare_append or a widening).
  void write(std::uint64_t n, std::uint32_t code) {
    const std::uint64_t page = n >> page_shift;
    const std::uint64_t slot = n & page_mask;
    switch (width_) {
      case bits32: pages32_[page][slot] = code; break;
      case bits16: pages16_[page][slot] = static_cast<std::uint16_t>(code); break;
      case bits8: pages8_[page][slot] = static_cast<std::uint8_t>(code); break;
      default: {
        std::uint8_t& byte = packed_pages_[page][slot >> 1];
        const unsigned shift = (slot & 1) * 4;
        byte = static_cast<std::uint8_t>((byte & ~(0xFu << shift)) | ((code & 0xFu) << shift));
      }
    }
  }

  std::uint32_t read(std::uint64_t n) const {
    const std::uint64_t page = n >> page_shift;
    const std::uint64_t slot = n & page_mask;
    switch (width_) {
      case bits32: return pages32_[page][slot];
      case bits16: return pages16_[page][slot];
      case bits8: return pages8_[page][slot];
      default: return (packed_pages_[page][slot >> 1] >> ((slot & 1) * 4)) & 0xFu;
    }
  }

  // Starts loading the line that holds position n - 1 (n >= 1), where a common
  // suffix ending at n is first compared.
  void prefetch_before(std::uint64_t n) const {
    const std::uint64_t p = n - 1;
    const std::uint64_t page = p >> page_shift;
    const std::uint64_t slot = p & page_mask;
    switch (width_) {
      case bits32: prefetch_line(&pages32_[page][slot]); break;
      case bits16: prefetch_line(&pages16_[page][slot]); break;
      case bits8: prefetch_line(&pages8_[page][slot]); break;
      default: prefetch_line(&packed_pages_[page][slot >> 1]);
    }
  }

  // Records the code written at position size() once the whole step has committed.
  void count_appended() { ++size_; }

  // Longest common suffix of the code strings [0, a) and [0, b). Positions up to
  // max(a, b) - 1 must have pages (the slot at size() may be read).
  std::uint64_t common_suffix(std::uint64_t a, std::uint64_t b) const;
  std::uint64_t common_suffix_packed(std::uint64_t a, std::uint64_t b, std::uint64_t limit) const;

  void reset() noexcept;
  std::uint64_t storage_bytes() const;

 private:
  template <class Code>
  std::uint64_t common_suffix_wide(const PageVector<Code>& pages, std::uint64_t a,
                                   std::uint64_t b) const;
  template <class Code>
  void fill_widened(PageVector<Code>& pages, std::uint64_t page_count) const;
  std::uint64_t packed_word(std::uint64_t end) const;
  void release_all_pages() noexcept;

  RowVector<HugePageArray<std::uint8_t, packed_page_bytes>> packed_pages_;
  PageVector<std::uint8_t> pages8_;
  PageVector<std::uint16_t> pages16_;
  PageVector<std::uint32_t> pages32_;
  std::uint64_t size_ = 0;
  std::uint32_t width_ = packed;
};

}  // namespace lumo::rlbwt
