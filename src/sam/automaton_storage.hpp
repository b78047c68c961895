#pragma once

// The part of a host-bound automaton state that does not depend on what its states
// carry: per-row views of the history, transition store, suffix links and tree links,
// the row counters, the lists of occupied hash slots, and the step and reset skeletons.
// The plain state (latest positions) and the candidate state (occurrence lists) each
// plug their tree payload into it.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

#include "sam/link_cut_tree.hpp"
#include "sam/suffix_automaton.hpp"
#include "sam/transition_store.hpp"

namespace lumo {

// Base pointers of the row-major host arrays; row r of each starts r times its width in.
struct AutomatonArrays {
  std::int64_t* history;      // [B, L]
  std::int32_t* head;         // [B, S]
  std::int64_t* edge_token;   // [B, E]
  std::int32_t* edge_target;  // [B, E]
  std::int32_t* edge_next;    // [B, E]
  std::int32_t* hash_state;   // [B, H]
  std::int64_t* hash_token;   // [B, H]
  std::int32_t* hash_edge;    // [B, H]
  std::int32_t* suffix_link;  // [B, S]
  std::int32_t* length;       // [B, S]
  std::int32_t* lct_left;     // [B, S]
  std::int32_t* lct_right;    // [B, S]
  std::int32_t* lct_parent;   // [B, S]
  std::int32_t* lct_stack;    // [B, S]
  std::int32_t* last;         // [B]
  std::int32_t* size;         // [B]
  std::int32_t* edge_count;   // [B]
};

struct AutomatonShape {
  std::int64_t batch_size = 0;
  std::int64_t max_length = 0;      // L: history positions per row
  std::int64_t state_capacity = 0;  // S
  std::int64_t edge_capacity = 0;   // E
  std::int64_t hash_capacity = 0;   // H, a power of two
};

class AutomatonStorage {
 public:
  // Collects each row's occupied hash slots from host memory, so a host that already
  // holds automaton content resumes with a correct reset list.
  AutomatonStorage(const AutomatonArrays& arrays, const AutomatonShape& shape);

  const AutomatonShape& shape() const { return shape_; }

  std::int64_t* history_row(std::int64_t row) const { return arrays_.history + row * shape_.max_length; }
  TransitionRow transition_row(std::int64_t row);
  AutomatonRow automaton_row(std::int64_t row);
  LinkCutRow link_row(std::int64_t row) const;
  AutomatonCounters counters(std::int64_t row) const {
    return {arrays_.last[row], arrays_.size[row], arrays_.edge_count[row]};
  }
  // 1 <= size <= S, 0 <= last < size and 0 <= edge_count <= E.
  bool counters_sound(const AutomatonCounters& c) const {
    return c.size >= 1 && c.size <= shape_.state_capacity &&
           static_cast<std::uint32_t>(c.last) < static_cast<std::uint32_t>(c.size) &&
           static_cast<std::uint32_t>(c.edge_count) <= static_cast<std::uint64_t>(shape_.edge_capacity);
  }
  void store_counters(std::int64_t row, const AutomatonCounters& counters);
  // Fresh counters and no occupied hash slot: a step or prefill that failed before storing
  // its counters has still added transitions, so its row does not pass for fresh.
  bool row_is_fresh(std::int64_t row) const {
    return arrays_.size[row] == 1 && arrays_.last[row] == 0 && arrays_.edge_count[row] == 0 &&
           hash_slots_[row].empty();
  }
  const std::vector<std::int32_t>& hash_slots(std::int64_t row) const { return hash_slots_[row]; }

  // Appends token at `position`, extends the automaton with `tree` kept in step, lets
  // read(automaton, cur) look at the tree before the position is recorded (so whatever it
  // finds ended earlier), then records the position on cur's whole root path. The
  // counters are stored last, so a failure leaves them describing the previous step.
  // Counters and every link read from host memory are checked before use; what cannot
  // be trusted throws CorruptedState.
  template <class Tag, class Read>
  auto step_row(std::int64_t row, LinkCutTree<Tag>& tree, std::int64_t token, std::int64_t position,
                Read&& read) {
    history_row(row)[position] = token;
    const AutomatonCounters before = counters(row);
    if (!counters_sound(before)) [[unlikely]] throw_corrupted();
    // The states that exist, the new one and a clone.
    tree.limit_nodes(static_cast<std::int32_t>(std::min<std::int64_t>(before.size + 2, shape_.state_capacity)));
    AutomatonRow automaton = automaton_row(row);
    SuffixLinkTreeHooks<Tag> hooks(tree);
    const AutomatonCounters after = extend_automaton(automaton, before, token, hooks, "state capacity exceeded");
    const auto result = read(automaton, after.last);
    tree.access(after.last);
    tree.tag().record(after.last, position);
    store_counters(row, after);
    return result;
  }

  // Back to the root only. Clears the states in use and also the two slots at `size`
  // a failed step may have written (its new state and clone), as clear_payload(state)
  // does for what the states carry; empties the occupied hash slots. A row whose
  // counters are unsound, or any row after a failed call, may hold damage anywhere: it
  // is cleared over its whole capacity, so it comes back in the fresh form whatever was
  // written into it.
  template <class ClearPayload>
  void reset_row(std::int64_t row, ClearPayload&& clear_payload) {
    const bool whole = suspect_[row].load(std::memory_order_relaxed) != 0 || !counters_sound(counters(row));
    const std::int64_t used =
        whole ? shape_.state_capacity
              : std::min<std::int64_t>(std::int64_t{arrays_.size[row]} + 2, shape_.state_capacity);
    for (std::int64_t state = 0; state < used; ++state) {
      clear_links(row, state);
      clear_payload(static_cast<std::int32_t>(state));
    }
    TransitionRow store = transition_row(row);
    if (whole) {
      clear_every_transition_slot(store);
    } else {
      clear_transition_slots(store);
    }
    store_counters(row, AutomatonCounters{});
    suspect_[row].store(0, std::memory_order_relaxed);
  }

  // After a call failed: the next reset of each row clears it whole. Safe from any
  // thread at any time (a failed call marks the rows without taking the state lock).
  void mark_all_suspect() {
    for (auto& flag : suspect_) flag.store(1, std::memory_order_relaxed);
  }

 private:
  void clear_links(std::int64_t row, std::int64_t state);

  AutomatonArrays arrays_;
  AutomatonShape shape_;
  std::vector<std::vector<std::int32_t>> hash_slots_;
  std::vector<std::atomic<std::uint8_t>> suspect_;  // per row: reset must clear the whole row
};

}  // namespace lumo
