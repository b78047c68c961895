/*
 * Turns a row number into pointers into the flat host arrays, and keeps beside them a list of
 * occupied hash slots for each row. The constructor fills those lists from what the host already
 * holds; the row views then write straight into host memory. Callers must pass a row below
 * batch_size.
 */
#include "sam/automaton_storage.hpp"

namespace lumo {

// Both per-row vectors get their final length here: atomics cannot be moved, so suspect_ could not
// grow later.
AutomatonStorage::AutomatonStorage(const AutomatonArrays& arrays, const AutomatonShape& shape)
    : arrays_(arrays),
      shape_(shape),
      hash_slots_(static_cast<std::size_t>(shape.batch_size)),
      suspect_(static_cast<std::size_t>(shape.batch_size)) {
  // Every transition takes one slot, so reserving this many keeps steps allocation-free.
  const auto slot_bound = static_cast<std::size_t>(std::min(shape.edge_capacity, shape.hash_capacity));
  for (std::int64_t row = 0; row < shape_.batch_size; ++row) {
    std::vector<std::int32_t>& slots = hash_slots_[row];
    collect_occupied_slots(arrays_.hash_state + row * shape_.hash_capacity, shape_.hash_capacity, slots);
    slots.reserve(std::max(slot_bound, slots.size()));
  }
}

// The view points at the row's own slot list, not a copy, so it must not outlive this object.
TransitionRow AutomatonStorage::transition_row(std::int64_t row) {
  const std::int64_t s = row * shape_.state_capacity;
  const std::int64_t e = row * shape_.edge_capacity;
  const std::int64_t h = row * shape_.hash_capacity;
  return {arrays_.head + s,      arrays_.edge_token + e, arrays_.edge_target + e,
          arrays_.edge_next + e, arrays_.hash_state + h, arrays_.hash_token + h,
          arrays_.hash_edge + h, shape_.edge_capacity,   shape_.hash_capacity,
          &hash_slots_[row]};
}

AutomatonRow AutomatonStorage::automaton_row(std::int64_t row) {
  const std::int64_t s = row * shape_.state_capacity;
  return {arrays_.suffix_link + s, arrays_.length + s, shape_.state_capacity, transition_row(row)};
}

LinkCutRow AutomatonStorage::link_row(std::int64_t row) const {
  const std::int64_t s = row * shape_.state_capacity;
  return {arrays_.lct_left + s, arrays_.lct_right + s, arrays_.lct_parent + s, arrays_.lct_stack + s,
          static_cast<std::int32_t>(shape_.state_capacity)};
}

void AutomatonStorage::store_counters(std::int64_t row, const AutomatonCounters& counters) {
  arrays_.last[row] = counters.last;
  arrays_.size[row] = counters.size;
  arrays_.edge_count[row] = counters.edge_count;
}

// The flat index is row * S + state: with S = 8, row 2, state 3 gives 19. Links become -1 because
// 0 is a valid state; lct_stack keeps its contents.
void AutomatonStorage::clear_links(std::int64_t row, std::int64_t state) {
  const std::int64_t i = row * shape_.state_capacity + state;
  arrays_.head[i] = -1;
  arrays_.suffix_link[i] = -1;
  arrays_.length[i] = 0;
  arrays_.lct_left[i] = -1;
  arrays_.lct_right[i] = -1;
  arrays_.lct_parent[i] = -1;
}

}  // namespace lumo
