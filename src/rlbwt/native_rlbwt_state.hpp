#pragma once

// Self-owned run-length BWT index per row: a paged code history and a dynamic
// co-lexicographic sequence of all prefixes. Each step appends one token per row
// and answers with the token that followed the most recent earlier occurrence of
// the row's longest repeated suffix (-1 when none).

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "module/row_thread_pool.hpp"
#include "rlbwt/compact_array.hpp"
#include "rlbwt/hash_lanes.hpp"
#include "rlbwt/sequence/unified_sequence.hpp"
#include "rlbwt/symbol_dictionary.hpp"

namespace lumo {

class NativeRLBWTState {
 public:
  using CompactArray = rlbwt::CompactArray;
  using UnifiedSequence = rlbwt::UnifiedSequence;

  static constexpr std::uint32_t compact_count_entries = 272;  // 256 counts, 16 block totals
  static constexpr std::int64_t step_pool_rows = 128;
  static constexpr std::int64_t prefill_pool_rows = 4;
  // How far from the endpoint its leaf is searched for the new token's neighbours, and
  // from which text length: a shorter history stays in cache, where comparing in it
  // costs less than the search.
  static constexpr std::uint32_t neighbour_reach = 64;
  static constexpr std::uint64_t neighbour_leaf_min_length = 8192;

  using SymbolCount = rlbwt::SymbolDictionary::Entry;

  struct Row {
    Row(std::int64_t max_length, bool compact);

    CompactArray history;
    UnifiedSequence sequence;
    rlbwt::SymbolDictionary symbols;         // by token value, with counts
    rlbwt::RowVector<std::int64_t> symbol_tokens;  // token of each code
    std::unique_ptr<std::uint32_t[]> compact_counts;
    std::int64_t source = -1;
    std::int64_t lrs_length = 0;
  };

  using LaneHashes = std::array<rlbwt::PrefixHashes, rlbwt::max_hash_lanes>;

  struct StorageBreakdown {
    std::uint64_t state = 0;
    std::uint64_t rows = 0;
    std::uint64_t history = 0;
    std::uint64_t dictionary = 0;
    std::uint64_t arenas = 0;
    std::uint64_t bwt = 0;
    std::uint64_t pa = 0;
    std::uint64_t lcs = 0;
    std::uint64_t histograms = 0;
  };

  struct SnapshotOutputs {
    std::int64_t* pa;
    std::int64_t* lcs;
    std::int64_t* tokens;
    bool* endpoint;
  };

  NativeRLBWTState(std::int64_t batch_size, std::int64_t max_length, std::uint32_t lanes,
                   std::uint64_t seed, std::uint32_t vocabulary_size);
  virtual ~NativeRLBWTState() = default;
  NativeRLBWTState(const NativeRLBWTState&) = delete;
  NativeRLBWTState& operator=(const NativeRLBWTState&) = delete;

  // Fixed at construction; read without the lock.
  std::int64_t batch_size() const { return batch_size_; }
  std::int64_t max_length() const { return max_length_; }
  std::uint32_t lanes() const { return lanes_; }
  std::uint64_t seed() const { return seed_; }
  bool compact() const { return compact_; }
  const std::array<std::uint64_t, rlbwt::max_hash_lanes>& lane_multipliers() const {
    return lane_multipliers_;
  }
  std::uint64_t worker_count() const { return runner_.worker_count(); }

  std::int64_t position() const;

  // Compact mode: every token in [0, vocabulary_size), first offender in memory order.
  void check_token_range(const std::int64_t* tokens, std::uint64_t count) const;

  // Batch calls. tokens and answers are [batch_size] or row-major [batch_size, length];
  // the caller has validated shape and token range and does not hold the interpreter lock.
  void step(const std::int64_t* tokens, std::int64_t* answers);
  // As step when the state lock is free at once; false, having done nothing, when another
  // call holds it. Lets a short call skip releasing the interpreter lock.
  bool try_step(const std::int64_t* tokens, std::int64_t* answers);
  void prefill(const std::int64_t* tokens, std::int64_t length, std::int64_t* answers);
  void prefill_append(const std::int64_t* tokens, std::int64_t length, std::int64_t* answers);
  void reset();

  // Inspection: one value per row into [batch_size] outputs, under the lock.
  void sources(std::int64_t* out) const;
  void lrs_lengths(std::int64_t* out) const;
  void run_counts(std::int64_t* out) const;

  // Each row's continuation after its source: up to k tokens into the row-major
  // [batch_size, k] `tokens` (the rest -1), their number into `lengths` [batch_size].
  void draft(std::int64_t k, std::int64_t* tokens, std::int64_t* lengths);

  // allocate(entries) returns SnapshotOutputs of `entries` elements each; it runs
  // under the state lock, so the row cannot change between sizing and filling.
  template <class Allocate>
  void row_snapshot(std::int64_t batch_index, Allocate&& allocate) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (batch_index < 0 || batch_index >= batch_size_) {
      throw std::out_of_range("batch_index is out of range");
    }
    const Row& row = rows_[static_cast<std::size_t>(batch_index)];
    const SnapshotOutputs out = allocate(row.sequence.size);
    row.sequence.snapshot(row.symbol_tokens.data(), compact_, out.pa, out.lcs, out.tokens,
                          out.endpoint);
  }

  std::int64_t storage_bytes() const;
  StorageBreakdown storage_breakdown() const;

 protected:
  // Bytes of the most derived object, counted as "state" in the memory report.
  virtual std::uint64_t object_size() const { return sizeof(NativeRLBWTState); }

