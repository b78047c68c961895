#pragma once

// The rows of a candidate state as plain memory: a token history, a suffix automaton
// whose link-cut tree carries occurrence lists, and the per-step candidate gathering.
// Nothing here knows about Python; the binding hands in raw pointers into the host's
// arrays and keeps the positions.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "candidate/occurrence_tag.hpp"
#include "sam/automaton_storage.hpp"
#include "sam/link_cut_tree.hpp"

namespace lumo {

// Whole-batch arrays, row-major; row r of each starts at r times its row width.
struct CandidateArrays {
  std::int64_t* history = nullptr;       // [B, L]
  std::int32_t* head = nullptr;          // [B, S]
  std::int64_t* edge_token = nullptr;    // [B, E]
  std::int32_t* edge_target = nullptr;   // [B, E]
  std::int32_t* edge_next = nullptr;     // [B, E]
  std::int32_t* hash_state = nullptr;    // [B, H]
  std::int64_t* hash_token = nullptr;    // [B, H]
  std::int32_t* hash_edge = nullptr;     // [B, H]
  std::int32_t* suffix_link = nullptr;   // [B, S]
  std::int32_t* length = nullptr;        // [B, S]
  std::int32_t* lct_left = nullptr;      // [B, S]
  std::int32_t* lct_right = nullptr;     // [B, S]
  std::int32_t* lct_parent = nullptr;    // [B, S]
  std::int64_t* occurrences = nullptr;   // [B, S, R]
  std::int32_t* occurrence_size = nullptr;  // [B, S]
  std::int64_t* frequency = nullptr;     // [B, S]
  std::int64_t* lazy_prefix = nullptr;   // [B, S, R]
  std::int32_t* lazy_size = nullptr;     // [B, S]
  std::int64_t* lazy_delta = nullptr;    // [B, S]
  std::int32_t* lct_stack = nullptr;     // [B, S]
  std::int32_t* last = nullptr;          // [B]
  std::int32_t* size = nullptr;          // [B]
  std::int32_t* edge_count = nullptr;    // [B]
};

struct CandidateShape {
  std::int64_t batch_size = 0;
  std::int64_t max_length = 0;
  std::int64_t suffix_k = 0;
  std::int64_t occurrences_r = 0;
  std::int64_t state_capacity = 0;
  std::int64_t edge_capacity = 0;
  std::int64_t hash_capacity = 0;

  std::int64_t candidates_per_row() const { return suffix_k * occurrences_r; }
};

// One row's slice of the four candidate outputs, candidates_per_row() entries each.
struct CandidateSlots {
  std::int64_t* source = nullptr;
  std::int64_t* length = nullptr;
  std::int64_t* state = nullptr;
  std::int64_t* frequency = nullptr;
};

// Whole-batch output tables with a per-row (or per-row-and-position) stride.
struct CandidateTables {
  std::int64_t* source = nullptr;
  std::int64_t* length = nullptr;
  std::int64_t* state = nullptr;
  std::int64_t* frequency = nullptr;
  std::int32_t* count = nullptr;

  CandidateSlots slots(std::int64_t entry, std::int64_t width) const {
    const std::int64_t offset = entry * width;
    return {source + offset, length + offset, state + offset, frequency + offset};
  }
  // Slots without a candidate read source -1, length 0, state -1, frequency 0.
  void fill_empty(std::int64_t entries, std::int64_t width) const;
  void fill_counts(std::int64_t entries) const;
};

// (position, query column) pairs of every row, each row's run sorted by position.
using QueryPlan = std::vector<std::pair<std::int64_t, std::int64_t>>;

// Validates one row of queries at a time and sorts it; throws std::invalid_argument.
QueryPlan build_query_plan(const std::int64_t* queries, std::int64_t rows, std::int64_t query_count,
                           std::int64_t sequence_length);

class CandidateRows {
 public:
  CandidateRows(const CandidateArrays& arrays, const CandidateShape& shape);

  const CandidateShape& shape() const { return shape_; }

  // Consumes `token` at history column `position` (0 <= position < L) and, when
  // `collect`, writes the row's candidates to `out`; returns how many it wrote.
  std::int32_t step_row(std::int64_t row, std::int64_t token, std::int64_t position, bool collect,
                        const CandidateSlots& out);

  // Back to the root only. Also clears the two slots a failed step may have written.
  void reset_row(std::int64_t row);

  bool row_is_empty(std::int64_t row) const { return storage_.row_is_fresh(row); }

  // After a call failed part-way: the next reset of each row clears it whole.
  void mark_all_suspect() { storage_.mark_all_suspect(); }

  // Consumes tokens[0..T) at positions 0..T-1; candidates of position t go to entry t.
  void prefill_row(std::int64_t row, const std::int64_t* tokens, std::int64_t token_count,
                   const CandidateTables& out);
  // As prefill_row, but gathers only at the row's queried positions, into their columns.
  void prefill_selected_row(std::int64_t row, const std::int64_t* tokens, std::int64_t token_count,
                            std::span<const std::pair<std::int64_t, std::int64_t>> queries,
                            const CandidateTables& out);

  const std::vector<std::int32_t>& hash_slots(std::int64_t row) const { return storage_.hash_slots(row); }

 private:
  OccurrenceTag tag_row(std::int64_t row) const;
  std::int32_t gather(const AutomatonRow& automaton, LinkCutTree<OccurrenceTag>& tree, std::int32_t cur,
                      std::int32_t states, std::int64_t position, const CandidateSlots& out) const;

  CandidateArrays arrays_;
  CandidateShape shape_;
  AutomatonStorage storage_;
};

}  // namespace lumo
