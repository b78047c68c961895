#pragma once

// The per-row operations of the host-bound suffix-automaton state on plain pointers
// into the host's row-major arrays: no Python here, so they are tested directly.

#include <cstdint>
#include <vector>

#include "sam/automaton_storage.hpp"
#include "sam/link_cut_tree.hpp"
#include "sam/suffix_automaton.hpp"
#include "sam/transition_store.hpp"

namespace lumo {

using SamShape = AutomatonShape;

// Base pointers of the host arrays; row r starts r * (its second dimension) in.
struct SamHostArrays {
  std::int64_t* history;
  std::int64_t* edge_token;
  std::int64_t* hash_token;
  std::int64_t* lct_value;
  std::int64_t* lct_lazy;
  std::int32_t* head;
  std::int32_t* edge_target;
  std::int32_t* edge_next;
  std::int32_t* hash_state;
  std::int32_t* hash_edge;
  std::int32_t* suffix_link;
  std::int32_t* length;
  std::int32_t* lct_left;
  std::int32_t* lct_right;
  std::int32_t* lct_parent;
  std::int32_t* lct_stack;
  std::int32_t* last;
  std::int32_t* size;
  std::int32_t* edge_count;
  std::uint8_t* lct_lazy_valid;
};

class SuffixAutomatonRows {
 public:
  // Collects each row's occupied hash slots from host memory.
  SuffixAutomatonRows(const SamHostArrays& arrays, const SamShape& shape);

  const SamShape& shape() const { return storage_.shape(); }

  // Appends token at `position` (0 <= position < L) and returns the predicted next token or -1.
  std::int64_t step_row(std::int64_t row, std::int64_t token, std::int64_t position);

  // Returns the row to the fresh form, including the two slots a failed step may have written.
  void reset_row(std::int64_t row);

  // Feeds `count` tokens to a fresh row; out receives the answers `count` steps would give.
  void prefill_row(std::int64_t row, const std::int64_t* tokens, std::int64_t count, std::int64_t* out);

  bool row_is_fresh(std::int64_t row) const { return storage_.row_is_fresh(row); }

  // After a call failed part-way: the next reset of each row clears it whole.
  void mark_all_suspect() { storage_.mark_all_suspect(); }

  // End position of the occurrence the row's last answer came from, -1 when none.
  std::int64_t source(std::int64_t row) const { return sources_[static_cast<std::size_t>(row)]; }

  // Up to k tokens of the row's history after its source, given the row's position
  // (read from host memory, so a position outside [0, L] gives no draft); the rest
  // of out[0, k) is -1. Returns the number copied.
  std::int64_t draft_row(std::int64_t row, std::int64_t position, std::int64_t k, std::int64_t* out) const;

  const std::vector<std::int32_t>& hash_slots(std::int64_t row) const { return storage_.hash_slots(row); }

  // Row view, exposed for the tests of the row-level pieces.
  LinkCutTree<LatestPositionTag> tree_row(std::int64_t row);

 private:
  LatestPositionTag tag_row(std::int64_t row) const;

  SamHostArrays arrays_;
  AutomatonStorage storage_;
  std::vector<std::int64_t> sources_;  // kept here, not in host memory the host may rewrite
};

}  // namespace lumo