 private:
  // What a token needs before anything of its row changes.
  struct CodeLookup {
    std::uint32_t code = 0;
    rlbwt::SymbolDictionary::Place place;  // the token's place in `symbols`, by value
    bool is_new = false;
    std::uint32_t widen_to = 0;    // 0 none, else the new bytes per code: 1, 2 or 4
  };
  struct HistoryWidening {
    CompactArray::PageVector<std::uint8_t> pages8;
    CompactArray::PageVector<std::uint16_t> pages16;
    CompactArray::PageVector<std::uint32_t> pages32;
  };
  struct SequenceWidening {
    UnifiedSequence::Codes8 codes8;
    UnifiedSequence::Codes16 codes16;
    UnifiedSequence::Codes32 codes32;
    rlbwt::HistogramRepack histograms;
  };
  struct DictionaryGrowth {
    rlbwt::SymbolDictionary::Growth symbols;
    rlbwt::RowVector<std::int64_t> tokens_out;
    bool grow_tokens = false;
  };

  std::int64_t step_row(std::size_t row_index, std::int64_t t, std::int64_t token);
  // What compute_pa_lcs reads before it compares texts: the PA values beside the
  // insertion position, the sides the endpoint's leaf settles, and the history ends
  // of the other sides (0 for none), whose lines are requested when these are read.
  struct NeighbourReads {
    UnifiedSequence::NeighbourPa pa;
    UnifiedSequence::NeighbourLcs known;
    std::uint64_t prev_end = 0;
    std::uint64_t next_end = 0;
  };
  // What a row's step reads before it changes anything: its token's code, the count
  // of smaller tokens and the code's rank before the endpoint, which give its
  // insertion position (located then as well), and its neighbours (`neighbours_ready`,
  // unless its code is new or its position out of range). A batch step reads them for
  // several rows at once, so those rows' cache misses overlap; `ready` is false where
  // the lookup would fail, and the step then fails in its own turn.
  struct StepReads {
    CodeLookup lookup;
    std::uint32_t smaller = 0;
    std::uint32_t rank = 0;
    bool ready = false;
    bool neighbours_ready = false;
    NeighbourReads neighbours;
  };
  // `reads`, when given, was filled by read_steps for this token and this row as it is.
  void advance_row(std::size_t row_index, std::int64_t t, std::int64_t token,
                   const StepReads* reads = nullptr);
  void step_rows_inline(const std::int64_t* tokens, std::int64_t t);
  void read_steps(std::size_t first, const std::int64_t* tokens, std::uint32_t count, std::int64_t t,
                  StepReads* reads) const;
  std::int64_t answer_of(const Row& row) const;
  void prefill_rows(const std::int64_t* tokens, std::int64_t length, std::int64_t* answers);
  void step_locked(const std::int64_t* tokens, std::int64_t* answers);
  // `found`, when given, is row.symbols.find(token).
  CodeLookup look_up_code(const Row& row, std::int64_t token,
                          const rlbwt::SymbolDictionary::Place* found = nullptr) const;
  void prepare_history(Row& row, std::uint64_t t, const CodeLookup& lookup,
                       HistoryWidening& widening) const;
  static void prepare_dictionary_capacity(const Row& row, const CodeLookup& lookup,
                                          DictionaryGrowth& growth);
  void prepare_sequence_widening(Row& row, std::uint32_t width, SequenceWidening& widening) const;
  static void commit_widening(Row& row, std::uint32_t width, HistoryWidening& history,
                              SequenceWidening& sequence) noexcept;
  std::uint32_t smaller_token_count(const Row& row, const CodeLookup& lookup) const;
  // The text tokens with the looked-up code: the count rank takes for the sequence's root.
  std::uint32_t code_count(const Row& row, const CodeLookup& lookup) const;
  void write_code(std::size_t row_index, std::uint64_t position, std::uint32_t code);
  NeighbourReads read_neighbours(std::size_t row_index, std::int64_t t, std::uint64_t k, std::uint32_t code,
                                 std::uint32_t rank) const;
  // `given`, when not null, is read_neighbours for these arguments and the row as it is.
  void compute_pa_lcs(std::size_t row_index, std::int64_t t, std::int64_t k, std::uint32_t code,
                      std::uint32_t rank, std::int64_t& lcs_prev, std::int64_t& lcs_next,
                      const NeighbourReads* given = nullptr) const;
  std::uint64_t common_suffix(std::size_t row_index, std::uint64_t i, std::uint64_t j) const;
  // The new endpoint's block: select_source runs after the insertion.
  std::int64_t select_source(const Row& row, std::int64_t limit, std::int64_t lrs) const;
  // How many history codes select_source reads back before it searches a block that
  // reaches past the endpoint's leaf.
  static constexpr std::uint64_t kRecentReach = 128;
  void count_token(Row& row, const CodeLookup& lookup, rlbwt::SymbolDictionary::Place place) const;
  std::int64_t token_of_code(const Row& row, std::uint32_t code) const;
  std::uint64_t dictionary_bytes(const Row& row) const;

  std::vector<Row> rows_;
  std::vector<LaneHashes> lane_hashes_;
  std::array<std::vector<std::uint64_t>, rlbwt::max_hash_lanes> lane_powers_;
  std::array<std::uint64_t, rlbwt::max_hash_lanes> lane_multipliers_{};
  RowRunner runner_;
  mutable std::mutex mutex_;
  std::int64_t batch_size_;
  std::int64_t max_length_;
  std::int64_t position_ = 0;
  std::uint32_t lanes_;
  std::uint64_t seed_;
  std::uint32_t vocabulary_size_;
  bool compact_;
};

}  // namespace lumo
