#pragma once

// The dictionary mode's symbols sorted by token value, with their codes and counts,
// answering in O(log σ) what the step needs: a token's code and the number of text
// tokens of smaller value. Entries sit in blocks of at most `block_entries`, kept in
// value order by a small index whose block totals feed a Fenwick tree; a new symbol
// moves at most one block's entries, and a block split re-sums only the block index.
//
// Every allocation happens in prepare_insert, into copies: until commit_growth
// swaps them in, the dictionary and its memory figures are exactly as they were.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "rlbwt/huge_page_memory.hpp"

namespace lumo::rlbwt {

class SymbolDictionary {
 public:
  static constexpr std::uint32_t block_entries = 32;

  struct Entry {
    std::int64_t symbol;
    std::uint32_t code;
    std::uint32_t count;
  };

  // Where a token is, or where it would be inserted, in value order.
  struct Place {
    std::uint32_t block = 0;  // position in the block index
    std::uint32_t index = 0;  // position inside the block
    bool found = false;
    std::uint32_t code = 0;   // valid when found
  };

  struct Block {
    std::int64_t first;   // smallest symbol in the block
    std::uint32_t id;     // the block's entries start at id * block_entries
    std::uint32_t size;
    std::uint32_t total;  // sum of the block's counts
  };

  // Larger copies of the arrays an insertion would outgrow.
  struct Growth {
    RowVector<Entry> entries;
    RowVector<Block> blocks;
    RowVector<std::uint32_t> sums;
    bool grow_entries = false;
    bool grow_blocks = false;
    bool grow_sums = false;
  };

  // Capacity for a dictionary array that must hold `needed`: an eighth more than
  // it had, so the copies stay amortised while little reserved room stays unused.
  static std::size_t grown_capacity(std::size_t capacity, std::size_t needed) {
    return std::max(needed, capacity + capacity / 8 + 4);
  }

  std::uint64_t size() const { return symbols_; }
  Place find(std::int64_t token) const;
  // find for several dictionaries at once: dictionaries[i] looks up tokens[i] into
  // places[i]. Their binary searches advance in lockstep, a probe of each requested
  // before any is read, so their cache misses overlap.
  static void find_each(const SymbolDictionary* const* dictionaries, const std::int64_t* tokens, Place* places,
                        std::uint32_t count);
  // Total count of the symbols whose value is below the one at `place`.
  std::uint64_t count_below(const Place& place) const;
  // The count of the symbol found at `place`; 0 for a place where none was found.
  std::uint32_t count_at(const Place& place) const;
  // Starts loading the tree slots that count_below and increment read at `place`.
  void prefetch_counts(const Place& place) const;

  // Room for inserting a new symbol at `place`, allocated into `growth`; may throw.
  void prepare_insert(const Place& place, Growth& growth) const;
  void commit_growth(Growth& growth) noexcept;
  // Inserts a new symbol with count 0 at `place` (not found); returns its place
  // afterwards. Needs the room prepare_insert made.
  Place insert(const Place& place, std::int64_t token, std::uint32_t code) noexcept;
  void increment(const Place& place) noexcept;

  void clear() noexcept;
  std::uint64_t storage_bytes() const;

  // For tests: every entry in value order.
  std::vector<Entry> entries_in_order() const;

 private:
  static void find_group(const SymbolDictionary* const* dictionaries, const std::int64_t* tokens, Place* places,
                         std::uint32_t count);
  std::uint64_t prefix_total(std::uint32_t blocks) const noexcept;
  void add_total(std::uint32_t block, std::uint32_t amount) noexcept;
  void rebuild_sums() noexcept;
  void append_sum() noexcept;
  Place insert_into_full(const Place& place, std::int64_t token, std::uint32_t code) noexcept;
  Place insert_into_block(std::uint32_t block, std::uint32_t index, std::int64_t token,
                          std::uint32_t code) noexcept;
  std::uint32_t new_block(std::uint32_t position) noexcept;

  RowVector<Entry> entries_;      // block id b owns [b * block_entries, (b + 1) * block_entries)
  RowVector<Block> blocks_;       // in value order
  RowVector<std::uint32_t> sums_;  // Fenwick tree over the block totals, in value order
  std::uint64_t symbols_ = 0;
};

}  // namespace lumo::rlbwt
