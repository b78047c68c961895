#include "sam/suffix_automaton_rows.hpp"

#include <algorithm>

namespace lumo {

SuffixAutomatonRows::SuffixAutomatonRows(const SamHostArrays& arrays, const SamShape& shape)
    : arrays_(arrays), shape_(shape), hash_slots_(static_cast<std::size_t>(shape.batch_size)) {
  for (std::int64_t row = 0; row < shape_.batch_size; ++row) {
    collect_occupied_slots(arrays_.hash_state + row * shape_.hash_capacity, shape_.hash_capacity,
                           hash_slots_[row]);
  }
}

TransitionRow SuffixAutomatonRows::transition_row(std::int64_t row) {
  const std::int64_t s = row * shape_.state_capacity;
  const std::int64_t e = row * shape_.edge_capacity;
  const std::int64_t h = row * shape_.hash_capacity;
  return {arrays_.head + s,       arrays_.edge_token + e, arrays_.edge_target + e,
          arrays_.edge_next + e,  arrays_.hash_state + h, arrays_.hash_token + h,
          arrays_.hash_edge + h,  shape_.edge_capacity,   shape_.hash_capacity,
          &hash_slots_[row]};
}

AutomatonRow SuffixAutomatonRows::automaton_row(std::int64_t row) {
  const std::int64_t s = row * shape_.state_capacity;
  return {arrays_.suffix_link + s, arrays_.length + s, shape_.state_capacity, transition_row(row)};
}

LinkCutTree<LatestPositionTag> SuffixAutomatonRows::tree_row(std::int64_t row) {
  const std::int64_t s = row * shape_.state_capacity;
  const LinkCutRow links{arrays_.lct_left + s, arrays_.lct_right + s, arrays_.lct_parent + s,
                         arrays_.lct_stack + s};
  const LatestPositionTag tag{arrays_.lct_value + s, arrays_.lct_lazy + s, arrays_.lct_lazy_valid + s};
  return {links, tag};
}

AutomatonCounters SuffixAutomatonRows::counters(std::int64_t row) const {
  return {arrays_.last[row], arrays_.size[row], arrays_.edge_count[row]};
}

void SuffixAutomatonRows::store_counters(std::int64_t row, const AutomatonCounters& counters) {
  arrays_.last[row] = counters.last;
  arrays_.size[row] = counters.size;
  arrays_.edge_count[row] = counters.edge_count;
}

std::int64_t SuffixAutomatonRows::step_row(std::int64_t row, std::int64_t token, std::int64_t position) {
  std::int64_t* history = arrays_.history + row * shape_.max_length;
  history[position] = token;
  AutomatonRow automaton = automaton_row(row);
  LinkCutTree<LatestPositionTag> tree = tree_row(row);
  SuffixLinkTreeHooks<LatestPositionTag> hooks(tree);
  const AutomatonCounters after =
      extend_automaton(automaton, counters(row), token, hooks, "state capacity exceeded");
  const std::int32_t cur = after.last;

  std::int64_t answer = -1;
  const std::int32_t link = automaton.suffix_link[cur];
  if (link != 0) {
    tree.access(link);
    const std::int64_t latest = tree.tag().value[link];
    if (latest >= 0) answer = history[latest + 1];
  }
  // Every suffix of the text now ends at `position`: the whole root path of cur.
  tree.access(cur);
  tree.tag().apply(cur, position);
  store_counters(row, after);
  return answer;
}

void SuffixAutomatonRows::clear_state(std::int64_t row, std::int64_t state) {
  const std::int64_t i = row * shape_.state_capacity + state;
  arrays_.head[i] = -1;
  arrays_.suffix_link[i] = -1;
  arrays_.length[i] = 0;
  arrays_.lct_left[i] = -1;
  arrays_.lct_right[i] = -1;
  arrays_.lct_parent[i] = -1;
  arrays_.lct_value[i] = -1;
  arrays_.lct_lazy_valid[i] = 0;
}

void SuffixAutomatonRows::reset_row(std::int64_t row) {
  // A failed step may have written the new state and its clone at size and size + 1.
  const std::int64_t used = std::min<std::int64_t>(arrays_.size[row] + 2, shape_.state_capacity);
  for (std::int64_t state = 0; state < used; ++state) clear_state(row, state);
  TransitionRow store = transition_row(row);
  clear_transition_slots(store);
  store_counters(row, AutomatonCounters{});
}

bool SuffixAutomatonRows::row_is_fresh(std::int64_t row) const {
  return arrays_.size[row] == 1 && arrays_.last[row] == 0 && arrays_.edge_count[row] == 0;
}

}  // namespace lumo
